// Loading a large set of records at once: the records are checked against
// the keys, appended to the record file in large writes, and then every
// tree and hash key and the delete list are written anew by the bulk
// rebuild stages, instead of filing each record in each key one by one.
//
// The load holds the database exclusively from its open to its close: no
// other process can open it meanwhile, and an open that another process
// already has refuses the load. Until its commit everything it changes is
// kept (the record file's length and serial counter, a copy of the delete
// list, each key file's backup) and named in the rebuild journal
// (database/Dbjournal.h), so a load that fails, is aborted or whose
// process ends leaves the database exactly as before: in process the load
// puts it back itself, otherwise the next open does.
//
// Progress goes to the database's callbacks OnRebuildStage, OnRebuildRange
// and OnRebuildPosition: STAGE_CHECKING_KEYS, STAGE_WRITING_RECORDS, then
// the stages of each key and of the delete list.
//
// Thread safety: LoadRecords runs on one thread; AbortRebuild (Rebuild.h)
// may be called from any other thread at any time, and the load then puts
// the database back and returns -29.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zt {

class TztDatabase;

constexpr char STAGE_CHECKING_KEYS[] = "Checking Keys";
constexpr char STAGE_WRITING_RECORDS[] = "Writing Records";

// One input record that the keys refuse.
struct LoadProblem {
  uint32_t index = 0;   // the input record, counted from 0
  int32_t status = 0;   // -33 null value of a not-null key; -34 value taken under a unique key
  int32_t field = 0;    // the key's catalogue index
  // -34: the record of the database that holds the value, or 0 when an
  // earlier input record holds it; that record's index is then in earlier.
  uint32_t record = 0;
  uint32_t earlier = 0;
};

struct LoadOptions {
  // Leave out the input records that repeat a value under a unique key and
  // load the others; otherwise any such record refuses the whole load.
  bool skipDuplicates = false;
  // Called before each key is written, with its catalogue index, and with
  // -1 before the delete list.
  std::function<void(int32_t field)> onKey;
};

struct LoadResult {
  uint32_t firstRecord = 0;  // the record number of the first record loaded
  uint32_t loaded = 0;       // records loaded
  std::vector<LoadProblem> problems;  // in input order
  // The load could not be undone in place (its restore failed); the next
  // open of the database undoes it.
  bool undoPending = false;
};

// Loads count records into the database at path (as for RebuildKey), whose
// catalogue db holds and which is not open. images holds count record
// images of db->RecordSize bytes each, the fields laid out as in the record
// file (TztDatabase::FieldsToImage). Each record is stored live (deleted
// mark cleared), with a new serial number when the status field has one and
// with empty lists in its list fields. Records go after the last slot;
// deleted slots are not reused.
// Returns 0; -37 for a list database (its entries are added under a
// parent); -50 for a database on a dbsrv server; -43 when another process
// has the database open; the open's code when it cannot be opened; -40 for
// a record file that does not end on a whole slot; -33 or -34 when a record
// is refused (result->problems names each; nothing is written); -29 when
// the load was aborted or a key stage failed, and a write's or stage's
// code, the database then being as before; -24. The database is closed on
// return.
int32_t LoadRecords(TztDatabase* db, std::string path, const uint8_t* images, uint32_t count,
                    const LoadOptions& options, LoadResult* result);

// The check LoadRecords makes before it writes anything: every input
// record against the not-null and unique tree and hash keys, the unique
// ones against the other input records and the live records of the open
// database. A null value is not checked for uniqueness under a key that
// skips null values. Problems are appended in input order.
// 0, -24, or a read code.
// REQUIRES: db is open; images as for LoadRecords.
int32_t CheckLoadRecords(TztDatabase* db, const uint8_t* images, uint32_t count,
                         std::vector<LoadProblem>* problems);

// The key files a load of db's catalogue writes (its tree and hash keys):
// onKey is called once for each, then once with -1.
uint32_t LoadKeyCount(const TztDatabase& db);

}  // namespace zt
