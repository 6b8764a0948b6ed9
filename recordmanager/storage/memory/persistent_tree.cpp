// persistent_tree.cpp - the weight-balanced tree's search, path-copying
// changes and walks.
#include "persistent_tree.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "rmcall.h"

namespace recfile {
namespace memory {

namespace {

using Link = SharedRef<TreeNode>;

// The balance parameters (persistent_tree.h): a side may hold up to
// kDelta times the other's entries; a rotation is double when the inner
// grandchild holds at least kRatio times the outer one's.
constexpr uint64_t kDelta = 3;
constexpr uint64_t kRatio = 2;

uint64_t SizeOf(const Link& node) { return node ? node->size : 0; }

void Resize(TreeNode* node) { node->size = SizeOf(node->left) + SizeOf(node->right) + 1; }

Link NewNode(uint64_t edit, Link left, Link right, SharedRef<TreeEntry> entry) {
  Link node = Link::Adopt(new TreeNode);
  node->edit = edit;
  node->left = std::move(left);
  node->right = std::move(right);
  node->entry = std::move(entry);
  Resize(node.get());
  return node;
}

// Makes *link a node this edit may change: itself when the edit made it,
// otherwise a copy sharing its children and entry. On bad_alloc *link is
// as it was.
void Own(Link* link, uint64_t edit) {
  const TreeNode& node = **link;
  if (node.edit == edit) return;
  *link = NewNode(edit, node.left, node.right, node.entry);
}

// Moves the root's right child up (the right side is too heavy).
void RotateLeft(Link* root, uint64_t edit) {
  Own(&(*root)->right, edit);
  const TreeNode& right = *(*root)->right;
  if (SizeOf(right.left) < kRatio * SizeOf(right.right)) {
    Link up = std::move((*root)->right);
    (*root)->right = std::move(up->left);
    Resize(root->get());
    up->left = std::move(*root);
    Resize(up.get());
    *root = std::move(up);
    return;
  }
  // Double: the right child's left child comes up past both.
  Own(&(*root)->right->left, edit);
  Link mid = std::move((*root)->right);
  Link up = std::move(mid->left);
  (*root)->right = std::move(up->left);
  mid->left = std::move(up->right);
  Resize(root->get());
  Resize(mid.get());
  up->left = std::move(*root);
  up->right = std::move(mid);
  Resize(up.get());
  *root = std::move(up);
}

// The mirror image of RotateLeft.
void RotateRight(Link* root, uint64_t edit) {
  Own(&(*root)->left, edit);
  const TreeNode& left = *(*root)->left;
  if (SizeOf(left.right) < kRatio * SizeOf(left.left)) {
    Link up = std::move((*root)->left);
    (*root)->left = std::move(up->right);
    Resize(root->get());
    up->right = std::move(*root);
    Resize(up.get());
    *root = std::move(up);
    return;
  }
  Own(&(*root)->left->right, edit);
  Link mid = std::move((*root)->left);
  Link up = std::move(mid->right);
  (*root)->left = std::move(up->right);
  mid->right = std::move(up->left);
  Resize(root->get());
  Resize(mid.get());
  up->right = std::move(*root);
  up->left = std::move(mid);
  Resize(up.get());
  *root = std::move(up);
}

// Restores the balance at *root, a node this edit owns, after one entry
// came into or left one of its subtrees, and sets its size.
void Rebalance(Link* root, uint64_t edit) {
  const uint64_t left = SizeOf((*root)->left);
  const uint64_t right = SizeOf((*root)->right);
  if (left + right >= 2) {
    if (right > kDelta * left) return RotateLeft(root, edit);
    if (left > kDelta * right) return RotateRight(root, edit);
  }
  Resize(root->get());
}

void Insert(Link* root, SharedRef<TreeEntry>* entry, uint64_t edit) {
  if (!*root) {
    *root = NewNode(edit, Link(), Link(), std::move(*entry));
    return;
  }
  const int order = CompareBytes((*entry)->key(), (*root)->entry->key());
  Own(root, edit);
  if (order == 0) {
    (*root)->entry = std::move(*entry);
    return;
  }
  Insert(order < 0 ? &(*root)->left : &(*root)->right, entry, edit);
  Rebalance(root, edit);
}

// Detaches the node holding the smallest (or largest) entry of the
// non-empty tree *root and answers it, owned by this edit, with no
// children.
Link TakeMin(Link* root, uint64_t edit) {
  Own(root, edit);
  if (!(*root)->left) {
    Link min = std::move(*root);
    *root = std::move(min->right);
    return min;
  }
  Link min = TakeMin(&(*root)->left, edit);
  Rebalance(root, edit);
  return min;
}

Link TakeMax(Link* root, uint64_t edit) {
  Own(root, edit);
  if (!(*root)->right) {
    Link max = std::move(*root);
    *root = std::move(max->left);
    return max;
  }
  Link max = TakeMax(&(*root)->right, edit);
  Rebalance(root, edit);
  return max;
}

// The two subtrees of a removed node as one tree: the entry next to the
// gap, taken from the larger side, joins them.
Link Join(Link left, Link right, uint64_t edit) {
  if (!left) return right;
  if (!right) return left;
  Link top = left->size > right->size ? TakeMax(&left, edit) : TakeMin(&right, edit);
  top->left = std::move(left);
  top->right = std::move(right);
  Rebalance(&top, edit);
  return top;
}

// REQUIRES: the tree holds `key`.
void Erase(Link* root, Bytes key, uint64_t edit) {
  const int order = CompareBytes(key, (*root)->entry->key());
  if (order == 0) {
    *root = Join((*root)->left, (*root)->right, edit);
    return;
  }
  Own(root, edit);
  Erase(order < 0 ? &(*root)->left : &(*root)->right, key, edit);
  Rebalance(root, edit);
}

}  // namespace

int CompareBytes(Bytes a, Bytes b) {
  const size_t common = std::min(a.size, b.size);
  const int order = common == 0 ? 0 : std::memcmp(a.data, b.data, common);
  if (order != 0) return order;
  return a.size < b.size ? -1 : (a.size > b.size ? 1 : 0);
}

SharedRef<TreeEntry> TreeEntry::Make(Bytes key, Bytes value) {
  void* block = ::operator new(sizeof(TreeEntry) + key.size + value.size);
  auto* entry = new (block) TreeEntry(key.size, value.size);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(entry + 1);
  if (key.size != 0) std::memcpy(bytes, key.data, key.size);
  if (value.size != 0) std::memcpy(bytes + key.size, value.data, value.size);
  return SharedRef<TreeEntry>::Adopt(entry);
}

void TreeEntry::Destroy(TreeEntry* entry) {
  entry->~TreeEntry();
  ::operator delete(entry);
}

const SharedRef<TreeEntry>* PersistentTree::Find(Bytes key) const {
  const TreeNode* node = root_.get();
  while (node != nullptr) {
    const int order = CompareBytes(key, node->entry->key());
    if (order == 0) return &node->entry;
    node = (order < 0 ? node->left : node->right).get();
  }
  return nullptr;
}

void PersistentTree::Put(SharedRef<TreeEntry> entry, uint64_t edit) {
  Insert(&root_, &entry, edit);
}

bool PersistentTree::Del(Bytes key, uint64_t edit) {
  // Looked up first: a key that is not there copies no path.
  if (Find(key) == nullptr) return false;
  Erase(&root_, key, edit);
  return true;
}

bool TreeWalk::Push(const TreeNode* node) {
  if (depth_ == path_.size()) return false;
  path_[depth_++] = node;
  return true;
}

int16_t TreeWalk::DescendLeft(const TreeNode* node) {
  for (; node != nullptr; node = node->left.get()) {
    if (!Push(node)) return RM_IO_ERROR;
  }
  return depth_ > 0 ? RM_OK : RM_KEY_NOT_FOUND;
}

int16_t TreeWalk::DescendRight(const TreeNode* node) {
  for (; node != nullptr; node = node->right.get()) {
    if (!Push(node)) return RM_IO_ERROR;
  }
  return depth_ > 0 ? RM_OK : RM_KEY_NOT_FOUND;
}

int16_t TreeWalk::First(const PersistentTree& tree) {
  depth_ = 0;
  const int16_t status = DescendLeft(tree.root());
  if (status != RM_OK) depth_ = 0;
  return status;
}

int16_t TreeWalk::Last(const PersistentTree& tree) {
  depth_ = 0;
  const int16_t status = DescendRight(tree.root());
  if (status != RM_OK) depth_ = 0;
  return status;
}

// The entry sought is the last node on the search path whose key is not
// below `key`: the path is cut back to it.
int16_t TreeWalk::SeekAtLeast(const PersistentTree& tree, Bytes key) {
  depth_ = 0;
  size_t found = 0;
  for (const TreeNode* node = tree.root(); node != nullptr;) {
    if (!Push(node)) {
      depth_ = 0;
      return RM_IO_ERROR;
    }
    const int order = CompareBytes(key, node->entry->key());
    if (order <= 0) found = depth_;
    if (order == 0) break;
    node = (order < 0 ? node->left : node->right).get();
  }
  depth_ = found;
  return found > 0 ? RM_OK : RM_KEY_NOT_FOUND;
}

// Down the right subtree's left branch if there is one; otherwise up to
// the first ancestor this entry lies to the left of.
int16_t TreeWalk::Next() {
  const TreeNode* node = path_[depth_ - 1];
  if (node->right) {
    const int16_t status = DescendLeft(node->right.get());
    if (status != RM_OK) depth_ = 0;
    return status;
  }
  while (depth_ > 1 && path_[depth_ - 2]->right.get() == path_[depth_ - 1]) --depth_;
  --depth_;
  return depth_ > 0 ? RM_OK : RM_KEY_NOT_FOUND;
}

int16_t TreeWalk::Prev() {
  const TreeNode* node = path_[depth_ - 1];
  if (node->left) {
    const int16_t status = DescendRight(node->left.get());
    if (status != RM_OK) depth_ = 0;
    return status;
  }
  while (depth_ > 1 && path_[depth_ - 2]->left.get() == path_[depth_ - 1]) --depth_;
  --depth_;
  return depth_ > 0 ? RM_OK : RM_KEY_NOT_FOUND;
}

}  // namespace memory
}  // namespace recfile
