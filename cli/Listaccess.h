// What the list options of ztdb share (add --parent, dump --list, update and
// delete of a list database's entries): a parent database and the child
// database of one of its list fields, both opened for one command and bound
// as the parent's catalogue describes the list (its end and order options,
// its order field).
//
// Ownership: a ListSession owns both database objects; the child is closed
// before the parent. Thread safety: one thread at a time, like the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/Database.h"
#include "Openeddatabase.h"
#include "Ztdb.h"

namespace zt::cli {

// The list options shared by the commands: the parent database and its list
// field (a name or an index), and for add and dump the parent record.
struct ListArgs {
  std::string parent;
  std::string list;
  std::string record;  // empty when the command takes no parent record
};

class ListSession {
 public:
  // Opens the parent, finds its list field args.list, opens the child that
  // field names and binds it with the field's options plus extraOptions.
  // When childName is not empty it must name that same child. False (the
  // command failed, with the reason on ctx.err) on any fault: -50 for a
  // database on a server, -19 for a field that is no list field.
  bool Open(Context& ctx, const ListArgs& args, const std::string& childName, bool readOnly,
            uint32_t extraOptions, int32_t waitMs);
  // Reads the parent record args.record. False when the command failed.
  bool ReadParent(Context& ctx, const ListArgs& args, int32_t waitMs);
  TztDatabase& parent() { return parent_.db(); }
  TztDatabase& child() { return child_.db(); }

 private:
  OpenedDatabase parent_;  // declared first: outlives the child bound to it
  OpenedDatabase child_;
};


// The failure of a command that needs a list database's parent: names the
// options to give.
int FailNeedsParent(Context& ctx, const std::string& name, const std::string& how);

// Opens the database a record command names and runs work on it: with
// list.parent given, the list database bound to that parent's list field,
// the parent following each entry read (so that its list is the one kept);
// otherwise DB alone, where a local list database is refused with the
// options to give. Returns work's exit code, or the failure's.
int WithRecordDatabase(Context& ctx, const std::string& name, const ListArgs& list,
                       int32_t waitMs, const std::function<int(TztDatabase&)>& work);

// Makes record `record` current in record order, waiting up to waitMs for a
// lock another process holds. The engine's status.
int32_t ReadRecordAt(TztDatabase& db, int32_t record, int32_t waitMs);

// Adds --parent and --list (and --record when record is set) to cmd.
void AddListOptions(CLI::App* cmd, ListArgs* args, bool record);

}  // namespace zt::cli
