// Index rebuild: the driver that rebuilds one key of a database behind a
// backup of its key file, and the delete-list rebuild.
//
// RebuildKey opens the database, moves the key file aside to the database
// path + ".tmp", runs the stage of the key's kind, closes the database, and
// then deletes the backup (success) or puts it back (abort or a failed
// stage). Progress goes to the database's callbacks OnRebuildRange,
// OnRebuildPosition, OnRebuildStage and OnRebuildError, on the calling
// thread.
//
// Thread safety: RebuildKey and RebuildDeleteList run on one thread;
// AbortRebuild may be called from any other thread at any time.
#pragma once

#include <cstdint>
#include <string>

namespace zt {

class TztDatabase;

// Stage texts, as the callbacks receive them.
constexpr char STAGE_BUILDING_HASH[] = "Building hash table";
constexpr char STAGE_CREATING_TREE[] = "Creating Tree";
constexpr char STAGE_ORDERING_NODES[] = "Ordering Nodes";
constexpr char STAGE_SORTING_KEYS[] = "Sorting Keys";
constexpr char STAGE_ADDING_LINKS[] = "Adding Links";
constexpr char STAGE_DELETE_LIST[] = "Rebuilding Delete List";

// Rebuilds the key of field fieldIndex of the database at path (data
// folder, separator, database name; no extension). The database object has
// its catalogue loaded and is not open. listOptions and listOrderField are
// those of a list key, else 0. Returns 0; -28 for a field outside the
// catalogue; -5 when the database cannot be opened; -29 when the rebuild was
// aborted or a stage failed (the previous key file is then back in place);
// or another status code.
int32_t RebuildKey(TztDatabase* database, std::string path, int32_t fieldIndex,
                   int32_t listOptions, int32_t listOrderField);

// Asks a running rebuild of database to stop at its next check.
void AbortRebuild(TztDatabase* database);

// Rebuilds the delete list of the database at path from its deleted records,
// in ascending record order. The object has its catalogue loaded and is not
// open; the function opens and closes it.
void RebuildDeleteList(TztDatabase* database, std::string path);

}  // namespace zt
