// dump_bench: how long `ztdb dump` takes to print every live record, next
// to the sqlite3 shell printing the same rows (-tabs), and how long the
// delete-list rebuild takes.
//
// For each size of --n rows (Benchdata.h, ids shuffled) it makes the tree
// database BENCHT with both keys rebuilt and a SQLite table of the same rows
// with an index on each of the two columns, reads the files once so that
// they sit in the page cache, and times, best of --repeat runs, each
// program writing into a file of the run folder:
//   ztdb dump BENCHT                 record order
//   ztdb dump BENCHT --key ID        the order of the tree key ID
//   ztdb dump BENCHT --key CODE      the order of the tree key CODE
//   sqlite3 -tabs FILE "SELECT rowid, id, code, amount, hex(filler), status
//                       FROM t WHERE status & 1 = 0 [ORDER BY id | code]"
// each key order next to the same ORDER BY, with the time per live row so
// that the sizes compare. Each output must hold one line per live row (plus
// ztdb's header line).
//
// Then, for each size of --delete-list-n, it makes BENCHT alone (no key
// rebuilt) and times RebuildDeleteList, checking the list it writes.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Benchdata.h"
#include "core/Database.h"
#include "core/Dbtypes.h"
#include "Measure.h"
#include "rebuild/Rebuild.h"
#include "Sqlitebench.h"

extern char** environ;

namespace zt::bench {
namespace {

namespace fs = std::filesystem;

constexpr char kSqliteProgram[] = "sqlite3";
constexpr char kSqliteSelect[] =
    "SELECT rowid, id, code, amount, hex(filler), status FROM t WHERE status & 1 = 0";

struct Options {
  std::vector<uint32_t> n = {1000000};
  std::vector<uint32_t> deleteListN = {1000000};
  int repeat = 3;
  std::string dir;
  bool keep = false;
};

// Runs argv with its standard output into file; true when it exits with 0.
bool RunInto(const std::vector<std::string>& argv, const std::string& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

uint64_t CountLines(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  uint64_t lines = 0;
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) lines += buffer[i] == '\n';
  }
  return lines;
}

// The best of repeat runs of argv; a run whose output does not hold lines
// lines fails the sample.
Sample TimeProgram(const std::vector<std::string>& argv, const std::string& out, uint64_t lines,
                   int repeat) {
  return BestOf(repeat, [&] {
    Stopwatch clock;
    const bool ok = RunInto(argv, out);
    Sample s;
    s.seconds = clock.Seconds();
    if (!ok) return Sample::Failed("failed");
    const uint64_t got = CountLines(out);
    if (got != lines) return Sample::Failed(std::to_string(got) + " lines");
    s.ok = true;
    return s;
  });
}

std::string Ratio(const Sample& ours, const Sample& theirs) {
  if (!ours.ok || !theirs.ok || theirs.seconds <= 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", ours.seconds / theirs.seconds);
  return text;
}

std::string PerRow(const Sample& s, uint64_t rows) {
  if (!s.ok || rows == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s.seconds * 1e6 / static_cast<double>(rows));
  return text;
}

constexpr char kRowFormat[] = "%-34s %10s %10s   %-16s %-16s %s\n";

bool RunDump(const Options& options, const std::string& root, uint32_t n) {
  const std::string folder = root + "/dump-" + std::to_string(n);
  std::error_code ec;
  fs::create_directories(folder, ec);
  RowSet rows(n, IdOrder::kRandom, kSeed);
  DataSetInfo info;
  const std::string db = folder + "/" + kTreeDatabase;
  int32_t status = MakeBenchDatabase(rows, folder, KIND_TREE, &info);
  for (int32_t key : {kIdField, kCodeField}) {
    TztDatabase rebuild;
    if (status == DB_OK) status = rebuild.OpenCatalogue(db);
    if (status == DB_OK) status = RebuildKey(&rebuild, db, key, 0, 0);
  }
  if (status != DB_OK) {
    std::fprintf(stderr, "dump_bench: cannot make the database: %d\n", status);
    return false;
  }
  const std::string sqliteFile = folder + "/bench.sqlite";
  {
    SqliteBench sqlite;
    const std::string error = sqlite.Load(sqliteFile, rows);
    if (!error.empty()) {
      std::fprintf(stderr, "dump_bench: SQLite: %s\n", error.c_str());
      return false;
    }
  }
  for (const char* ext : {".ztr", ".t01", ".t02"}) WarmCache(db + ext);
  WarmCache(sqliteFile);
  const uint64_t live = rows.size() - info.deleted;
  const std::string out = folder + "/out.txt";
  std::printf("\n== dump: %u rows, %llu live; best of %d; output into a file\n", rows.size(),
              static_cast<unsigned long long>(live), options.repeat);
  std::printf(kRowFormat, "task", "time s", "us/row", "x sqlite3 -tabs", "x same order",
              "x record order");
  std::printf("%s\n", std::string(110, '-').c_str());
  const Sample sqlite =
      TimeProgram({kSqliteProgram, "-tabs", sqliteFile, kSqliteSelect}, out, live, options.repeat);
  std::printf(kRowFormat, "sqlite3 -tabs (same rows)", FormatSeconds(sqlite).c_str(),
              PerRow(sqlite, live).c_str(), "1.00", "", "");
  const Sample records = TimeProgram({ZTDB_PROGRAM, "dump", db}, out, live + 1, options.repeat);
  std::printf(kRowFormat, "ztdb dump (record order)", FormatSeconds(records).c_str(),
              PerRow(records, live).c_str(), Ratio(records, sqlite).c_str(), "", "1.00");
  for (const auto& [key, column] : {std::pair{"ID", "id"}, std::pair{"CODE", "code"}}) {
    const std::string select = std::string(kSqliteSelect) + " ORDER BY " + column;
    const Sample theirs =
        TimeProgram({kSqliteProgram, "-tabs", sqliteFile, select}, out, live, options.repeat);
    const Sample ordered =
        TimeProgram({ZTDB_PROGRAM, "dump", db, "--key", key}, out, live + 1, options.repeat);
    const std::string sqliteLabel = std::string("sqlite3 ... ORDER BY ") + column;
    std::printf(kRowFormat, sqliteLabel.c_str(), FormatSeconds(theirs).c_str(),
                PerRow(theirs, live).c_str(), Ratio(theirs, sqlite).c_str(), "1.00", "");
    const std::string label = std::string("ztdb dump --key ") + key;
    std::printf(kRowFormat, label.c_str(), FormatSeconds(ordered).c_str(),
                PerRow(ordered, live).c_str(), Ratio(ordered, sqlite).c_str(),
                Ratio(ordered, theirs).c_str(), Ratio(ordered, records).c_str());
  }
  std::fflush(stdout);
  if (!options.keep) fs::remove_all(folder, ec);
  return true;
}

bool RunDeleteList(const Options& options, const std::string& root, uint32_t n) {
  const std::string folder = root + "/list-" + std::to_string(n);
  std::error_code ec;
  fs::create_directories(folder, ec);
  RowSet rows(n, IdOrder::kAscending, kSeed);
  const std::string db = folder + "/" + kTreeDatabase;
  const int32_t made = MakeBenchDatabase(rows, folder, KIND_TREE, nullptr);
  if (made != DB_OK) {
    std::fprintf(stderr, "dump_bench: cannot make the database: %d\n", made);
    return false;
  }
  const std::vector<uint8_t> expected = DeleteListBytes(rows);
  WarmCache(db + ".ztr");
  const Sample s = BestOf(options.repeat, [&] {
    { std::ofstream empty(db + ".ztx", std::ios::binary | std::ios::trunc); }
    TztDatabase database;
    if (database.OpenCatalogue(db) != DB_OK) return Sample::Failed("no catalogue");
    HighWater memory;
    Stopwatch clock;
    RebuildDeleteList(&database, db);
    Sample sample;
    sample.seconds = clock.Seconds();
    sample.peakMiB = memory.PeakMiB();
    if (ReadFile(db + ".ztx") != expected) return Sample::Failed("not rebuilt");
    sample.ok = true;
    return sample;
  });
  std::printf("delete list of %10u records (%6.0f MiB record file): %s s, peak %s MiB\n", n,
              static_cast<double>(n) * kRecordSize / (1 << 20), FormatSeconds(s).c_str(),
              s.ok ? std::to_string(static_cast<int>(s.peakMiB + 0.5)).c_str() : "-");
  std::fflush(stdout);
  if (!options.keep) fs::remove_all(folder, ec);
  return s.ok;
}

int Run(const Options& options) {
  const std::string root = MakeRunFolder(options.dir, "dump_bench");
  if (root.empty()) {
    std::fprintf(stderr, "dump_bench: cannot make a folder for the files\n");
    return 1;
  }
  std::printf("dump_bench: records of %d bytes, about 5%% deleted; files: %s%s\n", kRecordSize,
              root.c_str(), options.keep ? " (kept)" : "");
  bool ok = true;
  for (uint32_t n : options.n) {
    if (ok && n > 0) ok = RunDump(options, root, n);
  }
  if (ok && !options.deleteListN.empty()) std::printf("\n== delete-list rebuild\n");
  for (uint32_t n : options.deleteListN) {
    if (ok && n > 0) ok = RunDeleteList(options, root, n);
  }
  std::error_code ec;
  if (!options.keep) fs::remove_all(root, ec);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace zt::bench

int main(int argc, char** argv) {
  zt::bench::Options options;
  CLI::App app{"Times ztdb dump next to the sqlite3 shell, and the delete-list rebuild."};
  app.add_option("--n", options.n,
                 "records of each dump data set, e.g. --n 1000000 4000000 (0 skips it)")
      ->capture_default_str();
  app.add_option("--delete-list-n", options.deleteListN,
                 "records of each delete-list data set (0 skips it)")
      ->capture_default_str();
  app.add_option("--repeat", options.repeat, "runs per timing; the best counts")
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  app.add_option("--dir", options.dir, "folder for the files (default: the temporary folder)");
  app.add_flag("--keep", options.keep, "keep the files");
  CLI11_PARSE(app, argc, argv);
  return zt::bench::Run(options);
}
