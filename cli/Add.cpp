// ztdb add DB: adds the records given on standard input, one per line.
#include <algorithm>
#include <cstring>
#include <istream>
#include <memory>
#include <vector>

#include "core/Database.h"
#include "core/Dbdataio.h"
#include "Openeddatabase.h"
#include "Lineio.h"
#include "Textform.h"
#include "Ztdb.h"

namespace zt::cli {

namespace {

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
    "(-33 null value of a not-null key, -34 value taken under a unique key).\n"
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
    "the line) to stderr, exit 1.";

struct AddArgs {
  std::string name;
  std::string log;     // change log; empty = none
  std::string logKey;  // field of the log's key lines; empty = the default
};

// One line's values, read completely before any of them is stored.
using Values = std::vector<std::vector<uint8_t>>;

bool ParseColumns(const TztDatabase& db, const std::vector<std::string_view>& columns,
                  Values* values, std::string* error) {
  const size_t n = static_cast<size_t>(db.FieldCount);
  if (columns.size() != n && columns.size() != n - 1) {
    *error = "expected " + std::to_string(n) + " values (or " + std::to_string(n - 1) +
             " without the status field), got " + std::to_string(columns.size());
    return false;
  }
  values->assign(n, {});
  for (size_t i = 0; i < n; ++i) {
    const TztDatabaseField& f = *db.Fields[i];
    (*values)[i].assign(
        static_cast<size_t>(std::max<int64_t>(f.KeySize, ValueSize(f.Type, f.Count))), 0);
    if (i == columns.size()) continue;  // the status field left out
    std::string why;
    if (!ParseValue(columns[i], f.Type, f.Count, (*values)[i].data(), &why)) {
      *error = DescribeField(db, static_cast<int32_t>(i)) + ": " + why;
      return false;
    }
  }
  return true;
}

bool ParseLine(const TztDatabase& db, std::string_view line, bool numbered, Values* values,
               std::string* error) {
  std::vector<std::string_view> columns = SplitTabs(line);
  if (numbered) {
    int32_t record = 0;
    if (!ParseRecordNumber(columns.front(), &record, error)) return false;
    columns.erase(columns.begin());
  }
  return ParseColumns(db, columns, values, error);
}

// Starts a new record holding values.
void StoreValues(TztDatabase* db, const Values& values) {
  db->ClearRecord();
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    TztDatabaseField* f = db->Fields[i].get();
    std::memcpy(f->Value, values[i].data(), static_cast<size_t>(f->KeySize));
  }
}

// Adds one record of values; its number is then db->CurrentRecord. The keys
// are asked first so that a refused line takes no record slot.
int32_t AddValues(TztDatabase* db, const Values& values, std::string* note) {
  StoreValues(db, values);
  int32_t status = db->CheckRecordKeys();
  if (status != DB_OK) return status;
  StoreValues(db, values);  // the checks search with the values' buffers
  status = db->AddRecord();
  if (db->LogFile && status == DB_TEXT_TOO_LONG) {
    *note = "; record " + std::to_string(db->CurrentRecord) +
            " was added without its change-log entry";
  } else if (db->LogFile && status == DB_WRITE_ERROR) {
    *note = "; record " + std::to_string(db->CurrentRecord) +
            " may have been added without its change-log entry";
  }
  if (status == DB_NULL_KEY || status == DB_DUPLICATE_KEY) {
    // Another process filed the value since the check: AddRecord has taken
    // a slot it did not fill, which must not stay behind as a record.
    const int32_t slot = db->CurrentRecord;
    const int32_t released =
        RetryWhileLocked(DEFAULT_LOCK_WAIT_MS, [db, slot] { return db->ReleaseSlot(slot); });
    if (released != DB_OK)
      *note = "; record " + std::to_string(slot) + " is left blank: " + StatusText(released);
  }
  return status;
}

// The field of the log's key lines: the one named, else the first tree or
// hash key, else field 0.
bool LogKeyField(const TztDatabase& db, const std::string& arg, int32_t* index,
                 std::string* error) {
  if (!arg.empty()) return ResolveField(db, arg, index, error);
  *index = 0;
  for (int32_t i = 0; i < db.FieldCount; ++i) {
    const uint32_t kind = KeyKind(db.Fields[i]->Kind);
    if (kind == KIND_TREE || kind == KIND_HASH) {
      *index = i;
      break;
    }
  }
  return true;
}

// Attaches the change log of args, when one is asked for. false when the
// command has failed.
bool AttachLog(Context& ctx, TztDatabase* db, const AddArgs& args) {
  if (args.log.empty()) return true;
  int32_t key = 0;
  std::string why;
  if (!LogKeyField(*db, args.logKey, &key, &why)) {
    ctx.Fail("--log-key: " + why);
    return false;
  }
  // Refused before any record is added rather than after the first.
  const std::string logName = LogDatabaseName(db->Path);
  if (logName.size() > LOG_MAX_NAME_LENGTH) {
    FailWith(ctx, DB_INVALID_NAME, "\"" + logName + "\" is too long a name for the change log");
    return false;
  }
  const int32_t status = db->SetChangeLog(args.log, key, 1);
  if (status != DB_OK) {
    FailWith(ctx, status, "change log " + args.log);
    return false;
  }
  return true;
}

int RunAdd(Context& ctx, const AddArgs& args) {
  OpenedDatabase session;
  int32_t status = session.Open(args.name, false, ctx.err);
  if (status != DB_OK) return ctx.Fail(status);
  TztDatabase& db = session.db();
  if (!AttachLog(ctx, &db, args)) return ctx.exit_code;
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
    if (!ParseLine(db, line, numbered, &values, &why)) return ctx.Fail(where + why);
    status = AddValues(&db, values, &note);
    if (status != DB_OK) return ctx.Fail(where + StatusText(status) + note);
    ctx.out << db.CurrentRecord << "\n";
  }
  return ctx.exit_code;
}

}  // namespace

void InstallAdd(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("add", "Add records read from standard input");
  cmd->footer(kAddHelp);
  auto args = std::make_shared<AddArgs>();
  cmd->add_option("DB", args->name, "database path without extension, or APPLICATION:DATABASE")
      ->required();
  auto* log = cmd->add_option("--log", args->log, "append every record added to this change log");
  cmd->add_option("--log-key", args->logKey,
                  "field (name or index) of the log's key lines; default the first key field, "
                  "else 0")
      ->needs(log);
  cmd->callback([&ctx, args] { RunAdd(ctx, *args); });
}

}  // namespace zt::cli
