// ztdb count DB: the number of record slots and of live records.
#include <memory>

#include "core/Database.h"
#include "Openeddatabase.h"
#include "Ztdb.h"

namespace zt::cli {

namespace {

// Opens a database read-only, takes the slot count from the engine and counts live records with a
// scan, then compares that scan with the engine's own live figure. Both counts must succeed before
// anything is printed, so a failure leaves standard output empty. A mismatch only adds a note on
// stderr and does not change the exit code.
constexpr const char* kCountHelp =
    "Prints two lines, tab-separated: \"slots\" and the number of record slots\n"
    "(live and deleted), and \"live\" and the number of live records, read from\n"
    "the record file. Slots that are neither live nor in the delete list (a\n"
    "writer still at work on them, or one that was stopped) get a note on stderr;\n"
    "once no writer is at work, rebuilding the delete list reclaims them. Opens\n"
    "the database read-only.\n"
    "On failure prints the status code and its message to stderr, exit 1.";

int RunCount(Context& ctx, const std::string& name) {
  OpenedDatabase session;
  const int32_t opened = session.Open(name, true, ctx.err);
  if (opened != DB_OK) return session.Fail(ctx, name, opened);
  TztDatabase& db = session.db();
  const int32_t slots = db.RecordCount();
  // A negative count is the engine's failure signal, not a number of slots.
  if (slots < 0) return ctx.Fail(DB_LSEEK_ERROR);
  uint32_t live = 0;
  const int32_t scanned = db.ScanLiveCount(&live);
  if (scanned != DB_OK) return ctx.Fail(scanned);
  ctx.out << "slots\t" << slots << "\nlive\t" << live << "\n";
  // The delete list's length says how many slots should be free.
  // (A remote database's live count is the server's figure already.)
  const int64_t unlisted = db.IsRemote() ? 0 : int64_t{db.LiveRecordCount()} - live;
  // If LiveRecordCount gives 98 and the scan found 95, the note reports 3 slots. The subtraction
  // is done in signed 64 bits, so a scan that finds more gives a negative number and no note
  // instead of wrapping round.
  if (unlisted > 0) {
    ctx.err << "ztdb: note: " << unlisted
            << " record slots are neither live nor in the delete list (a writer "
               "at work, or one that was stopped); ztdb rebuild --delete-list "
               "reclaims them\n";
  }
  return ctx.exit_code;
}

}  // namespace

void InstallCount(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("count", "Print the number of record slots and live records");
  cmd->footer(kCountHelp);
  // The callback keeps its own share of the name, because it runs after this function has
  // returned.
  auto name = std::make_shared<std::string>();
  cmd->add_option("DB", *name, "database path without extension, or APPLICATION:DATABASE")
      ->required();
  cmd->callback([&ctx, name] { RunCount(ctx, *name); });
}

}  // namespace zt::cli
