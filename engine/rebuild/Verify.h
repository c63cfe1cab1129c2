// Checking a database's indexes against its record file, without changing
// anything: every tree and hash key file, every list key (the parent's
// anchors against the child's links and free list), the delete list and the
// format file's signature. Each index is fully determined by the record
// file, so every difference is a fault, and each fault names the file, the
// byte offset and the record, and says what a rebuild of that index mends.
//
// The record file is read once in large reads, and each key file through
// a cache of its blocks; every walk is bounded by the bytes of its file: a
// damaged file (cycles, words past the end, anything) gives faults, never a
// hang or a crash.
//
// Memory: within VerifyOptions::memoryBudget, beyond which only the bitmaps
// go (a bit or two per record, per key entry and per 12 bytes of a key
// file, about 45 MiB for a key file of 4 GiB), the one chunk (1 MiB) the
// pass over the record file reads at a time, the faults kept in the report
// and, for a unique hash key, the entries of its fullest bucket.
// What fits is read once and kept; the rest is read again when needed, so
// a small budget costs time, never a different answer.
//
// Faults that a writer stopped half way leaves behind on purpose (a slot
// marked deleted but not in the delete list; an entry naming a deleted
// record, which every search passes over) are reported with their own
// wording and flag (VerifyFault::leftover), since they are harmless until a
// rebuild drops them.
//
// Ownership: the caller owns the database and the report. Thread safety: the
// thread that owns the database; another thread may call AbortRebuild on
// it, after which the check stops with -29.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zt {

class TztDatabase;

// Where a fault lies.
enum class VerifyArea { kFormat, kDeleteList, kKey };

struct VerifyFault {
  VerifyArea area = VerifyArea::kKey;
  int32_t field = -1;     // catalogue index of the key; -1 for the other areas
  std::string file;       // the file the fault is in
  int64_t offset = -1;    // byte offset in that file; -1 when no one byte is to blame
  uint32_t record = 0;    // the record concerned; 0 for none
  std::string what;       // what is wrong, one line
  bool leftover = false;  // left by a stopped writer; harmless until a rebuild drops it
};

// The memory budget of a check when its caller gives none.
constexpr uint64_t VERIFY_MEMORY_DEFAULT = uint64_t{256} << 20;  // the rebuild's default too

struct VerifyOptions {
  // Catalogue indexes of the keys to check; empty: every key, the delete
  // list and the format file.
  std::vector<int32_t> keys;
  // Faults kept in the report (all are counted); 0 keeps every one.
  uint32_t maxFaults = 0;
  // Bytes the check's arrays and caches may take (see above).
  uint64_t memoryBudget = VERIFY_MEMORY_DEFAULT;
};

// Figures of one tree or hash key, for deciding whether to rebuild it; a
// damaged file gives the figures of what its walks reached.
struct KeyFigures {
  int32_t field = -1;         // catalogue index
  uint64_t fileSize = 0;      // bytes of the key file
  uint64_t entries = 0;       // entries that name a record
  uint64_t emptied = 0;       // entries emptied by removals
  uint64_t distinct = 0;      // tree keys: nodes that hold an entry
  uint32_t height = 0;        // tree keys: nodes on the longest path from the root
  double meanDepth = 0;       // tree keys: mean nodes from the root to a node, both counted
  uint64_t longestChain = 0;  // entries of the longest chain, emptied ones included
  uint32_t buckets = 0;       // hash keys: the bucket count
  uint32_t emptyBuckets = 0;  // hash keys
  double meanChain = 0;       // hash keys: mean entries of a bucket that holds any
  uint64_t reclaimable = 0;   // about the bytes a rebuild frees: the file minus a
                              // compact file of its entries
};

struct VerifyReport {
  std::vector<VerifyFault> faults;  // in the order found, at most maxFaults
  uint64_t faultCount = 0;          // every fault found
  std::vector<int32_t> faultyKeys;  // catalogue indexes, ascending
  bool deleteListFaulty = false;
  bool formatFaulty = false;
  std::vector<int32_t> checkedKeys;  // the keys looked at, ascending
  uint32_t records = 0;              // record slots after slot 0
  uint32_t live = 0;                 // records not marked deleted
  std::vector<KeyFigures> figures;   // per tree and hash key checked, ascending
  int64_t deleteListEntries = -1;    // whole entries of the delete list; -1 when not checked
  uint64_t memoryPeak = 0;           // the most bytes the arrays and caches took at once
  bool Clean() const { return faultCount == 0; }
};

// Checks the open database db (opened read-only is enough: nothing is
// written). 0 when the check ran to its end, whatever it found (see
// report); -28 for a key index outside the catalogue, -19 for a field that
// is no key; -50 for a database on a dbsrv server; -46 when db is not open;
// -40 for a catalogue whose fields do not lie inside the record; -2 when
// the record file or a key file cannot be read; -24; -29 when AbortRebuild
// stopped it. A list key's child is opened read-only for the check; when it
// cannot be opened that is a fault of the key.
// REQUIRES: db is open and not rebuilding.
int32_t VerifyDatabase(TztDatabase* db, const VerifyOptions& options, VerifyReport* report);

}  // namespace zt
