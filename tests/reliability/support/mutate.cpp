/*
 * Damages a copy of a file's bytes in one random way and describes the damage for a failure
 * message. The choices come from the caller's generator, so an equal seed and input repeat the
 * same damage.
 */
#include "mutate.h"

#include <algorithm>
#include <cstdlib>

namespace recfile::reliability {

Mutation Mutate(const std::string& original, Random* random) {
  Mutation m{original, 0, ""};
  const size_t blocks = original.size() / kDamageBlock;
  // Two of the four draws lead to byte damage, so it comes as often as both kinds of block damage
  // together.
  switch ((*random)() % 4) {
    case 0:
    case 1: {  // one to four bytes
      const unsigned count = 1 + (*random)() % 4;
      m.first_byte = (*random)() % original.size();
      for (unsigned i = 0; i < count; ++i) {
        // An offset past the end wraps: in a 1000-byte file 990 + 20 lands on byte 10, which then
        // becomes first_byte.
        size_t at = (m.first_byte + (*random)() % 64) % original.size();
        m.bytes[at] = static_cast<char>((*random)());
        m.first_byte = std::min(m.first_byte, at);
      }
      m.what = std::to_string(count) + " bytes from " + std::to_string(m.first_byte);
      break;
    }
    case 2: {  // a block of noise or zeros
      m.first_byte = ((*random)() % blocks) * kDamageBlock;
      const bool zeros = (*random)() % 2 == 0;
      for (size_t i = 0; i < kDamageBlock; ++i)
        m.bytes[m.first_byte + i] = zeros ? '\0' : static_cast<char>((*random)());
      m.what =
          std::string(zeros ? "zeroed" : "random") + " block at " + std::to_string(m.first_byte);
      break;
    }
    default: {  // a block copied over another: sound-looking bytes in the wrong place
      m.first_byte = ((*random)() % blocks) * kDamageBlock;
      const size_t from = ((*random)() % blocks) * kDamageBlock;
      m.bytes.replace(m.first_byte, kDamageBlock, original, from, kDamageBlock);
      m.what = "block " + std::to_string(from) + " copied to " + std::to_string(m.first_byte);
      break;
    }
  }
  return m;
}

uint32_t MutationSeed() {
  const char* seed = getenv("RECFILE_MUTATION_SEED");
  return seed != nullptr ? static_cast<uint32_t>(strtoul(seed, nullptr, 10)) : 424242u;
}

}  // namespace recfile::reliability
