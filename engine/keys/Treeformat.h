// The on-disk form of a tree key file: sizes and offsets of nodes and links,
// and the encoding of their words. One definition for the tree key's own
// operations and for both ways of rebuilding a tree (stepwise and bulk), so
// that every writer of a tree file lays out the same bytes.
// Layout: docs/tree-file.md.
//
// Pure functions on caller-owned bytes; any thread.
#pragma once

#include <cstdint>

#include "base/Endian.h"

namespace zt {

// Sizes of the parts of a tree file. A node is the key (KeySize bytes)
// followed by five words; a link is three words. Words are unsigned 32-bit
// little-endian offsets in the same file; 0 means none.
constexpr int32_t TREE_NODE_WORDS_SIZE = 20;
constexpr int32_t TREE_LINK_SIZE = 12;

// The root node's offset. Its first byte is also the tree lock.
constexpr uint32_t TREE_ROOT = 0;

// Offsets of the node words, counted from the end of the key.
constexpr int32_t TREE_NODE_LEFT = 0;
constexpr int32_t TREE_NODE_RIGHT = 4;
constexpr int32_t TREE_NODE_PARENT = 8;
constexpr int32_t TREE_NODE_HEAD = 12;
constexpr int32_t TREE_NODE_TAIL = 16;

// Offsets of the link words.
constexpr int32_t TREE_LINK_PREV = 0;
constexpr int32_t TREE_LINK_NEXT = 4;
constexpr int32_t TREE_LINK_RECORD = 8;

// E, the size of a node of a key of keySize bytes.
constexpr int32_t TreeNodeSize(int32_t keySize) {
  return keySize + TREE_NODE_WORDS_SIZE;
}
// A fresh tree file: the root (all-zero key) and its one emptied link at E.
constexpr int32_t TreeFreshFileSize(int32_t keySize) {
  return TreeNodeSize(keySize) + TREE_LINK_SIZE;
}

struct TreeNode {
  uint32_t left = 0;    // child whose keys compare smaller; 0 = none
  uint32_t right = 0;   // child whose keys compare greater; 0 = none
  uint32_t parent = 0;  // 0 for the root and for every child of the root
  uint32_t head = 0;    // first link of the chain; 0 = empty
  uint32_t tail = 0;    // last link of the chain; 0 = empty
};

struct TreeLink {
  uint32_t prev = 0;
  uint32_t next = 0;
  uint32_t record = 0;  // 0 = emptied link
};

// The words of a node (they follow its key).
// REQUIRES: words holds TREE_NODE_WORDS_SIZE bytes.
inline TreeNode DecodeTreeNode(const uint8_t* words) {
  return {Load32(words + TREE_NODE_LEFT), Load32(words + TREE_NODE_RIGHT),
          Load32(words + TREE_NODE_PARENT), Load32(words + TREE_NODE_HEAD),
          Load32(words + TREE_NODE_TAIL)};
}
inline void EncodeTreeNode(const TreeNode& node, uint8_t* words) {
  Store32(words + TREE_NODE_LEFT, node.left);
  Store32(words + TREE_NODE_RIGHT, node.right);
  Store32(words + TREE_NODE_PARENT, node.parent);
  Store32(words + TREE_NODE_HEAD, node.head);
  Store32(words + TREE_NODE_TAIL, node.tail);
}

// REQUIRES: bytes holds TREE_LINK_SIZE bytes.
inline TreeLink DecodeTreeLink(const uint8_t* bytes) {
  return {Load32(bytes + TREE_LINK_PREV), Load32(bytes + TREE_LINK_NEXT),
          Load32(bytes + TREE_LINK_RECORD)};
}
inline void EncodeTreeLink(const TreeLink& link, uint8_t* bytes) {
  Store32(bytes + TREE_LINK_PREV, link.prev);
  Store32(bytes + TREE_LINK_NEXT, link.next);
  Store32(bytes + TREE_LINK_RECORD, link.record);
}

}  // namespace zt
