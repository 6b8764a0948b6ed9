// handle_table.cpp - slots for opens, each with its own mutex.
//
// Slots live in chunks that are allocated once and never move, so finding
// a slot takes no table-wide lock; only handing slots out and taking them
// back does. After fork() the child starts with an empty table: a parent's
// block then names nothing in the child (RM_FILE_NOT_OPEN), and the
// inherited opens are abandoned, not closed.
#include "handle_table.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "byte_order.h"
#include "session.h"

namespace recfile {

namespace {

constexpr uint8_t kMarker[4] = {'R', 'M', 'P', 'B'};
constexpr size_t kChunkSlots = 1024;
constexpr size_t kMaxChunks = 64;
constexpr uint32_t kMaxSlots = kChunkSlots * kMaxChunks;

struct Slot {
  std::mutex mutex;
  uint64_t check = 0;  // 0: free
  std::unique_ptr<Session> session;
};

struct Chunk {
  std::array<Slot, kChunkSlots> slots;
};

struct Table {
  std::mutex mutex;  // guards everything below except the slots themselves
  std::array<std::atomic<Chunk*>, kMaxChunks> chunks{};
  std::vector<uint32_t> free_slots;
  uint32_t slots_used = 0;
  uint64_t secret = 0;
  uint64_t counter = 0;
  // The parent's table in a forked child, kept (never used) so that what
  // it holds stays reachable instead of leaking.
  Table* inherited = nullptr;

  Table() {
    std::random_device random;
    secret = (static_cast<uint64_t>(random()) << 32) ^ random();
  }

  // Never 0, never repeated within the process.
  uint64_t NextCheck() {
    ++counter;
    const uint64_t check = secret ^ (counter * 0x9E3779B97F4A7C15ull);
    return check != 0 ? check : NextCheck();
  }
};

std::atomic<Table*> g_table{nullptr};

void LockForFork();
void UnlockAfterFork();
void ResetAfterFork();

Table& TheTable() {
  static Table* table = [] {
    auto* t = new Table();  // never destroyed: opens may outlive static destruction
    g_table.store(t);
    pthread_atfork(LockForFork, UnlockAfterFork, ResetAfterFork);
    return t;
  }();
  (void)table;
  return *g_table.load(std::memory_order_acquire);
}

void LockForFork() { TheTable().mutex.lock(); }
void UnlockAfterFork() { TheTable().mutex.unlock(); }

// In the child: only this thread runs, so the old slots are read unlocked.
void ResetAfterFork() {
  Table* old = g_table.load();
  for (std::atomic<Chunk*>& chunk : old->chunks) {
    Chunk* c = chunk.load();
    if (c == nullptr) continue;
    for (Slot& slot : c->slots) {
      if (slot.session) slot.session->AbandonAfterFork();
    }
  }
  old->mutex.unlock();
  Table* fresh = new Table();
  fresh->inherited = old;
  g_table.store(fresh);
}

Slot* SlotAt(Table& table, uint32_t index) {
  if (index >= kMaxSlots) return nullptr;
  Chunk* chunk = table.chunks[index / kChunkSlots].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk->slots[index % kChunkSlots];
}

std::atomic<uint32_t> g_slot_limit{kMaxSlots};

// Takes a free slot, making a chunk when needed. REQUIRES: table.mutex held.
bool TakeSlot(Table& table, uint32_t* index) {
  if (table.slots_used - table.free_slots.size() >= g_slot_limit.load()) return false;
  if (!table.free_slots.empty()) {
    *index = table.free_slots.back();
    table.free_slots.pop_back();
    return true;
  }
  if (table.slots_used == kMaxSlots) return false;
  std::atomic<Chunk*>& chunk = table.chunks[table.slots_used / kChunkSlots];
  if (chunk.load() == nullptr) chunk.store(new Chunk(), std::memory_order_release);
  *index = table.slots_used++;
  return true;
}

struct BlockFields {
  uint32_t slot = 0;
  uint64_t check = 0;
};

bool ReadBlock(const uint8_t* block, BlockFields* out) {
  if (std::memcmp(block, kMarker, sizeof kMarker) != 0) return false;
  out->slot = GetLittle32(block + 4);
  out->check = GetLittle64(block + 8);
  return out->check != 0 && GetLittle64(block + 16) == ~out->check;
}

void WriteBlock(uint32_t slot, uint64_t check, uint8_t* block) {
  std::memcpy(block, kMarker, sizeof kMarker);
  PutLittle32(slot, block + 4);
  PutLittle64(check, block + 8);
  PutLittle64(~check, block + 16);
}

}  // namespace

int16_t AddSession(std::unique_ptr<Session> session, uint8_t* position_block) {
  Table& table = TheTable();
  uint32_t index = 0;
  uint64_t check = 0;
  {
    std::lock_guard<std::mutex> hold(table.mutex);
    if (!TakeSlot(table, &index)) return RM_HANDLE_TABLE_FULL;
    check = table.NextCheck();
  }
  Slot* slot = SlotAt(table, index);
  std::lock_guard<std::mutex> hold(slot->mutex);
  slot->session = std::move(session);
  slot->check = check;
  WriteBlock(index, check, position_block);
  return RM_OK;
}

void SetOpenLimitForTesting(uint32_t opens) {
  g_slot_limit.store(opens == 0 || opens > kMaxSlots ? kMaxSlots : opens);
}

LockedSession FindSession(const uint8_t* position_block) {
  BlockFields fields;
  if (!ReadBlock(position_block, &fields)) return {};
  Slot* slot = SlotAt(TheTable(), fields.slot);
  if (slot == nullptr) return {};
  std::unique_lock<std::mutex> lock(slot->mutex);
  if (slot->check != fields.check || !slot->session) return {};
  return LockedSession(std::move(lock), slot->session.get());
}

std::unique_ptr<Session> RemoveSession(const uint8_t* position_block) {
  BlockFields fields;
  if (!ReadBlock(position_block, &fields)) return nullptr;
  Table& table = TheTable();
  Slot* slot = SlotAt(table, fields.slot);
  if (slot == nullptr) return nullptr;
  std::unique_ptr<Session> session;
  {
    std::lock_guard<std::mutex> hold(slot->mutex);
    if (slot->check != fields.check) return nullptr;
    session = std::move(slot->session);
    slot->check = 0;
  }
  std::lock_guard<std::mutex> hold(table.mutex);
  table.free_slots.push_back(fields.slot);
  return session;
}

}  // namespace recfile
