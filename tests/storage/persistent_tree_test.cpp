// persistent_tree_test.cpp - the memory store's tree itself: order, sizes
// and balance hold after every kind of change, and versions kept aside
// read as they did while later edits reshape the tree.
#include "persistent_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rmcall.h"

namespace recfile {
namespace memory {
namespace {

using Model = std::map<std::string, std::string>;

std::string Str(Bytes b) {
  return b.size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(b.data), b.size);
}

void Put(PersistentTree* tree, const std::string& key, const std::string& value, uint64_t edit) {
  tree->Put(TreeEntry::Make(BytesOf(key), BytesOf(value)), edit);
}

// Checks order, sizes and the weight balance under `node`, whose keys lie
// strictly between *low and *high (null: unbounded); answers its depth.
size_t CheckSubtree(const TreeNode* node, const std::string* low, const std::string* high) {
  if (node == nullptr) return 0;
  const std::string key = Str(node->entry->key());
  if (low != nullptr) {
    EXPECT_LT(*low, key);
  }
  if (high != nullptr) {
    EXPECT_LT(key, *high);
  }
  const uint64_t left = node->left ? node->left->size : 0;
  const uint64_t right = node->right ? node->right->size : 0;
  EXPECT_EQ(node->size, left + right + 1) << "at " << key;
  if (left + right >= 2) {
    EXPECT_LE(left, 3 * right) << "at " << key;
    EXPECT_LE(right, 3 * left) << "at " << key;
  }
  const size_t below = std::max(CheckSubtree(node->left.get(), low, &key),
                                CheckSubtree(node->right.get(), &key, high));
  return below + 1;
}

// The whole tree against the model, through a walk both ways.
void CheckTree(const PersistentTree& tree, const Model& model) {
  const size_t depth = CheckSubtree(tree.root(), nullptr, nullptr);
  // The bound persistent_tree.h gives: log(n) / log(4/3) + 1.
  EXPECT_LE(double(depth), std::log(double(model.size()) + 1) / std::log(4.0 / 3) + 1);
  EXPECT_EQ(tree.size(), model.size());
  TreeWalk walk;
  auto it = model.begin();
  for (int16_t s = walk.First(tree); s == RM_OK; s = walk.Next(), ++it) {
    ASSERT_NE(it, model.end());
    EXPECT_EQ(Str(walk.entry()->key()), it->first);
    EXPECT_EQ(Str(walk.entry()->value()), it->second);
  }
  EXPECT_EQ(it, model.end());
  auto back = model.rbegin();
  for (int16_t s = walk.Last(tree); s == RM_OK; s = walk.Prev(), ++back) {
    ASSERT_NE(back, model.rend());
    EXPECT_EQ(Str(walk.entry()->key()), back->first);
  }
  EXPECT_EQ(back, model.rend());
}

// Keys in rising order, then falling, then at random, each group of
// changes under its own edit number with the version before it kept: the
// shapes that unbalance a plain tree, and edits that change nodes in place.
TEST(PersistentTreeTest, VersionsStayWholeAndBalancedThroughEdits) {
  std::mt19937 rng(7);
  auto key_of = [](uint32_t i) {
    std::string key(4, '\0');
    for (int b = 0; b < 4; ++b) key[b] = static_cast<char>(i >> (24 - 8 * b));
    return key;
  };
  PersistentTree tree;
  Model model;
  std::vector<std::pair<PersistentTree, Model>> kept;
  uint64_t edit = 0;
  auto keep = [&] {
    kept.emplace_back(tree, model);
    ++edit;
  };
  keep();
  for (uint32_t i = 0; i < 3000; ++i) {
    Put(&tree, key_of(i), "up", edit);
    model[key_of(i)] = "up";
    if (i % 500 == 499) keep();
  }
  for (uint32_t i = 6000; i > 3000; --i) {
    Put(&tree, key_of(i), "down", edit);
    model[key_of(i)] = "down";
    if (i % 500 == 0) keep();
  }
  for (int i = 0; i < 6000; ++i) {
    const std::string key = key_of(static_cast<uint32_t>(rng() % 7000));
    if (rng() % 2 == 0) {
      EXPECT_EQ(tree.Del(BytesOf(key), edit), model.erase(key) == 1);
    } else {
      Put(&tree, key, std::to_string(i), edit);
      model[key] = std::to_string(i);
    }
    if (i % 700 == 699) keep();
  }
  // Emptied in rising order: every removal takes from one side.
  for (uint32_t i = 0; i <= 7000; ++i) {
    EXPECT_EQ(tree.Del(BytesOf(key_of(i)), edit), model.erase(key_of(i)) == 1);
    if (i % 1000 == 999) keep();
  }
  keep();
  EXPECT_EQ(tree.size(), 0u);
  for (const auto& [version, expected] : kept) {
    CheckTree(version, expected);
    ASSERT_FALSE(HasFatalFailure());
  }
}

TEST(PersistentTreeTest, SeekFindsTheFirstKeyNotBelow) {
  PersistentTree tree;
  for (const char* key : {"b", "bb", "d", "\x80"}) Put(&tree, key, key, 1);
  struct Case {
    const char* sought;
    const char* found;  // null: none
  } cases[] = {{"", "b"},    {"a", "b"}, {"b", "b"},       {"ba", "bb"},
               {"bb", "bb"}, {"c", "d"}, {"\x7f", "\x80"}, {"\x81", nullptr}};
  for (const Case& c : cases) {
    TreeWalk walk;
    const int16_t status = walk.SeekAtLeast(tree, BytesOf(c.sought));
    ASSERT_EQ(status, c.found != nullptr ? RM_OK : RM_KEY_NOT_FOUND) << c.sought;
    if (c.found != nullptr) {
      EXPECT_EQ(Str(walk.entry()->key()), c.found) << c.sought;
    }
  }
}

}  // namespace
}  // namespace memory
}  // namespace recfile
