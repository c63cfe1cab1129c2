// ztdb rebuild DB [--key FIELD]... [--all-keys] [--delete-list]: rebuilds
// key indexes behind a backup of each key file, then the delete list.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>

#include "core/Database.h"
#include "core/Dbpath.h"
#include "core/Dbtypes.h"
#include "database/Dbjournal.h"
#include "rebuild/Rebuild.h"
#include "Interruptwatch.h"
#include "Openeddatabase.h"
#include "Rebuildprogress.h"
#include "Verify.h"
#include "platform/Platform.h"
#include "Ztdb.h"

namespace zt::cli {

namespace {

constexpr const char* kRebuildHelp =
    "Rebuilds the named keys (--key, by field name or catalogue index, as often\n"
    "as needed) or every key (--all-keys), then the delete list (--delete-list;\n"
    "--all-keys implies it). Each key file is rebuilt behind a backup, DB.tmp:\n"
    "a rebuild that is interrupted or fails puts the previous key file back.\n"
    "On a terminal a progress line is kept on stderr, elsewhere one line per\n"
    "stage; at the end \"rebuilt DB\" on stdout. --quiet prints neither, only\n"
    "errors. Ctrl-C stops the running rebuild, waits until the previous key\n"
    "file is back, says so and exits with 130 (143 after SIGTERM, 129 after\n"
    "SIGHUP). While another process rebuilds or writes the database a key\n"
    "waits for it up to --wait milliseconds, then the job ends with \"another\n"
    "process is rebuilding DB\" and exit 1. A key that fails prints the\n"
    "file, the field, the reason and the status code on stderr, ends the job\n"
    "and exits with 1; a key whose stage was stopped says so, the job goes on\n"
    "and exits with 1.\n"
    "--faulty (alone, without --key, --all-keys or --delete-list) first checks\n"
    "the database as ztdb verify does, rebuilds just the keys and the delete list\n"
    "it found faulty (a stale format file is rewritten), then checks again and\n"
    "prints both results; exit 0 when the second check is clean, 1 when faults\n"
    "remain, 2 when a check could not run.\n"
    "--memory SIZE (default 256M; K, M or G, e.g. 64M, 1G) bounds the memory\n"
    "of each key's rebuild: a key that needs more is sorted in runs written to\n"
    "the temporary folder (TMPDIR) and merged, with the same result; the runs\n"
    "are removed when the key is done, also after a failure or Ctrl-C.\n"
    "A database on a dbsrv server (ztdb://HOST:PORT/PATH) is refused with -50\n"
    "before anything changes: rebuild it on the server's machine.";

// The least --memory: a budget smaller than the buffers of one key's
// rebuild would only slow it down.
constexpr uint64_t kLeastMemory = uint64_t{1} << 20;

// What the command line asked for. Within this namespace the name hides the engine's own options
// type, which is therefore written zt::RebuildOptions. memory stays text until RunRebuild parses
// it.
struct RebuildOptions {
  std::string db;
  std::vector<std::string> keys;
  bool allKeys = false;
  bool deleteList = false;
  bool faulty = false;
  std::string memory = "256M";
  int32_t waitMs = DEFAULT_LOCK_WAIT_MS;
  bool quiet = false;
};

// How often a rebuild that found the database busy tries again.
constexpr int32_t kBusyPollMs = 50;

// ---- Choosing the keys ---------------------------------------------------------

bool IsKey(const TztDatabase& db, int32_t i) { return KeyKind(db.Fields[i]->Kind) != KIND_NONE; }

std::string Lowered(std::string s) {
  // tolower is undefined for negative values, which a plain char above 7F may be; hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The catalogue index of FIELD: a decimal index, else a field name (exact,
// then without regard to case); -1 when there is none.
int32_t FindField(const TztDatabase& db, const std::string& field) {
  // An argument of digits alone is taken as an index and is not tried as a name afterwards.
  // ResolveField does it the other way round: there a name wins.
  if (!field.empty() && field.find_first_not_of("0123456789") == std::string::npos) {
    // Nine digits are at most 999999999, which fits an int32_t, so stoi cannot throw for range.
    if (field.size() > 9) return -1;
    const int32_t index = std::stoi(field);
    return index < db.FieldCount ? index : -1;
  }
  // The exact pass comes first, so with fields "Name" and "NAME" the argument NAME finds the
  // second and not merely the first that matches without case.
  for (int32_t i = 0; i < db.FieldCount; ++i) {
    if (db.Fields[i]->Name == field) return i;
  }
  const std::string wanted = Lowered(field);
  for (int32_t i = 0; i < db.FieldCount; ++i) {
    if (!db.Fields[i]->Name.empty() && Lowered(db.Fields[i]->Name) == wanted) return i;
  }
  return -1;
}

// Appends to *keys: in catalogue order for --all-keys, where o.keys is not looked at, else in the
// order given. On false, *keys may already hold the fields before the bad one.
bool ChooseKeys(const TztDatabase& db, const RebuildOptions& o, std::vector<int32_t>* keys,
                std::string* error) {
  if (o.allKeys) {
    for (int32_t i = 0; i < db.FieldCount; ++i) {
      if (IsKey(db, i)) keys->push_back(i);
    }
    return true;
  }
  for (const std::string& field : o.keys) {
    const int32_t i = FindField(db, field);
    if (i < 0) {
      *error = "no field \"" + field + "\" in " + o.db;
      return false;
    }
    if (!IsKey(db, i)) {
      *error = "field \"" + field + "\" is not a key";
      return false;
    }
    // The same field may be given twice, say by name and by index; it is rebuilt once.
    if (std::find(keys->begin(), keys->end(), i) == keys->end()) keys->push_back(i);
  }
  return true;
}

// ---- The job -------------------------------------------------------------------

class RebuildJob {
 public:
  // The hooks set here hold this, so no rebuild may run on db once the job is gone. In RunRebuild
  // db is declared before the job and so outlives it.
  RebuildJob(Context& ctx, TztDatabase* db, std::string name, const zt::RebuildOptions& options,
             int32_t waitMs, bool quiet)
      : ctx_(ctx), db_(db), name_(std::move(name)), options_(options), waitMs_(waitMs),
        quiet_(quiet),
        progress_(quiet ? silent_ : ctx.err, !quiet && StderrIsTerminal(ctx), NowMs) {
    db_->OnRebuildRange = [this](uint32_t v) { progress_.Range(v); };
    db_->OnRebuildPosition = [this](uint32_t v) { progress_.Position(v); };
    db_->OnRebuildStage = [this](std::string s) { progress_.Stage(s); };
    db_->OnRebuildError = [this](std::string s) {
      // Said once, when the wait is over.
      if (s == ERROR_REBUILD_BUSY) {
        // Only noted here, since WhileBusy may try again and succeed; ReportBusy prints the
        // message if it does not.
        busy_ = true;
      } else {
        progress_.Note(s);
      }
    };
  }

  // Rebuilds the keys one after another, then the delete list. A stopped key marks the job as
  // failed but lets it go on; another failure ends it, and the delete list is then not rebuilt.
  // The result is also left in ctx_.exit_code.
  int Run(const std::vector<int32_t>& keys, bool deleteList) {
    InterruptWatch watch(db_);
    // The delete list counts as one part: two keys and the list make 3.
    progress_.Parts(static_cast<uint32_t>(keys.size()) + (deleteList ? 1 : 0));
    bool failed = false;
    for (int32_t k : keys) {
      const int32_t r = WhileBusy(watch, [&] { return RebuildOne(k); });
      // Looked at before the result, so that after Ctrl-C no further key is started, whatever the
      // rebuild returned.
      if (watch.Interrupted()) return ctx_.exit_code = watch.ExitCode();
      if (r == DB_ABORTED) {
        failed = true;  // the tool goes on with the next key
      } else if (r != DB_OK) {
        ReportFailure(k, r);
        return Complete(true);
      }
    }
    if (deleteList) {
      WhileBusy(watch, [&] {
        progress_.Begin(name_, "");
        progress_.Records(RecordSlots());
        RebuildDeleteList(db_, name_, options_);
        progress_.End();
        // WhileBusy tries again only on DB_CANT_OPEN together with busy_, so a busy delete list is
        // turned into that status.
        return busy_ ? DB_CANT_OPEN : DB_OK;
      });
      if (watch.Interrupted()) return ctx_.exit_code = watch.ExitCode();
      // busy_ still speaks of the last try, so when it is set here the wait has run out.
      if (busy_) {
        ReportBusy();
        return Complete(true);
      }
    }
    return Complete(failed);
  }

 private:
  // Runs step again while another process rebuilds or writes the database,
  // for up to the --wait milliseconds; busy_ tells whether it still did.
  int32_t WhileBusy(const InterruptWatch& watch, const std::function<int32_t()>& step) {
    // The deadline is set anew for each step, so each key and the delete list may wait the full
    // time.
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(waitMs_);
    for (;;) {
      // Cleared before each try; otherwise a busy first try would still count after a later one
      // had got through.
      busy_ = false;
      const int32_t r = step();
      // Tested after the step, so it runs at least once. With --wait 120 and quick refusals the
      // tries come at about 0, 50, 100 and 150 ms.
      if (!busy_ || r != DB_CANT_OPEN || watch.Interrupted() || NowMs() >= deadline) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(kBusyPollMs));
    }
  }

  void ReportBusy() {
    ctx_.err << "ztdb: another process is rebuilding " << name_
             << " (or writing it); try again when it is done, or give a longer --wait\n";
  }

  // Records of the record file, for the pace shown on the progress line.
  uint64_t RecordSlots() const {
    platform::FileInfo info;
    // The type of the first field decides which extension the record file has.
    const char* extension = db_->Fields[0]->Type == TYPE_LINK ? ".ztl" : ".ztr";
    // A RecordSize of 0 or less must not reach the division below; then, or when the file's size
    // cannot be read, the answer is 0.
    if (db_->RecordSize <= 0 ||
        platform::CurrentEnv()->GetFileInfo(ResolvePath(name_) + extension, &info) !=
            platform::Error::kNone) {
      return 0;
    }
    // Worked out from the file's length without reading it: 1050 bytes at 100 a record give 10, as
    // the division drops the rest.
    return info.size / static_cast<uint64_t>(db_->RecordSize);
  }

  int32_t RebuildOne(int32_t k) {
    const TztDatabaseField& field = *db_->Fields[k];
    int32_t options = 0, order = 0;
    // Only a list key has options and an order to carry over into the rebuilt index; other kinds
    // pass 0 for both.
    if (field.Kind == KIND_LIST) db_->GetListInfo(k, nullptr, &options, &order);
    progress_.Begin(name_, field.Name);
    progress_.Records(RecordSlots());
    const int32_t r = RebuildKey(db_, name_, k, options, order, options_);
    progress_.End();
    // Progress and notes share ctx_.err, so messages are written after End and not between two
    // updates.
    if (!db_->RecoveryNote.empty()) ctx_.err << "ztdb: " << db_->RecoveryNote << "\n";
    // Told here because Run goes on after a stopped key and does not call ReportFailure for it.
    if (r == DB_ABORTED) {
      ctx_.err << "ztdb: " << name_ << ": the rebuild of key " << DescribeField(*db_, k)
               << " was stopped; its previous key file is back\n";
    }
    return r;
  }

  void ReportFailure(int32_t k, int32_t r) {
    // A busy database is no fault of the key, so this comes first and leaves out file, field and
    // status.
    if (busy_) {
      ReportBusy();
      return;
    }
    std::string where = db_->FailedFile.empty() ? name_ : db_->FailedFile;
    std::string reason = db_->FailedReason;
    // For these two statuses the fixed wording replaces whatever reason the engine gave.
    if (r == DB_RECORD_LOCKED || r == DB_ACCESS_DENIED) reason = "in use by another process";
    ctx_.err << "ztdb: " << where << ": cannot rebuild key " << DescribeField(*db_, k) << ": "
             << (reason.empty() ? StatusText(r) : reason + " (" + StatusText(r) + ")") << "\n";
    // A journal left behind means the previous key file could not be put
    // back; the next open of the database does it.
    const std::string path = ResolvePath(name_);
    // Opened only to learn whether the journal exists; nothing is read from it.
    if (std::FILE* f = std::fopen((path + REBUILD_JOURNAL_EXTENSION).c_str(), "rb")) {
      std::fclose(f);
      ctx_.err << "ztdb: the previous key file is kept in " << path << REBUILD_BACKUP_EXTENSION
               << "; the next open of the database puts it back\n";
    }
  }

  int Complete(bool failed) {
    // "rebuilt" appears only when no key failed or was stopped; an interrupted Run returns without
    // coming here.
    if (!failed && !quiet_) ctx_.out << "rebuilt " << name_ << "\n" << std::flush;
    return ctx_.exit_code = failed ? 1 : 0;
  }

  Context& ctx_;
  TztDatabase* db_;
  std::string name_;
  zt::RebuildOptions options_;
  int32_t waitMs_;
  bool quiet_;
  // A stream without a buffer is in a failed state and drops what is written. It must stay
  // declared before progress_, since members are built in that order and progress_ is built with
  // it.
  std::ostream silent_{nullptr};  // --quiet: the progress goes nowhere
  RebuildProgress progress_;
  bool busy_ = false;  // another process was rebuilding or writing
};

// Checks the request from the cheapest test on, then runs the job. Only the catalogue is loaded
// here; db->Open is not called, and the rebuild functions get the name along with the object.
int RunRebuild(Context& ctx, const RebuildOptions& o) {
  // Key files are moved aside while nobody holds them, which a client cannot
  // do to files a server holds open; refused before anything is touched.
  if (IsRemoteAddress(ResolvePath(o.db))) {
    return FailWith(ctx, DB_NOT_SUPPORTED,
                    o.db + " is on a dbsrv server; rebuild it on the server's machine");
  }
  zt::RebuildOptions options;
  // The budget is compared in bytes: exactly 1048576 still passes.
  if (!ParseMemorySize(o.memory, &options.memoryBudget) || options.memoryBudget < kLeastMemory) {
    return ctx.Usage("rebuild: --memory " + o.memory +
                     ": give a size of 1M or more, such as 64M or 1G");
  }
  auto db = std::make_unique<TztDatabase>();
  const int32_t status = db->OpenCatalogue(o.db);
  if (status != DB_OK) return FailOpen(ctx, o.db, *db, status);
  std::vector<int32_t> keys;
  std::string error;
  if (!ChooseKeys(*db, o, &keys, &error)) return ctx.Fail("rebuild: " + error);
  bool deleteList = o.deleteList || o.allKeys;
  if (o.faulty) {
    // --all-keys sets deleteList too, so it is refused here even when the database has no key
    // fields.
    if (!keys.empty() || deleteList) {
      return ctx.Usage("rebuild: --faulty chooses the keys itself: give it alone");
    }
    FaultyParts parts;
    if (!FindFaultyParts(ctx, o.db, options.memoryBudget, &parts)) return ctx.exit_code;
    // With nothing to rebuild the second check still runs, and its result becomes the command's.
    if (parts.keys.empty() && !parts.deleteList) {
      return CheckAfterRebuild(ctx, o.db, options.memoryBudget);
    }
    RebuildJob job(ctx, db.get(), o.db, options, o.waitMs, o.quiet);
    // After a failed or interrupted job the second check is skipped, which keeps the job's exit
    // code, such as 130 after Ctrl-C.
    if (job.Run(parts.keys, parts.deleteList) != 0) return ctx.exit_code;
    return CheckAfterRebuild(ctx, o.db, options.memoryBudget);
  }
  if (keys.empty() && !deleteList) {
    return ctx.Usage("rebuild: nothing to do: give --key FIELD, --all-keys or --delete-list");
  }
  RebuildJob job(ctx, db.get(), o.db, options, o.waitMs, o.quiet);
  return job.Run(keys, deleteList);
}

}  // namespace

void InstallRebuild(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("rebuild", "Rebuild key indexes and the delete list");
  cmd->footer(kRebuildHelp);
  auto o = std::make_shared<RebuildOptions>();
  cmd->add_option("DB", o->db, "database path without extension, or APPLICATION:DATABASE")
      ->required();
  // A vector option would otherwise take several values in a row, and in "--key NAME BASE" it
  // would swallow BASE, the DB argument.
  cmd->add_option("--key", o->keys, "a key field to rebuild: its name or catalogue index")
      ->allow_extra_args(false);
  cmd->add_flag("--all-keys", o->allKeys, "rebuild every key, then the delete list");
  cmd->add_flag("--delete-list", o->deleteList, "rebuild the delete list");
  cmd->add_option("--memory", o->memory,
                  "memory for each key's rebuild (K, M or G; beyond it, runs in the temporary "
                  "folder)")
      ->capture_default_str();
  cmd->add_option("--wait", o->waitMs,
                  "milliseconds to wait for another process that rebuilds or writes the database")
      ->default_val(DEFAULT_LOCK_WAIT_MS)
      ->check(CLI::NonNegativeNumber);
  cmd->add_flag("--quiet", o->quiet, "print nothing but errors");
  cmd->add_flag("--faulty", o->faulty,
                "check first, rebuild only the keys and the delete list found faulty, check again");
  // The returned code can be dropped, since the paths through RunRebuild report by way of ctx. The
  // callback shares o, which parsing fills after this function has returned.
  cmd->callback([&ctx, o] { RunRebuild(ctx, *o); });
}

}  // namespace zt::cli
