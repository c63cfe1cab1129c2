// ztdb update DB RECNO NAME=VALUE...: changes fields of one record.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/Database.h"
#include "Lineio.h"
#include "Listaccess.h"
#include "Logoption.h"
#include "Openeddatabase.h"
#include "Textform.h"
#include "Ztdb.h"

namespace zt::cli {

namespace {

// Parses the FIELD=VALUE assignments against the open database's fields, then applies them to one
// record by reading it, overwriting the assigned field buffers and calling UpdateRecord. RunUpdate
// rejects a bad record number before WithRecordDatabase is called, and UpdateAt parses all
// assignments and attaches the log before its retry loop starts. Only the read, copy and update
// are repeated, so every try works on the record as it then stands.
constexpr const char* kUpdateHelp =
    "Each ASSIGNMENT is FIELD=VALUE: a field (name or index) and its new value\n"
    "in the text form `ztdb dump` prints. The other fields keep their values.\n"
    "Every key follows the change; a value that another record holds under a\n"
    "unique key is refused with -34, an empty value of a not-null key with\n"
    "-33, a change that would take a key file past the 4 GiB a data file\n"
    "holds with -3 and \"FILE is full\", and then nothing is written. The\n"
    "status field, a list field and a\n"
    "list link are kept by the engine and cannot be assigned.\n"
    "A list database's entry is updated with --parent PARENT --list FIELD\n"
    "(FIELD: PARENT's list field, which names DB), so that an entry whose\n"
    "order value changes moves to its place in its list.\n"
    "With --log FILE the change is also appended to the change log FILE (as\n"
    "for `ztdb add`): the key line and the fields that changed.\n"
    "Fails with -11 for a record that does not exist, -7 for a deleted one,\n"
    "-4 when another process keeps it locked for longer than --wait.\n"
    "On failure prints the status code and its message to stderr, exit 1.";

struct UpdateArgs {
  std::string name;
  std::string record;
  std::vector<std::string> assignments;
  LogArgs log;
  ListArgs list;
  int32_t waitMs = DEFAULT_LOCK_WAIT_MS;
};

// A parsed assignment, held apart from the field's own Value buffer because UpdateAt reads the
// record after parsing and copies the value in again on each try.
struct Assignment {
  int32_t field = 0;
  std::vector<uint8_t> value;  // KeySize bytes at least
};

bool ParseAssignment(const TztDatabase& db, const std::string& text, Assignment* out,
                     std::string* error) {
  // Splits at the first '=', so "NAME=a=b" assigns "a=b" and "NAME=" hands ParseValue an empty
  // text.
  const size_t eq = text.find('=');
  if (eq == std::string::npos) {
    *error = "\"" + text + "\" is not FIELD=VALUE";
    return false;
  }
  if (!ResolveField(db, std::string_view(text).substr(0, eq), &out->field, error)) return false;
  const TztDatabaseField& f = *db.Fields[out->field];
  // The last field is refused by position, whatever its type: with 5 fields, index 4 cannot be
  // assigned.
  if (out->field == db.FieldCount - 1 || f.Type == TYPE_LIST || f.Type == TYPE_LINK ||
      KeyKind(f.Kind) == KIND_LIST) {
    *error = DescribeField(db, out->field) + " is kept by the engine and cannot be assigned";
    return false;
  }
  // Sized for both users of the buffer: ParseValue may write ValueSize bytes and UpdateAt copies
  // KeySize bytes. Since ValueSize is 0 for a count below 1, the maximum is never negative.
  out->value.assign(
      static_cast<size_t>(std::max<int64_t>(f.KeySize, ValueSize(f.Type, f.Count))), 0);
  std::string why;
  if (!ParseValue(std::string_view(text).substr(eq + 1), f.Type, f.Count, out->value.data(),
                  &why)) {
    *error = DescribeField(db, out->field) + ": " + why;
    return false;
  }
  return true;
}

// Every assignment read before the record is touched.
bool ParseAssignments(Context& ctx, const TztDatabase& db, const UpdateArgs& args,
                      std::vector<Assignment>* out) {
  for (const std::string& text : args.assignments) {
    Assignment a;
    std::string error;
    if (!ParseAssignment(db, text, &a, &error)) {
      ctx.Usage(error);
      return false;
    }
    out->push_back(std::move(a));
  }
  return true;
}

// Reads the record, sets the assigned values and updates it; tried again
// while another process holds the record or the writers' lock.
int UpdateAt(Context& ctx, TztDatabase& db, int32_t record, const UpdateArgs& args) {
  std::vector<Assignment> assignments;
  if (!ParseAssignments(ctx, db, args, &assignments)) return ctx.exit_code;
  if (!AttachLog(ctx, &db, args.log)) return ctx.exit_code;
  int32_t status = DB_OK;
  RetryWhileLocked(args.waitMs, [&] {
    // Read again on every try, so that fields without an assignment keep what another process may
    // have written while this one waited.
    status = ReadRecordAt(db, record, 0);
    if (status != DB_OK) return status;
    for (const Assignment& a : assignments) {
      TztDatabaseField* f = db.Fields[a.field].get();
      // Copies run in command-line order, so when a field is assigned twice the later value
      // stands.
      std::memcpy(f->Value, a.value.data(), static_cast<size_t>(f->KeySize));
    }
    return status = db.UpdateRecord();
  });
  if (status != DB_OK) {
    return FailWith(ctx, status, "record " + std::to_string(record) + FullFileNote(db, status));
  }
  return ctx.exit_code;
}

int RunUpdate(Context& ctx, const UpdateArgs& args) {
  int32_t record = 0;
  std::string error;
  if (!ParseRecordNumber(args.record, &record, &error)) return ctx.Usage(error);
  return WithRecordDatabase(ctx, args.name, args.list, args.waitMs,
                            [&](TztDatabase& db) { return UpdateAt(ctx, db, record, args); });
}

}  // namespace

void InstallUpdate(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("update", "Change fields of a record");
  cmd->footer(kUpdateHelp);
  // The callback holds a copy of this pointer, which keeps the option targets alive after
  // InstallUpdate returns; ctx is held by reference and must outlive the parse.
  auto args = std::make_shared<UpdateArgs>();
  cmd->add_option("DB", args->name, "database path without extension, or APPLICATION:DATABASE")
      ->required();
  cmd->add_option("RECNO", args->record, "the record number")->required();
  cmd->add_option("ASSIGNMENT", args->assignments, "FIELD=VALUE, one or more")->required();
  auto* log = AddLogOptions(cmd, &args->log);
  AddListOptions(cmd, &args->list, false);
  AddWaitOption(cmd, &args->waitMs);
  cmd->callback([&ctx, args, log] {
    NoteLogGiven(log, &args->log);
    RunUpdate(ctx, *args);
  });
}

}  // namespace zt::cli
