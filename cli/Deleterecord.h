// Deleting a record. The engine reads, adds and updates records but leaves
// deleting to other writers of its files; this is that writer. A deleted
// record keeps its slot: bit 0 of its status field's first byte is set, its
// entries in the tree and hash keys are emptied, and its number goes onto the
// delete list, from which the engine's next AddRecord takes the slot again.
//
// Locks, in the order taken: the record lock (the slot's last byte) while the
// record is read, its keys are removed and it is marked; then, with the
// record lock released, the record file's header lock (byte 0) while the
// number is appended to the delete list. Never both at once, since the
// engine's NewRecord takes them the other way round.
//
// Thread safety: as the engine, one thread per database object.
#pragma once

#include <cstdint>

#include "core/Database.h"

namespace zt::cli {

// Deletes record of db. A record lock held by another process is waited for
// up to lockWaitMs milliseconds. 0; -11 for a record outside the record
// file; -7 for a record already deleted; -4 when the lock stays held; -50 for
// a list database (its records belong to a parent's list); otherwise the
// status of the key or data file that failed. When a key entry cannot be
// removed the record is not marked deleted (entries removed before stay
// removed; a rebuild of that key puts them back).
// REQUIRES: db is open for writing.
int32_t DeleteRecord(TztDatabase* db, int32_t record, int32_t lockWaitMs);

// Gives back the slot record that AddRecord took for values it then refused
// (-33, -34): the slot is marked deleted again and its number goes back onto
// the delete list, so that neither a blank record nor a deleted one brought
// back to life is left behind. 0 or the failing file's status. The fields'
// values are left as they are.
// REQUIRES: db is open for writing; nothing is filed under record's keys.
int32_t ReleaseUnusedSlot(TztDatabase* db, int32_t record, int32_t lockWaitMs);

}  // namespace zt::cli
