// persistent_tree.h - an ordered map of byte strings whose versions share
// their nodes: the memory store's tables.
//
// A PersistentTree is one version of one table: a counted reference to the
// root of a weight-balanced binary search tree. Copying it copies that
// reference, nothing more, so a commit publishes a table by handing its
// root to readers, and a reader's snapshot is the roots it copied.
//
// A change never touches a node that another version may hold: it copies
// the nodes on the path from the root to the place it changes (O(log n)),
// and the rest of the tree stays shared. Each change is made under an
// edit number; a node stamped with the current edit number was made by
// this edit, is reachable from nowhere else, and is changed in place, so a
// write transaction that touches the same region many times copies that
// path once. Edit numbers must never repeat: a node that was published
// under an old number is never changed again.
//
// Keys compare as unsigned bytes, a shorter key before every longer one it
// begins (memcmp order).
//
// Balance: every node with l entries in its left subtree and r in its right
// keeps l <= 3r and r <= 3l once l + r >= 2 (Adams' weight-balanced trees
// with the parameters (3, 2), for which single insertions and deletions
// with one rebalancing step per level are known to keep the invariant).
// A child thus holds less than 3/4 of its parent's entries, and a tree of
// n entries is at most log(n)/log(4/3) + 1 levels deep: 128 levels hold
// more entries than an address space can.
#ifndef RECFILE_STORAGE_MEMORY_PERSISTENT_TREE_H
#define RECFILE_STORAGE_MEMORY_PERSISTENT_TREE_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine.h"
#include "shared_ref.h"

namespace recfile {
namespace memory {

// Answers <0, 0 or >0 as a sorts before, with or after b.
int CompareBytes(Bytes a, Bytes b);

// One entry: its key and value in one block, never changed once made, and
// shared by every version and node that holds it. A value replaced in a
// later version is a new entry, so what a reader was handed stays put.
class TreeEntry {
 public:
  // Throws std::bad_alloc.
  static SharedRef<TreeEntry> Make(Bytes key, Bytes value);
  static void Destroy(TreeEntry* entry);

  Bytes key() const { return Bytes{bytes(), key_size_}; }
  Bytes value() const { return Bytes{bytes() + key_size_, value_size_}; }

  std::atomic<uint64_t> refs{1};

 private:
  TreeEntry(size_t key_size, size_t value_size) : key_size_(key_size), value_size_(value_size) {}
  // The key's bytes, then the value's, follow the object in its block.
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }

  size_t key_size_;
  size_t value_size_;
};

struct TreeNode {
  static void Destroy(TreeNode* node) { delete node; }

  std::atomic<uint64_t> refs{1};
  uint64_t edit = 0;  // the edit that made it, the only one that may change it
  uint64_t size = 0;  // entries in the subtree rooted here
  SharedRef<TreeNode> left;
  SharedRef<TreeNode> right;
  SharedRef<TreeEntry> entry;
};

class PersistentTree {
 public:
  // The deepest a tree can be (see the balance above).
  static constexpr size_t kMaxDepth = 128;

  uint64_t size() const { return root_ ? root_->size : 0; }
  const TreeNode* root() const { return root_.get(); }

  // The entry under `key`, or null.
  const SharedRef<TreeEntry>* Find(Bytes key) const;

  // Stores `entry` under its key, replacing the entry there, as part of
  // edit `edit`. Throws std::bad_alloc; the tree is then fit only to be
  // dropped (its references stay counted, so dropping it frees what the
  // edit made and nothing else).
  void Put(SharedRef<TreeEntry> entry, uint64_t edit);

  // Removes the entry under `key` as part of edit `edit`; answers whether
  // there was one. Throws std::bad_alloc, as Put.
  bool Del(Bytes key, uint64_t edit);

 private:
  SharedRef<TreeNode> root_;
};

// A position in one version of a tree, moving in key order: the path from
// the root down to the entry it is on. The version must stay unchanged
// and held for as long as the walk is used. Every move answers RM_OK when
// it lands on an entry, RM_KEY_NOT_FOUND when there is none (the walk is
// then on no entry), and RM_IO_ERROR for a tree deeper than kMaxDepth,
// which a balanced tree never is.
class TreeWalk {
 public:
  int16_t First(const PersistentTree& tree);
  int16_t Last(const PersistentTree& tree);
  // Moves to the first entry whose key is >= key.
  int16_t SeekAtLeast(const PersistentTree& tree, Bytes key);
  // REQUIRES: on_entry().
  int16_t Next();
  int16_t Prev();

  bool on_entry() const { return depth_ > 0; }
  // REQUIRES: on_entry().
  const SharedRef<TreeEntry>& entry() const { return path_[depth_ - 1]->entry; }
  void Clear() { depth_ = 0; }

 private:
  // Appends `node` to the path; false when the path is full.
  bool Push(const TreeNode* node);
  // From `node` down its leftmost (or rightmost) branch to the end.
  int16_t DescendLeft(const TreeNode* node);
  int16_t DescendRight(const TreeNode* node);

  std::array<const TreeNode*, PersistentTree::kMaxDepth> path_{};
  size_t depth_ = 0;
};

}  // namespace memory
}  // namespace recfile

#endif  // RECFILE_STORAGE_MEMORY_PERSISTENT_TREE_H
