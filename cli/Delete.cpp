// ztdb delete DB RECNO: deletes one record so that its slot is reused.
#include <memory>

#include "core/Database.h"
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
    "--wait, -50 for a list database. When a key entry cannot be removed the\n"
    "record is left undeleted (rebuild that key, then try again).\n"
    "On failure prints the status code and its message to stderr, exit 1.";

struct DeleteArgs {
  std::string name;
  std::string record;
  int32_t waitMs = DEFAULT_LOCK_WAIT_MS;
};

int RunDelete(Context& ctx, const DeleteArgs& args) {
  int32_t record = 0;
  std::string error;
  if (!ParseRecordNumber(args.record, &record, &error)) return ctx.Fail(error);
  OpenedDatabase session;
  const int32_t opened = session.Open(args.name, false, ctx.err, args.waitMs);
  if (opened != DB_OK) return ctx.Fail(opened);
  TztDatabase& db = session.db();
  // The engine tries the record lock once; the wait is the command's.
  const int32_t status = RetryWhileLocked(args.waitMs, [&] {
    db.SetCurrentRecord(record);
    return db.DeleteRecord();
  });
  if (status != DB_OK) return FailWith(ctx, status, "record " + std::to_string(record));
  return ctx.exit_code;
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
  cmd->callback([&ctx, args] { RunDelete(ctx, *args); });
}

}  // namespace zt::cli
