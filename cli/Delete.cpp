// ztdb delete DB RECNO: deletes one record so that its slot is reused.
#include <memory>

#include "core/Database.h"
#include "Listaccess.h"
#include "Openeddatabase.h"
#include "Lineio.h"
#include "Ztdb.h"

namespace zt::cli {

namespace {

constexpr const char* kDeleteHelp =
    "Deletes record RECNO (as `ztdb dump` numbers them): marks it deleted,\n"
    "removes its entries from every tree and hash key, and puts its number on\n"
    "the delete list, so that the next `ztdb add` reuses the slot.\n"
    "Fails with -11 for a record that does not exist, -7 for one already\n"
    "deleted, -4 when another process keeps the record locked for longer than\n"
    "--wait. When a key entry cannot be removed the\n"
    "record is deleted all the same and its slot is not reused; searches pass\n"
    "the entry over, and a rebuild of that key drops it.\n"
    "A list database's entry is deleted with --parent PARENT --list FIELD\n"
    "(FIELD: PARENT's list field, which names DB): it is taken out of the\n"
    "list it belongs to and put on the list file's free chain.\n"
    "On failure prints the status code and its message to stderr, exit 1.";

struct DeleteArgs {
  std::string name;
  std::string record;
  int32_t waitMs = DEFAULT_LOCK_WAIT_MS;
  ListArgs list;  // a list database: its parent and the parent's list field
};

int DeleteAt(Context& ctx, TztDatabase& db, int32_t record, int32_t waitMs) {
  // The engine tries the record lock once; the wait is the command's.
  const int32_t status = RetryWhileLocked(waitMs, [&] {
    db.SetCurrentRecord(record);
    return db.DeleteRecord();
  });
  if (status != DB_OK) return FailWith(ctx, status, "record " + std::to_string(record));
  return ctx.exit_code;
}

int RunDelete(Context& ctx, const DeleteArgs& args) {
  int32_t record = 0;
  std::string error;
  if (!ParseRecordNumber(args.record, &record, &error)) return ctx.Usage(error);
  return WithRecordDatabase(ctx, args.name, args.list, args.waitMs, [&](TztDatabase& db) {
    if (db.Parent != nullptr) {
      // Read first, so that the parent stands on the record the entry is in.
      const int32_t read = ReadRecordAt(db, record, args.waitMs);
      if (read != DB_OK) return FailWith(ctx, read, "record " + std::to_string(record));
    }
    return DeleteAt(ctx, db, record, args.waitMs);
  });
}

}  // namespace

void InstallDelete(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("delete", "Delete a record, freeing its slot for reuse");
  cmd->footer(kDeleteHelp);
  auto args = std::make_shared<DeleteArgs>();
  cmd->add_option("DB", args->name, "database path without extension, or APPLICATION:DATABASE")
      ->required();
  cmd->add_option("RECNO", args->record, "the record number")->required();
  AddWaitOption(cmd, &args->waitMs);
  AddListOptions(cmd, &args->list, false);
  cmd->callback([&ctx, args] { RunDelete(ctx, *args); });
}

}  // namespace zt::cli
