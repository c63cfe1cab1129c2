// What the record commands of ztdb share: a database loaded from its format
// file and opened for the length of one command, FIELD arguments, the dump
// format (a header line, then one tab-separated line per record) and the
// bounded wait for a record that another process has locked.
//
// Ownership: an OpenedDatabase owns its database object and closes it on
// destruction. Thread safety: one thread at a time, like the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "core/Database.h"
#include "core/Dbtypes.h"
#include "Outputformat.h"
#include "Ztdb.h"

namespace zt::cli {

// How long the record commands wait, by default, for a record lock that
// another process holds before they give up with -4.
constexpr int32_t DEFAULT_LOCK_WAIT_MS = 3000;

class OpenedDatabase {
 public:
  OpenedDatabase();
  ~OpenedDatabase();
  OpenedDatabase(const OpenedDatabase&) = delete;
  OpenedDatabase& operator=(const OpenedDatabase&) = delete;

  // Loads the catalogue of the database name (a path without extension or
  // APPLICATION:DATABASE) from its format file and opens the database. A
  // read-only open writes and creates nothing. While another process
  // rebuilds the database the open is tried again for up to waitMs. What the
  // open did about an unfinished rebuild it found goes to notes. 0 or the
  // engine's status.
  int32_t Open(const std::string& name, bool readOnly, std::ostream& notes,
               int32_t waitMs = DEFAULT_LOCK_WAIT_MS);
  TztDatabase& db() { return *db_; }
  // FailOpen for the last Open.
  int Fail(Context& ctx, const std::string& name, int32_t status) const;

 private:
  std::unique_ptr<TztDatabase> db_;
};

// A FIELD argument: the name of a field of the catalogue, or, when no field
// has that name, its index in decimal (0 is the first field). On failure
// returns false and says why.
bool ResolveField(const TztDatabase& db, std::string_view arg, int32_t* index, std::string* error);

// A field for messages: `field 2 "NAME"`, or `field 2` when it has no name.
std::string DescribeField(const TztDatabase& db, int32_t index);

// The dump header: "#rec", then every field name in catalogue order (escaped
// as text values are), tab-separated, without a line end.
std::string DumpHeader(const TztDatabase& db);
// The dump line of the current record: its number, then the text form of
// every field's value, tab-separated, without a line end.
std::string DumpLine(const TztDatabase& db);
// DumpLine appended to line, with its line end.
void AppendDumpLine(const TztDatabase& db, std::string* line);
// Whether the deleted bit is set in the status field's current value.
bool CurrentIsDeleted(const TztDatabase& db);

// A walk over records: GetRecord(index, first), then, when `then` is set,
// GetRecord(index, then) to reach the record printed first, then
// GetRecord(index, next) until -14, each with flags.
struct Walk {
  int32_t index = KEY_INDEX_RECORD_ORDER;
  int32_t first = KEY_FIRST;
  int32_t then = 0;
  int32_t next = KEY_NEXT;
  int32_t flags = 0;
  bool showDeleted = false;               // print records whose deleted bit is set
  // Read the records through the database's read-ahead walk (Scan) instead
  // of one GetRecord each: record order or a tree key, first KEY_FIRST or
  // KEY_LAST, next the matching move, no `then`.
  bool readAhead = false;
  int32_t waitMs = DEFAULT_LOCK_WAIT_MS;  // for each record another process locks
  OutputFormat format = OutputFormat::kTsv;
};

// Prints the dump header and the dump line of every record the walk reaches,
// in large writes.
// 0 at the end of the walk (also when it finds nothing), else the status
// that stopped it.
int32_t PrintWalk(Context& ctx, TztDatabase* db, const Walk& walk);

// Runs op until it gives anything but -4 (a record locked by another
// process) or waitMs milliseconds have passed; returns op's last result.
int32_t RetryWhileLocked(int32_t waitMs, const std::function<int32_t()>& op);

// "CODE MESSAGE" of a status.
std::string StatusText(int32_t status);
// "; FILE is full: ..." when status is an add or update that db refused
// because one of its files would pass the largest length; else empty.
std::string FullFileNote(const TztDatabase& db, int32_t status);
// Prints "ztdb: CODE MESSAGE: detail" to err and fails the command.
int FailWith(Context& ctx, int32_t status, const std::string& detail);

// What and where of an open, create or catalogue read of the database name
// that failed with status: "FILE: REASON (CODE MESSAGE)", the file and the
// reason from db (FailedFile, FailedReason), else name and what the status
// says; without the "ztdb: " in front.
std::string OpenFailureText(const std::string& name, const TztDatabase& db, int32_t status);
// Prints "ztdb: " and OpenFailureText to err and fails the command.
int FailOpen(Context& ctx, const std::string& name, const TztDatabase& db, int32_t status);

// Checks a whole number of unit, 0 to 2^31-1, with a short message.
CLI::Validator WholeNumber(const std::string& unit);
// Adds the --format option of dump and find: tsv, csv or json.
void AddFormatOption(CLI::App* cmd, OutputFormat* format);
// Adds the --wait option of the commands that meet record locks.
void AddWaitOption(CLI::App* cmd, int32_t* waitMs);

}  // namespace zt::cli
