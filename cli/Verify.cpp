// ztdb verify DB [--key FIELD]... [--max-faults N]: checks every index
// against the record file and lists each fault; and the check before and
// after ztdb rebuild --faulty.
#include "Verify.h"

#include <memory>
#include <utility>
#include <vector>

#include "Openeddatabase.h"
#include "core/Database.h"
#include "core/Dbpath.h"
#include "core/Dbtypes.h"
#include "platform/Platform.h"
#include "rebuild/Rebuild.h"
#include "rebuild/Verify.h"

namespace zt::cli {

namespace {

// Runs VerifyDatabase on a database opened read-only and turns its report into fault lines, a
// summary and an exit code. RunVerify serves the command line, while FindFaultyParts and
// CheckAfterRebuild run the same check around a rebuild, sharing CheckAll and PrintReport. Missing
// key files take a path of their own through MissingKeyFiles, because the database does not open
// without them. Results travel through ctx.exit_code, so the last function to set it decides how
// the command ends.
constexpr const char* kVerifyHelp =
    "Reads the record file once and every key file once and checks each index\n"
    "against the records without changing anything: tree keys (node order,\n"
    "parent and child words, chains, cycles), hash keys (header, buckets,\n"
    "chains), list keys (anchors against links, the free list), the delete list\n"
    "and the format file's signature; and that every live record is filed once\n"
    "under its own value, no entry names a deleted record or one past the end,\n"
    "a unique key holds no value twice and a key that skips empty values holds\n"
    "none. With --key only the named keys are checked (not the delete list and\n"
    "the format file). --memory SIZE (default 256M; K, M or G) bounds the memory\n"
    "of the check; beyond it, parts of the files are read again as needed, which\n"
    "takes longer but finds the same.\n"
    "Prints each fault on its own line: the file, the byte offset, the record\n"
    "and what is wrong; then a summary. Entries and slots that a stopped writer\n"
    "leaves behind (searches pass over them) are faults too, worded as such.\n"
    "A key file that is missing is reported as such; the rest is checked once\n"
    "it is back.\n"
    "--quiet prints no faults and no summary, only errors.\n"
    "Exit 0 when clean, 1 when faults were found (ztdb rebuild DB --faulty\n"
    "rebuilds just those keys), 2 when the check could not run (the status code\n"
    "and its message on stderr). Opens the database read-only; an unfinished\n"
    "rebuild is undone first, as by every command.";

// Faults shown by rebuild --faulty before and after.
constexpr uint32_t kFaultyShown = 20;
constexpr uint32_t kDefaultMaxFaults = 1000;
// The least --memory: below it the bitmaps alone would not fit.
constexpr uint64_t kLeastMemory = uint64_t{1} << 20;

// The memory size stays text until RunVerify parses it, so that a malformed or too small size is
// refused there as a usage error.
struct VerifyArgs {
  std::string db;
  std::vector<std::string> keys;
  uint32_t maxFaults = kDefaultMaxFaults;
  std::string memory = "256M";
  bool quiet = false;
};

std::string FaultLine(const VerifyFault& f) {
  std::string line = f.file;
  // A negative offset means the fault has no place in the file, while offset 0 is a real one and
  // is printed. Record 0 stands for no record. File "a.x" with offset 512, record 7 and the text
  // "bad" gives "a.x: offset 512: record 7: bad".
  if (f.offset >= 0) line += ": offset " + std::to_string(f.offset);
  if (f.record != 0) line += ": record " + std::to_string(f.record);
  return line + ": " + f.what;
}

// "key ID (field 0), the delete list, the format file"
std::string FaultyList(const TztDatabase& db, const VerifyReport& report) {
  std::string text;
  auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  for (int32_t k : report.faultyKeys) add("key " + DescribeField(db, k));
  if (report.deleteListFaulty) add("the delete list");
  if (report.formatFaulty) add("the format file");
  return text;
}

// Prints the faults and the summary (nothing when quiet); the exit code of
// verify.
int PrintReport(Context& ctx, const TztDatabase& db, const VerifyReport& report,
                bool quiet = false) {
  // Quiet skips the printing only; the exit code comes from the same Clean() test as below.
  if (quiet) return ctx.exit_code = report.Clean() ? VERIFY_CLEAN : VERIFY_FAULTS;
  for (const VerifyFault& f : report.faults) ctx.out << FaultLine(f) << "\n";
  // The list of faults may be cut at maxFaults while faultCount goes on counting: with 20 listed
  // out of 25 the line says 5 more. The comparison also keeps the unsigned subtraction from
  // wrapping.
  if (report.faultCount > report.faults.size()) {
    ctx.out << "... " << report.faultCount - report.faults.size()
            << " more faults not shown (ztdb verify --max-faults 0 shows all)\n";
  }
  const std::string records =
      std::to_string(report.records) + " records, " + std::to_string(report.live) + " live";
  if (report.Clean()) {
    ctx.out << "clean: " << report.checkedKeys.size() << " keys checked; " << records << "\n";
    return ctx.exit_code = VERIFY_CLEAN;
  }
  ctx.out << report.faultCount << " faults in " << FaultyList(db, report) << "; " << records
          << "\n";
  return ctx.exit_code = VERIFY_FAULTS;
}

int CannotRun(Context& ctx, int32_t status, const std::string& detail = "") {
  ctx.err << "ztdb: " << StatusText(status) << (detail.empty() ? "" : ": " + detail) << "\n";
  // A code apart from VERIFY_FAULTS, so that a caller can tell a check that did not run from one
  // that found faults.
  return ctx.exit_code = VERIFY_CANNOT_RUN;
}

// The database could not be opened: where and why.
int CannotOpen(Context& ctx, const OpenedDatabase& session, const std::string& name,
               int32_t status) {
  session.Fail(ctx, name, status);
  // Set after Fail, so that VERIFY_CANNOT_RUN stands whatever code Fail left in ctx.
  return ctx.exit_code = VERIFY_CANNOT_RUN;
}

// The tree and hash keys of database name whose key file is missing, each
// with that file's name. A missing key file keeps the database from opening,
// so the check cannot read past it; a rebuild of the key makes it again.
std::vector<std::pair<int32_t, std::string>> MissingKeyFiles(const std::string& name) {
  std::vector<std::pair<int32_t, std::string>> missing;
  TztDatabase probe;
  // A remote database or an unreadable catalogue gives an empty list. Callers therefore take empty
  // as "none known to be missing" and go on to the normal open, which reports the real error.
  if (IsRemoteAddress(ResolvePath(name)) || probe.OpenCatalogue(name) != DB_OK) return missing;
  probe.Name = name;
  for (int32_t k = 0; k < probe.FieldCount; ++k) {
    const uint32_t kind = KeyKind(probe.Fields[k]->Kind);
    if (kind != KIND_TREE && kind != KIND_HASH) continue;
    const std::string file = probe.KeyFileName(probe.Fields[k].get());
    platform::FileInfo info;
    // Only kNotFound counts as missing. Any other error, such as denied access, must not mark the
    // key for a rebuild.
    if (platform::CurrentEnv()->GetFileInfo(file, &info) == platform::Error::kNotFound) {
      missing.emplace_back(k, file);
    }
  }
  return missing;
}

// Prints one fault per missing key file; true when there was one.
bool ReportMissingKeyFiles(Context& ctx, const std::string& name) {
  const auto missing = MissingKeyFiles(name);
  for (const auto& [field, file] : missing) {
    ctx.out << file << ": the key file is missing (a rebuild of the key makes it again)\n";
  }
  if (!missing.empty()) {
    ctx.out << missing.size()
            << " key files missing; the other indexes are checked once they are back\n";
  }
  return !missing.empty();
}

int RunVerify(Context& ctx, const VerifyArgs& args) {
  uint64_t budget = 0;
  // Checked before anything is opened. "512K" parses but lies below the 1 MiB minimum, so it is
  // refused like a malformed size.
  if (!ParseMemorySize(args.memory, &budget) || budget < kLeastMemory) {
    return ctx.Usage("verify: --memory " + args.memory +
                     ": give a size of 1M or more, such as 64M or 1G");
  }
  OpenedDatabase session;
  const int32_t opened = session.Open(args.db, true, ctx.err);
  // The quiet case comes first because ReportMissingKeyFiles prints. When no key file is missing,
  // both tests fail and the open error is reported below as a check that could not run.
  if (opened == DB_FILE_NOT_FOUND && args.quiet && !MissingKeyFiles(args.db).empty()) {
    return ctx.exit_code = VERIFY_FAULTS;
  }
  if (opened == DB_FILE_NOT_FOUND && ReportMissingKeyFiles(ctx, args.db)) {
    return ctx.exit_code = VERIFY_FAULTS;
  }
  if (opened != DB_OK) return CannotOpen(ctx, session, args.db, opened);
  TztDatabase& db = session.db();
  VerifyOptions options;
  options.maxFaults = args.maxFaults;
  options.memoryBudget = budget;
  // One name that does not resolve ends the command before any checking. Without --key the list
  // stays empty, which asks for the whole check.
  for (const std::string& key : args.keys) {
    int32_t index = 0;
    std::string error;
    if (!ResolveField(db, key, &index, &error)) return CannotRun(ctx, DB_NOT_A_FIELD, error);
    options.keys.push_back(index);
  }
  VerifyReport report;
  // The status tells only whether the check ran; faults found are in the report and leave it at
  // DB_OK.
  const int32_t status = VerifyDatabase(&db, options, &report);
  if (status != DB_OK) return CannotRun(ctx, status, args.db);
  return PrintReport(ctx, db, report, args.quiet);
}

// Runs the whole check; prints and returns the status when it cannot run.
int32_t CheckAll(Context& ctx, OpenedDatabase* session, const std::string& name,
                 uint64_t memoryBudget, VerifyReport* report) {
  // The caller owns the session, so it is still open after success and PrintReport can name the
  // faulty keys from its db(). On failure the message is printed and ctx.exit_code set before
  // returning.
  int32_t status = session->Open(name, true, ctx.err);
  if (status != DB_OK) {
    CannotOpen(ctx, *session, name, status);
    return status;
  }
  VerifyOptions options;
  options.maxFaults = kFaultyShown;
  options.memoryBudget = memoryBudget;
  if (status == DB_OK) status = VerifyDatabase(&session->db(), options, report);
  if (status != DB_OK) CannotRun(ctx, status, name);
  return status;
}

}  // namespace

// True means the caller should go on with parts, and ctx.exit_code is then 0. False means stop,
// with ctx.exit_code already VERIFY_CLEAN when nothing was faulty or VERIFY_CANNOT_RUN when an
// open or the check failed.
bool FindFaultyParts(Context& ctx, const std::string& name, uint64_t memoryBudget,
                     FaultyParts* parts) {
  // Missing key files first: with one missing nothing else can be checked.
  const auto missing = MissingKeyFiles(name);
  if (!missing.empty()) {
    ctx.out << "before:\n";
    ReportMissingKeyFiles(ctx, name);
    // Only the missing keys are handed over; faults in the other indexes, the delete list or the
    // format file are not looked for in this pass.
    for (const auto& entry : missing) parts->keys.push_back(entry.first);
    ctx.exit_code = 0;
    return true;
  }
  VerifyReport report;
  bool formatOnly = false;
  {
    // Scoped so that the read-only session is gone before the writer below, or the caller's
    // rebuild, opens the same files. What is needed later is copied out first.
    OpenedDatabase session;
    if (CheckAll(ctx, &session, name, memoryBudget, &report) != DB_OK) return false;
    ctx.out << "before:\n";
    if (PrintReport(ctx, session.db(), report) == VERIFY_CLEAN) {
      ctx.out << "nothing to rebuild\n";
      return false;
    }
    parts->keys = report.faultyKeys;
    parts->deleteList = report.deleteListFaulty;
    // A faulty delete list does not count here: format file and delete list faulty with no faulty
    // key gives true, format file and one faulty key gives false.
    formatOnly = report.formatFaulty && parts->keys.empty();
  }
  // A key rebuild opens for writing, which rewrites a stale format file;
  // without one an open for writing does it here.
  if (formatOnly) {
    OpenedDatabase writer;
    const int32_t opened = writer.Open(name, false, ctx.err);
    if (opened != DB_OK) {
      CannotOpen(ctx, writer, name, opened);
      return false;
    }
  }
  // PrintReport left VERIFY_FAULTS here; without the reset, faults found before the rebuild would
  // still be the command's exit code.
  ctx.exit_code = 0;
  return true;
}

int CheckAfterRebuild(Context& ctx, const std::string& name, uint64_t memoryBudget) {
  // A new session, so the check reads the files as the rebuild left them. Its result becomes the
  // exit code: faults that remain give VERIFY_FAULTS.
  OpenedDatabase session;
  VerifyReport report;
  if (CheckAll(ctx, &session, name, memoryBudget, &report) != DB_OK) return ctx.exit_code;
  ctx.out << "after:\n";
  return PrintReport(ctx, session.db(), report);
}

void InstallVerify(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("verify", "Check every index against the record file");
  cmd->footer(kVerifyHelp);
  auto args = std::make_shared<VerifyArgs>();
  cmd->add_option("DB", args->db, "database path without extension, or APPLICATION:DATABASE")
      ->required();
  // Each --key takes exactly one value; otherwise "--key ID DB" would take the database path as a
  // second key.
  cmd->add_option("--key", args->keys, "a key to check, by name or catalogue index (repeatable)")
      ->allow_extra_args(false);
  cmd->add_option("--max-faults", args->maxFaults,
                  "faults listed at most (all are counted); 0: all")
      ->default_val(kDefaultMaxFaults)
      ->check(WholeNumber("faults"));
  cmd->add_option("--memory", args->memory,
                  "memory for the check (K, M or G; beyond it, parts of the files are read "
                  "again as needed)")
      ->default_val("256M");
  cmd->add_flag("--quiet", args->quiet, "print nothing: the exit code says clean (0) or not (1)");
  // The callback shares ownership of args, since the options write into it during parsing, after
  // this function has returned.
  cmd->callback([&ctx, args] { RunVerify(ctx, *args); });
}

}  // namespace zt::cli
