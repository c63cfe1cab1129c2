// The stepwise tree rebuild carried out in memory, for the keys that no
// sort can order (core/Keyorder.h: type 14 holding both an undated value and
// a dated one of day number 0, where CompareValues is not transitive).
//
// BuildStepwiseInMemory repeats what CreateTree and ReorganiseTree do, with
// the same comparisons in the same order: every record goes into an
// unbalanced tree, the tree is walked in key order, the walk's nodes are
// inserted middle first into the output tree, and the chains are laid
// behind the nodes. Only the file is different: it is written once, in
// large writes, instead of one node or link per call. The result is byte
// for byte the stepwise stages' result, and so are the positions it sends
// (each distinct position once), from "Ordering Nodes" on.
//
// Memory: the key images of the records (which the caller holds) and a few
// words per record. Time: the stepwise stages' comparisons, without their
// system calls.
//
// Thread safety: the thread that runs the rebuild; it stops when another
// thread clears db->RebuildActive.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zt {

class TztDatabase;
class TztDatabaseField;

namespace bulk {

// The live records of the scan, in record order.
struct StepwiseInput {
  const uint8_t* images = nullptr;  // record r's value image at (r - 1) x keySize
  const uint64_t* items = nullptr;  // the filed records (ItemRecord), ascending
  uint64_t filed = 0;
  uint64_t skipped = 0;             // live records KEY_SKIP_NULL left out
  bool firstLiveFiled = false;      // the first live record was filed
};

// Writes the tree into field's key file through buffer (capacity bytes, at
// least one node). 0; -3 or -24 when a write or an allocation fails, which
// clears RebuildActive. A walk that the comparisons lead astray fails the
// stage as the stepwise walk does (RebuildActive cleared, 0 returned).
// REQUIRES: the key file is open and empty; RebuildActive is set; the
// caller has sent "Creating Tree" and its positions.
int32_t BuildStepwiseInMemory(TztDatabase* db, TztDatabaseField* field, const StepwiseInput& in,
                              uint8_t* buffer, size_t capacity);

}  // namespace bulk
}  // namespace zt
