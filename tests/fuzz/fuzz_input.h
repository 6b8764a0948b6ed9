// fuzz_input.h - takes typed values off the front of a fuzzer's input. Once
// the input runs out every value reads as zero, so a target never reads past
// what it was given.
#ifndef RECFILE_TESTS_FUZZ_FUZZ_INPUT_H
#define RECFILE_TESTS_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace recfile::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  size_t left() const { return size_ - at_; }

  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

  template <typename T>
  T Value() {
    T value{};
    size_t take = left() < sizeof value ? left() : sizeof value;
    if (take > 0) memcpy(&value, data_ + at_, take);
    at_ += take;
    return value;
  }

  // A number in [0, bound), bound > 0.
  uint32_t Below(uint32_t bound) { return Value<uint16_t>() % bound; }

  // Up to `count` bytes into `out`; the rest of `count` is filled with zeros.
  void Bytes(void* out, size_t count) {
    size_t take = left() < count ? left() : count;
    if (take > 0) memcpy(out, data_ + at_, take);
    if (take < count) memset(static_cast<uint8_t*>(out) + take, 0, count - take);
    at_ += take;
  }

  std::string String(size_t max_length) {
    size_t length = Below(static_cast<uint32_t>(max_length + 1));
    std::string text(length, '\0');
    Bytes(&text[0], length);
    return text;
  }

  std::string Rest() {
    std::string rest(reinterpret_cast<const char*>(data_ + at_), left());
    at_ = size_;
    return rest;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A directory for a target's files for the life of the process, removed at
// exit.
const std::string& ScratchDirectory();

// Stops the process the way the fuzzer and the sanitizers see as a finding.
[[noreturn]] void Finding(const char* what);

}  // namespace recfile::fuzz

#endif  // RECFILE_TESTS_FUZZ_FUZZ_INPUT_H
