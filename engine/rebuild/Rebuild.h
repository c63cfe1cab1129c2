// Index rebuild: the driver that rebuilds one key of a database behind a
// backup of its key file, its tree and hash stages, and the delete-list
// rebuild.
//
// RebuildKey opens the database, moves the key file aside to the database
// path + ".tmp", runs the stage of the key's kind, closes the database, and
// then deletes the backup (success) or puts it back (abort or a failed
// stage). A rebuild never leaves the key worse off than before: after an
// abort or a failed stage the previous key file is back byte for byte;
// after success the key file holds every live record, and the work files
// and the backup are gone. Layout of the results: docs/rebuild.md.
//
// Progress goes to the database's callbacks OnRebuildRange,
// OnRebuildPosition, OnRebuildStage and OnRebuildError, on the calling
// thread. Every loop of a key stage tests RebuildActive before each step; a
// stage that fails clears it, so that the driver restores the backup.
//
// Thread safety: RebuildKey and RebuildDeleteList run on one thread;
// AbortRebuild may be called from any other thread at any time.
#pragma once

#include <cstdint>
#include <string>

#include "database/Dbjournal.h"  // REBUILD_BACKUP_EXTENSION

namespace zt {

class TztDatabase;
class TztDatabaseField;

// Stage texts, as the callbacks receive them.
constexpr char STAGE_BUILDING_HASH[] = "Building hash table";
constexpr char STAGE_CREATING_TREE[] = "Creating Tree";
constexpr char STAGE_ORDERING_NODES[] = "Ordering Nodes";
constexpr char STAGE_SORTING_KEYS[] = "Sorting Keys";
constexpr char STAGE_ADDING_LINKS[] = "Adding Links";
constexpr char STAGE_DELETE_LIST[] = "Rebuilding Delete List";
constexpr char STAGE_CLEARING_LISTS[] = "Clearing parent list pointers";
constexpr char STAGE_ADDING_LIST_RECORDS[] = "Adding List Records";

// Error texts of the tree stage, as OnRebuildError receives them.
constexpr char ERROR_READING_RECORDS[] = "Error reading main record file";
constexpr char ERROR_ENTERING_KEY[] = "Database error entering key: [";
// The driver's text when another process writes or rebuilds the database.
constexpr char ERROR_REBUILD_BUSY[] = "Another process is rebuilding or writing this database";

// Work files of the tree rebuild: the key file name + these.
constexpr char TREE_NODE_ORDER_EXTENSION[] = ".b";
constexpr char TREE_OUTPUT_EXTENSION[] = ".o";
// The list stage's copy of what it changes: the parent's resolved path +
// this, deleted once the stage has succeeded or the lists are put back.
constexpr char LIST_BACKUP_EXTENSION[] = ".lbk";
// The list stage's parking table: a database in the temporary folder named
// by this prefix and four hex digits.
constexpr char LIST_PARKING_PREFIX[] = "tvrn";

// The one progress scale of a tree rebuild, where each stage starts on it,
// and the stages that share it (each covers a quarter).
constexpr uint32_t TREE_PROGRESS_RANGE = 1000;
constexpr uint32_t TREE_PROGRESS_STAGES = 4;
constexpr uint32_t TREE_PROGRESS_CREATING = 0;
constexpr uint32_t TREE_PROGRESS_ORDERING = 250;
constexpr uint32_t TREE_PROGRESS_SORTING = 500;
constexpr uint32_t TREE_PROGRESS_LINKING = 750;
// The list rebuild's scale: clearing the anchors up to a third, the pass over
// the entries up to two thirds, the parked entries the rest.
constexpr uint32_t LIST_PROGRESS_RANGE = 1000;
constexpr uint32_t LIST_PROGRESS_ENTRIES = 333;
constexpr uint32_t LIST_PROGRESS_PARKED = 667;

// How the stages do their work: kBulk reads the record file in large chunks
// and writes each key file in a few large writes; kStepwise goes record by
// record through the ordinary key operations. Both write the same bytes and
// report the same stage texts; the stepwise stages stay as the reference,
// and the bulk tree stage hands a key over to them when no sort can order
// it (core/Keyorder.h).
enum class RebuildMethod { kBulk, kStepwise };

// The memory the bulk stages may take for their work arrays, by default and
// at least; below the floor a budget is raised to it.
constexpr uint64_t REBUILD_MEMORY_DEFAULT = uint64_t{256} << 20;
constexpr uint64_t REBUILD_MEMORY_MIN = uint64_t{16} << 10;
// Run files of a bulk rebuild past its budget: in the temporary folder,
// named by this prefix, hex digits and ".tmp"; removed before it returns.
constexpr char REBUILD_RUN_PREFIX[] = "tvrs";

// How one rebuild runs; a value of the caller's, read only during the call.
struct RebuildOptions {
  RebuildMethod method = RebuildMethod::kBulk;
  // The bulk stages keep their work arrays within about this many bytes
  // (REBUILD_MEMORY_MIN at least): a key whose arrays would not fit is
  // sorted in runs written to the temporary folder and merged, and gives
  // the same file.
  uint64_t memoryBudget = REBUILD_MEMORY_DEFAULT;
};

// Reads a memory size: a whole number of bytes, or with the suffix K, M or
// G (KiB, MiB, GiB; either case, an optional trailing B or iB). False for
// anything else, 0, or more than 2^48 bytes.
bool ParseMemorySize(const std::string& text, uint64_t* bytes);

// Rebuilds the key of field fieldIndex of the database at path (data
// folder, separator, database name; no extension; or APPLICATION:DATABASE).
// The database object has its catalogue loaded and is not open.
// listOptions and listOrderField are those of a list key, else 0.
// A list key has no key file: its stage rebuilds the anchors of this
// database and the child's links behind a copy of its own (RebuildListKey).
// Returns 0; -28 for a field outside the catalogue; -19 for a field that is
// no key; -5 when the database cannot be opened or the key file cannot be
// moved aside (the key file is then untouched); -50 for a database on a
// dbsrv server (rebuild it where its files are); -24; -29 when the rebuild
// was aborted or a stage failed (the previous key file, or the previous
// lists, are then back in place); a list stage's code for a failure before
// it changed anything; or the code of the delete or rename that failed to
// put the previous key file back, which then stays in path + ".tmp" (for a
// list key: the restore that failed, whose copy then stays in path +
// ".lbk").
int32_t RebuildKey(TztDatabase* database, std::string path, int32_t fieldIndex,
                   int32_t listOptions, int32_t listOrderField,
                   const RebuildOptions& options = {});

// Asks a running rebuild of database to stop at its next check.
void AbortRebuild(TztDatabase* database);

// Rebuilds the delete list of the database at path from its deleted records,
// in ascending record order. The object has its catalogue loaded and is not
// open (an open object is left alone, as is a database on a dbsrv server);
// the function opens and closes it.
// Does not observe AbortRebuild.
void RebuildDeleteList(TztDatabase* database, std::string path,
                       const RebuildOptions& options = {});

// ---- Stages, run by RebuildKey between its open and close -----------------
// REQUIRES: the database is open, RebuildActive is set, field is a key of its
// catalogue whose key file was just created empty and is open.

// Creates field's key file anew at key (its file name) and runs the stage
// of its kind, bulk or stepwise as options say: what RebuildKey does between
// moving the key file aside and closing the database. 0 or the stage's
// code; -5 when the file cannot be created. Every failure clears
// RebuildActive; an abort leaves nothing useful in the file.
// REQUIRES: the database is open, RebuildActive is set, field is a tree or
// hash key whose previous key file is closed and out of the way.
int32_t BuildKeyFile(TztDatabase* database, TztDatabaseField* field, const std::string& key,
                     const RebuildOptions& options);
// Deletes the work files the tree stage may leave beside key file key.
void RemoveTreeWorkFiles(const std::string& key);

// Files every live record in the empty tree file in record order. Sets
// *nodeCount to the number of insertions that added a node. 0; -2 when a
// record cannot be read; -19 when an insertion fails; -3 when the file
// cannot be laid out. Every failure clears RebuildActive.
int32_t CreateTree(TztDatabase* database, TztDatabaseField* field,
                   uint32_t* nodeCount);
// Rewrites the tree of CreateTree balanced, with every chain in consecutive
// slots, through the work files. Always 0; a failure clears RebuildActive.
// When a work file cannot be made the tree of CreateTree stays.
int32_t ReorganiseTree(TztDatabase* database, TztDatabaseField* field,
                       uint32_t nodeCount);
// Lays out the hash file afresh and files every live record. 0; -2 when a
// record cannot be read; -19 when an insertion fails; -3 when the file
// cannot be laid out; -21 for a table past the largest offset. Every
// failure clears RebuildActive.
int32_t BuildHashKey(TztDatabase* database, TztDatabaseField* field);

// Rebuilds the list of field (kind word 3) of the open parent: opens the
// child named by the field's ListName, binds it with listOptions and
// listOrderField, empties every anchor and the child's free list, and links
// every entry again from the words it carries (ClearParentLists, then
// AddListRecords). Before it changes anything it copies what it may change
// into path + ".lbk"; when the rebuild is aborted or a step fails it writes
// that copy back, so the lists are exactly as before, and returns -29.
// Otherwise 0; -24; the code of CheckListKey (nothing changed); the
// child's open or bind code; the copy's code (nothing changed); or the code
// of a restore that failed (the copy then stays).
int32_t RebuildListKey(TztDatabase* parent, TztDatabaseField* field,
                       int32_t listOptions, int32_t listOrderField);
// What RebuildListKey checks before it changes anything, reading the
// child's catalogue only: -44 when listOptions names neither or both ends;
// -40 when the child's catalogue cannot be read, or the field holds no
// anchor, or the child's first field no link or its last no status; -28
// when listOrderField (0 = none) is no field of the child; -24. Each
// failure sends what does not fit to OnRebuildError.
int32_t CheckListKey(TztDatabase* parent, TztDatabaseField* field,
                     int32_t listOptions, int32_t listOrderField);
// The steps of RebuildListKey, for a child bound to parent's list field.
// ClearParentLists zeroes every anchor and the child's free list: 0, or a
// write's code. AddListRecords relinks the entries: 0; -24; -5 when the
// parking table cannot be made; the code of a failing read, write or link.
int32_t ClearParentLists(TztDatabase* child, TztDatabase* parent, TztDatabaseField* field);
int32_t AddListRecords(TztDatabase* child, TztDatabase* parent, TztDatabaseField* field);

}  // namespace zt
