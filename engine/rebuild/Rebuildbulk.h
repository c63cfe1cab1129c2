// Index rebuild, fast path: the tree stage, the hash stage and the
// delete-list rebuild, computed in memory from large reads of the record
// file and written with a few large writes.
//
// Each function produces a file byte for byte equal to what its stepwise
// counterpart (Rebuild.h) writes, and reports the same stage texts and the
// same progress scale through the database's callbacks; positions are sent
// at most about a thousand times per stage.
//
// The record file is read a chunk of whole slots at a time. A chunk that
// cannot be read whole (another process holds a record lock in it) is read
// record by record the way the stepwise stage reads it, waiting out the lock.
//
// Memory: within the budget given (RebuildOptions::memoryBudget). A key
// whose work arrays fit is done in memory, a few tens of bytes per record;
// a larger one is sorted in runs written to the temporary folder (the
// platform layer's), merged, and written as it streams by; every run file
// is removed before the call returns, also after a failure or an abort.
// Past the budget the tree stage counts its shape against it too: a few
// bits per distinct key, and the links of the balanced tree made for as
// many nodes at a time as the rest of the budget holds, one replay of the
// insertions each; a budget too small for a sixteenth of the links is
// passed rather than replaying more than sixteen times.
// Everything is released before the call returns.
//
// Thread safety: the functions run on the thread that runs the rebuild;
// another thread may clear db->RebuildActive (AbortRebuild) at any time, and
// the tree and hash stages stop within about 100 ms when it does.
#pragma once

#include <cstdint>
#include <string>

#include "rebuild/Rebuild.h"

namespace zt {

class TztDatabase;
class TztDatabaseField;

// The tree stage: writes the finished, balanced tree of field into its key
// file, as CreateTree followed by ReorganiseTree would. 0; -2 when a
// record's key field cannot be read ("Error reading main record file" to
// OnRebuildError) and -19 when a record cannot be filed ("Database error
// entering key: [...]"); both clear RebuildActive. A failing write or
// allocation also clears RebuildActive (the driver then restores the
// backup) and returns -3 or -24. An abort returns 0 with nothing useful in
// the key file.
// REQUIRES: db is open; field is one of its tree keys whose KeyFile is open
// on a freshly created empty file.
int32_t BulkBuildTree(TztDatabase* db, TztDatabaseField* field,
                      uint64_t memoryBudget = REBUILD_MEMORY_DEFAULT);

// The hash stage: writes the hash file of field, as BuildHashKey would.
// 0; -2 when a record's key field cannot be read; -19 when a record cannot
// be filed (a type without a hash, or a table or file that would pass the
// largest hash offset); -3 or -24 as above. Every failure clears
// RebuildActive; the closing position is sent also after an early stop.
// REQUIRES: db is open; field is one of its hash keys whose KeyFile is open
// on a freshly created empty file and whose BucketCount the open settled.
int32_t BulkBuildHashKey(TztDatabase* db, TztDatabaseField* field,
                         uint64_t memoryBudget = REBUILD_MEMORY_DEFAULT);

// Rebuilds the delete list of the database at path from its deleted
// records, as RebuildDeleteList does: opens and closes the database itself,
// does nothing for a list database, ignores AbortRebuild.
// REQUIRES: db has its catalogue loaded and is not open.
void BulkRebuildDeleteList(TztDatabase* db, std::string path);
// The pass of BulkRebuildDeleteList over an open database, which stays
// open. 0; -3 when the list cannot be cut or a write fails (the pass goes
// on without the lost numbers); -24.
// REQUIRES: db is open and is no list database.
int32_t BulkWriteDeleteList(TztDatabase* db);

}  // namespace zt
