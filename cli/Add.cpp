// ztdb add DB: adds the records given on standard input, one per line.
#include <algorithm>
#include <cstring>
#include <istream>
#include <memory>
#include <vector>

#include "core/Database.h"
#include "core/Dbdataio.h"
#include "Listaccess.h"
#include "Logoption.h"
#include "Openeddatabase.h"
#include "Recordtext.h"
#include "Lineio.h"
#include "Textform.h"
#include "Ztdb.h"

namespace zt::cli {

namespace {

// Adds records from standard input to an opened database, one text line per record. RunAdd opens a
// plain database itself and hands a list database's parent form to RunAddEntries; both end in
// AddLines, which parses a line with ParseLine, stores it with AddValues and prints the new number
// before reading the next. The open database is the shared state: its bound fields carry the
// values and its CurrentRecord the result. The log must be attached, and a parent read, before the
// first line is added. Failures travel through ctx, whose exit_code the functions return.
constexpr const char* kAddHelp =
    "Reads records from standard input, one per line: the fields' values in\n"
    "catalogue order, separated by tabs, in the text forms `ztdb dump` prints\n"
    "(text escapes \\t \\n \\r \\\\). The status field, last, may be left out;\n"
    "its deleted bit is always cleared and a serial number (type 12) is given\n"
    "anew. Input that starts with the header line of `ztdb dump` of this\n"
    "catalogue is read as a dump: the leading record-number column is\n"
    "skipped, so `ztdb dump A | ztdb add B` copies A's records into B.\n"
    "Prints the record number of each record added, one per line; deleted\n"
    "slots are reused first.\n"
    "Stops at the first line that cannot be added: a wrong number of values,\n"
    "a value that does not read for its type, or a key that refuses it\n"
    "(-33 null value of a not-null key, -34 value taken under a unique key,\n"
    "-3 with \"FILE is full\" when the record file or a key file would pass\n"
    "the 4 GiB a data file holds).\n"
    "It names the line; nothing of that line is written, and the lines before\n"
    "it stay added.\n"
    "With --log FILE every record added is also appended to the change log\n"
    "FILE (created when missing, shared safely with other writers): a block\n"
    "of CR LF lines, \":\" and the database name, then \"?\" + type + name +\n"
    "\"=\" + value for the --log-key field (by default the first tree or hash\n"
    "key, else field 0), then \"#\" lines for the other named fields. A record\n"
    "whose log entry cannot be written (-3, or -41 for a value whose text is\n"
    "too long) stays added; the command stops there and says so. -42 when the\n"
    "database name is longer than 30 characters.\n"
    "On failure prints the status code and its message (or what is wrong with\n"
    "the line) to stderr, exit 1.\n"
    "A list database's records are entries of the lists of a parent: give\n"
    "--parent PARENT --list FIELD --record N to link each record added into\n"
    "the list of PARENT's record N (FIELD: PARENT's list field, which names\n"
    "DB), at the end, the front or in the order the list field defines. The\n"
    "lines then leave out the link (field 0); a dump's link column is\n"
    "passed over.";

// CLI11 fills this while parsing, so it is complete only when the subcommand's callback runs. An
// empty list.parent means a plain database.
struct AddArgs {
  std::string name;
  LogArgs log;
  ListArgs list;  // a list database: the parent record the entries go under
};

// With numbered true the line is read as a dump's, with a leading record number. On false, error
// holds the text that AddLines puts after the line number.
bool ParseLine(const TztDatabase& db, std::string_view line, bool numbered, Values* values,
               std::string* error) {
  return ParseRecordColumns(db, SplitTabs(line), numbered, values, error);
}

// Adds one record of values; its number is then db->CurrentRecord.
int32_t AddValues(TztDatabase* db, const Values& values, std::string* note) {
  // A refused add takes no slot: the engine checks the keys first. Another
  // writer or a rebuild holding the database is waited out for a while.
  int32_t status = RetryWhileLocked(DEFAULT_LOCK_WAIT_MS, [&] {
    // Stored inside the retried step, so each attempt starts from the parsed values whatever an
    // earlier attempt left in the bound fields.
    StoreValues(db, values);
    return db->AddRecord();
  });
  // The order of these tests matters. A full file is told apart before the general write error,
  // because there nothing was written, while a plain write error with a log attached leaves open
  // whether the record went in.
  if (db->LogFile && status == DB_TEXT_TOO_LONG) {
    *note = "; record " + std::to_string(db->CurrentRecord) +
            " was added without its change-log entry";
  } else if (!FullFileNote(*db, status).empty()) {
    *note = FullFileNote(*db, status) + "; nothing of this record was written";
  } else if (db->LogFile && status == DB_WRITE_ERROR) {
    *note = "; record " + std::to_string(db->CurrentRecord) +
            " may have been added without its change-log entry";
  }
  return status;
}

// Reads the lines of ctx.in and adds each to db.
int AddLines(Context& ctx, TztDatabase& db) {
  // Empty input never enters the loop, so it adds nothing and keeps the exit code as it was.
  int32_t status = DB_OK;
  const std::string header = DumpHeader(db);
  bool numbered = false;
  std::string text;
  for (int64_t number = 1; std::getline(ctx.in, text); ++number) {
    const std::string_view line = TrimLineEnd(text);
    if (number == 1 && line == header) {
      numbered = true;
      continue;
    }
    const std::string where = "line " + std::to_string(number) + ": ";
    Values values;
    std::string why, note;
    // Blank lines are not skipped but parsed like any other. Values is new for each line, so
    // nothing carries over from the record before.
    if (!ParseLine(db, line, numbered, &values, &why)) return ctx.Fail(where + why);
    status = AddValues(&db, values, &note);
    if (status != DB_OK) return ctx.Fail(where + StatusText(status) + note);
    // Printed only after the add succeeded, so when a later line fails the output still lists the
    // records added before it.
    ctx.out << db.CurrentRecord << "\n";
  }
  return ctx.exit_code;
}

// Entries of a list database, linked into the list of one parent record.
int RunAddEntries(Context& ctx, const AddArgs& args) {
  ListSession lists;
  if (!lists.Open(ctx, args.list, args.name, false, 0, DEFAULT_LOCK_WAIT_MS)) {
    return ctx.exit_code;
  }
  // Keeps just the two end flags, of which exactly one must be set. Options 0x05 (end, reuse) give
  // 0x01 and pass; 0x03 gives both and 0x04 gives neither, so both are refused before any input is
  // read.
  const uint32_t ends = lists.child().ListOptions & (LIST_ADD_AT_END | LIST_ADD_AT_FRONT);
  if (ends != LIST_ADD_AT_END && ends != LIST_ADD_AT_FRONT) {
    // The engine would refuse every line the same way.
    return FailWith(ctx, DB_NO_RESULT,
                    "the list field's options name no one end (0x01 end, 0x02 front), so "
                    "no entry can be linked; give them when the parent is created");
  }
  // The parent record is read first, since the entries are linked into its list; if that fails,
  // the log is not attached.
  if (!lists.ReadParent(ctx, args.list, DEFAULT_LOCK_WAIT_MS) ||
      !AttachLog(ctx, &lists.child(), args.log)) {
    return ctx.exit_code;
  }
  return AddLines(ctx, lists.child());
}

int RunAdd(Context& ctx, const AddArgs& args) {
  if (!args.list.parent.empty()) return RunAddEntries(ctx, args);
  OpenedDatabase session;
  int32_t status = session.Open(args.name, false, ctx.err);
  if (status != DB_OK) return session.Fail(ctx, args.name, status);
  TztDatabase& db = session.db();
  // Checked before the log is attached and before input is read, so a list database named without
  // its parent stops here with a hint.
  if (db.IsListDatabase()) {
    return FailNeedsParent(ctx, args.name,
                           "give the parent record: --parent PARENT --list FIELD --record N");
  }
  if (!AttachLog(ctx, &db, args.log)) return ctx.exit_code;
  return AddLines(ctx, db);
}

}  // namespace

void InstallAdd(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("add", "Add records read from standard input");
  cmd->footer(kAddHelp);
  // Shared with the callback, which runs after this function has returned; the options write into
  // the same object. ctx is held by reference and must outlive the parse.
  auto args = std::make_shared<AddArgs>();
  cmd->add_option("DB", args->name, "database path without extension, or APPLICATION:DATABASE")
      ->required();
  auto* log = AddLogOptions(cmd, &args->log);
  AddListOptions(cmd, &args->list, true);
  cmd->callback([&ctx, args, log] {
    // Whether the log option was given is known only after parsing, so it is noted here, ahead of
    // RunAdd.
    NoteLogGiven(log, &args->log);
    RunAdd(ctx, *args);
  });
}

}  // namespace zt::cli
