// ztdb add DB: adds the records given on standard input, one per line.
#include <algorithm>
#include <cstring>
#include <istream>
#include <memory>
#include <vector>

#include "Database.h"
#include "Dbsession.h"
#include "Deleterecord.h"
#include "Lineio.h"
#include "Textform.h"
#include "Ztdb.h"
#include "keys/Dbhash.h"
#include "keys/Dbtree.h"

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
    "On failure prints the status code and its message (or what is wrong with\n"
    "the line) to stderr, exit 1.";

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

// The keys' own checks, made before AddRecord so that a refused line takes
// no record slot.
int32_t CheckKeys(TztDatabase* db) {
  int32_t status = TreeCheckRecord(db);
  if (status == DB_OK) status = HashCheckRecord(db);
  return status;
}

// Adds one record of values; its number is then db->CurrentRecord.
int32_t AddValues(TztDatabase* db, const Values& values, std::string* note) {
  StoreValues(db, values);
  int32_t status = CheckKeys(db);
  if (status != DB_OK) return status;
  StoreValues(db, values);  // the checks search with the values' buffers
  status = db->AddRecord();
  if (status == DB_NULL_KEY || status == DB_DUPLICATE_KEY) {
    // Another process filed the value since the check: AddRecord has taken
    // a slot it did not fill, which must not stay behind as a record.
    const int32_t slot = db->CurrentRecord;
    const int32_t released = ReleaseUnusedSlot(db, slot, DEFAULT_LOCK_WAIT_MS);
    if (released != DB_OK)
      *note = "; record " + std::to_string(slot) + " is left blank: " + StatusText(released);
  }
  return status;
}

int RunAdd(Context& ctx, const std::string& name) {
  DbSession session;
  int32_t status = session.Open(name, false);
  if (status != DB_OK) return ctx.Fail(status);
  TztDatabase& db = session.db();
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
  auto name = std::make_shared<std::string>();
  cmd->add_option("DB", *name, "database path without extension, or APPLICATION:DATABASE")
      ->required();
  cmd->callback([&ctx, name] { RunAdd(ctx, *name); });
}

}  // namespace zt::cli
