// rebuild_bench: how long the index rebuild takes, next to SQLite building
// the same indexes over the same rows.
//
// For each data set (N rows, ids shuffled, then ascending) it makes the two
// databases of Benchdata.h and a SQLite table of the same rows in a
// temporary folder, reads the files once so that they sit in the page cache,
// and times, best of --repeat runs: each key alone through RebuildKey, the
// delete list through RebuildDeleteList, and each database's keys plus its
// delete list; and SQLite's CREATE INDEX on id and on code and a REINDEX of
// both. Every rebuild is checked afterwards (samples looked up by key, the
// delete list compared), so a fast wrong answer shows as such.
//
// After the rebuild timings of each data set, ztdb verify's check of each
// whole database (every key, the delete list, the format file) is timed
// the same way and shown next to the rebuild of the same keys and list.
//
// Sections: at --n the rebuild as the engine runs it by default (within
// its --memory budget); at --stepwise-n the stepwise path and the bulk path
// side by side, small enough for the stepwise path to finish; at each size
// of --growth the growth table (both databases within the budget and all in
// memory, next to SQLite's REINDEX: time and peak memory); and a tree key
// of --odd-dates ascending packed dates with an undated value and one of
// day number 0, which the bulk path builds the stepwise way in memory.
#include <CLI/CLI.hpp>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Benchdata.h"
#include "core/Database.h"
#include "core/Dbtypes.h"
#include "Measure.h"
#include "rebuild/Rebuild.h"
#include "rebuild/Verify.h"
#include "Sqlitebench.h"

namespace zt::bench {
namespace {

namespace fs = std::filesystem;

constexpr char kSqliteFile[] = "bench.sqlite";
constexpr int kVerifySamples = 8;

struct Options {
  uint32_t n = 1000000;
  uint32_t stepwiseN = 20000;
  std::string memory = "256M";
  uint64_t budget = zt::REBUILD_MEMORY_DEFAULT;
  std::vector<uint32_t> growth;
  uint32_t oddDates = 10000;
  int repeat = 3;
  double timeout = 120;
  std::string dir;
  bool keep = false;
};

// ===========================================================================
// REBUILD PATH SWITCH
//
// The engine rebuilds through its bulk path unless told otherwise; the
// stepwise stages stay as the reference. The stepwise section times both on
// the same data, one row each.
// ===========================================================================
enum class RebuildPath { kEngineDefault, kStepwise, kBulk, kInMemory };

// The budget of the default and bulk paths (--memory); the in-memory path
// has none.
uint64_t g_budget = zt::REBUILD_MEMORY_DEFAULT;
constexpr uint64_t kNoBudget = uint64_t{1} << 48;

zt::RebuildOptions OptionsFor(RebuildPath path) {
  zt::RebuildOptions options;
  options.memoryBudget = path == RebuildPath::kInMemory ? kNoBudget : g_budget;
  if (path == RebuildPath::kStepwise) options.method = zt::RebuildMethod::kStepwise;
  return options;
}

const char* PathName(RebuildPath path) {
  switch (path) {
    case RebuildPath::kEngineDefault:
      return "default";
    case RebuildPath::kStepwise:
      return "stepwise";
    case RebuildPath::kBulk:
      return "bulk";
    case RebuildPath::kInMemory:
      return "in-memory";
  }
  return "?";
}

// ---- Tasks ---------------------------------------------------------------------

enum class Counterpart { kNone, kIdIndex, kCodeIndex, kReindex };

// One timed job of the engine: some keys of one database, then perhaps its
// delete list; and what SQLite does that compares with it.
struct Task {
  const char* label;
  const char* database;
  std::vector<int32_t> keys;
  bool deleteList;
  Counterpart counterpart;
};

const std::vector<Task>& Tasks() {
  static const std::vector<Task> tasks = {
      {"tree key ID", kTreeDatabase, {kIdField}, false, Counterpart::kIdIndex},
      {"tree key CODE", kTreeDatabase, {kCodeField}, false, Counterpart::kCodeIndex},
      {"hash key ID", kHashDatabase, {kIdField}, false, Counterpart::kIdIndex},
      {"hash key CODE", kHashDatabase, {kCodeField}, false, Counterpart::kCodeIndex},
      {"delete list", kTreeDatabase, {}, true, Counterpart::kNone},
      {"BENCHT: 2 tree keys + delete list", kTreeDatabase, {kIdField, kCodeField}, true,
       Counterpart::kReindex},
      {"BENCHH: 2 hash keys + delete list", kHashDatabase, {kIdField, kCodeField}, true,
       Counterpart::kReindex},
  };
  return tasks;
}

// ---- One data set --------------------------------------------------------------

struct SqliteSamples {
  Sample id, code, reindex;
  const Sample* For(Counterpart c) const {
    switch (c) {
      case Counterpart::kIdIndex: return &id;
      case Counterpart::kCodeIndex: return &code;
      case Counterpart::kReindex: return &reindex;
      case Counterpart::kNone: break;
    }
    return nullptr;
  }
};

const char* CounterpartLabel(Counterpart c) {
  switch (c) {
    case Counterpart::kIdIndex: return "CREATE UNIQUE INDEX (id)";
    case Counterpart::kCodeIndex: return "CREATE INDEX (code)";
    case Counterpart::kReindex: return "REINDEX (id, code)";
    case Counterpart::kNone: break;
  }
  return "-";
}

struct DataSet {
  std::string folder;
  const RowSet* rows = nullptr;
  std::vector<uint8_t> deleteList;  // the .ztx a rebuild must give
  SqliteSamples sqlite;
};

// Looks up samples of the rows by the rebuilt key: every live one must be
// found with its value (by ID: the very record), a deleted ID must not be.
// "" or what is wrong.
std::string VerifyKey(const std::string& path, int32_t key, const RowSet& rows) {
  TztDatabase db;
  if (db.OpenCatalogue(path) != DB_OK || db.Open(path, 0, OPEN_READ_ONLY) != DB_OK) {
    return "cannot open";
  }
  const TztDatabaseField* field = db.Fields[key].get();
  for (int i = 0; i < kVerifySamples && rows.size() > 0; ++i) {
    const uint32_t record =
        1 + static_cast<uint32_t>(uint64_t(i) * (rows.size() - 1) / (kVerifySamples - 1));
    if (db.ReadRecord(record, 0) != DB_OK) return "cannot read record";
    const std::vector<uint8_t> value(field->Value, field->Value + field->KeySize);
    const int32_t found = db.GetRecord(key, KEY_EQUAL, 0);
    if (rows.Row(record - 1).deleted) {
      if (key == kIdField && found == DB_OK) return "finds a deleted record";
      continue;
    }
    if (found != DB_OK) return "misses a record (" + std::to_string(found) + ")";
    if (!std::equal(value.begin(), value.end(), field->Value) ||
        (key == kIdField && db.CurrentRecord != static_cast<int32_t>(record))) {
      return "finds the wrong record";
    }
  }
  return "";
}

Sample RunTaskOnce(const Task& task, const DataSet& data, double timeout,
                   const RebuildOptions& rebuild) {
  const std::string path = data.folder + "/" + task.database;
  TztDatabase db;
  if (db.OpenCatalogue(path) != DB_OK) return Sample::Failed("no catalogue");
  // An empty list first, so that a rebuild that does nothing is seen.
  if (task.deleteList) {
    std::ofstream empty(path + ".ztx", std::ios::binary | std::ios::trunc);
  }
  StageClock stages(&db);
  Watchdog watchdog(&db, timeout);
  HighWater memory;
  Stopwatch clock;
  int32_t status = DB_OK;
  for (int32_t key : task.keys) {
    status = RebuildKey(&db, path, key, 0, 0, rebuild);
    if (status != DB_OK) break;
  }
  if (status == DB_OK && task.deleteList) RebuildDeleteList(&db, path, rebuild);
  Sample s;
  s.seconds = clock.Seconds();
  s.peakMiB = memory.PeakMiB();
  s.stages = stages.Durations();
  if (watchdog.Fired()) return Sample::Failed("> " + std::to_string(int(timeout)) + " s");
  if (status != DB_OK) return Sample::Failed("error " + std::to_string(status));
  if (task.deleteList && ReadFile(path + ".ztx") != data.deleteList) {
    return Sample::Failed("not rebuilt");
  }
  s.ok = true;
  return s;
}

Sample RunTask(const Task& task, const DataSet& data, const Options& options,
               const RebuildOptions& rebuild) {
  Sample s =
      BestOf(options.repeat, [&] { return RunTaskOnce(task, data, options.timeout, rebuild); });
  for (int32_t key : task.keys) {
    if (!s.ok) break;
    std::string wrong = VerifyKey(data.folder + "/" + task.database, key, *data.rows);
    if (!wrong.empty()) s = Sample::Failed("wrong: " + wrong);
  }
  return s;
}

// The check of a whole database, from its open to its close; a fault
// found fails the sample, since every rebuilt database must pass.
Sample VerifyOnce(const std::string& path) {
  Stopwatch clock;
  HighWater memory;
  TztDatabase db;
  int32_t status = db.OpenCatalogue(path);
  if (status == DB_OK) status = db.Open(path, 0, OPEN_READ_ONLY);
  VerifyReport report;
  VerifyOptions options;
  options.memoryBudget = g_budget;  // the rebuild's
  if (status == DB_OK) status = VerifyDatabase(&db, options, &report);
  db.Close();
  Sample s;
  s.seconds = clock.Seconds();
  s.peakMiB = memory.PeakMiB();
  if (status != DB_OK) return Sample::Failed("error " + std::to_string(status));
  if (!report.Clean()) return Sample::Failed(std::to_string(report.faultCount) + " faults");
  s.ok = true;
  return s;
}

// ---- Table ---------------------------------------------------------------------

constexpr char kRowFormat[] = "%-10s %-9s %-34s %16s %9s | %-25s %8s %9s | %7s %7s\n";

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string Ratio(double ours, double theirs, bool valid) {
  if (!valid || theirs <= 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", ours / theirs);
  return text;
}

void PrintTableHead() {
  std::printf(kRowFormat, "ids", "path", "engine", "time s", "peak MiB", "SQLite", "time s",
              "peak MiB", "time x", "mem x");
  std::printf("%s\n", std::string(146, '-').c_str());
}

void PrintRow(const char* ids, RebuildPath path, const Task& task, const Sample& ours,
              const SqliteSamples& sqlite) {
  const Sample* theirs = sqlite.For(task.counterpart);
  const bool both = ours.ok && theirs != nullptr && theirs->ok;
  std::printf(kRowFormat, ids, PathName(path), task.label, FormatSeconds(ours).c_str(),
              ours.ok ? Number(ours.peakMiB).c_str() : "",
              CounterpartLabel(task.counterpart), theirs ? FormatSeconds(*theirs).c_str() : "",
              theirs && theirs->ok ? Number(theirs->peakMiB).c_str() : "",
              Ratio(ours.seconds, both ? theirs->seconds : 0, both).c_str(),
              Ratio(ours.peakMiB, both ? theirs->peakMiB : 0, both).c_str());
  // Where one key went through several stages, where its time went.
  if (!ours.ok || task.keys.size() != 1 || ours.stages.size() < 2) return;
  std::string line;
  for (const auto& [stage, seconds] : ours.stages) {
    char part[64];
    std::snprintf(part, sizeof part, "%s%s %.3f", line.empty() ? "" : ", ", stage.c_str(), seconds);
    line += part;
  }
  std::printf("%-21s stages: %s\n", "", line.c_str());
}

// ztdb verify's check of the task's whole database, next to the task's
// rebuild time (time x: verify / rebuild).
void PrintVerifyRow(const char* ids, RebuildPath path, const Task& task, const Sample& rebuild,
                    const DataSet& data, const Options& options) {
  const std::string db = data.folder + "/" + task.database;
  const Sample s = BestOf(options.repeat, [&] { return VerifyOnce(db); });
  const std::string label = std::string("verify ") + task.database + " (same keys + list)";
  const bool both = s.ok && rebuild.ok;
  std::printf(kRowFormat, ids, PathName(path), label.c_str(), FormatSeconds(s).c_str(),
              s.ok ? Number(s.peakMiB).c_str() : "", "rebuild of the same",
              FormatSeconds(rebuild).c_str(), "",
              Ratio(s.seconds, both ? rebuild.seconds : 0, both).c_str(), "");
}

// ---- Sections ------------------------------------------------------------------

// createIndexTimes: time SQLite's CREATE INDEX of each column too (the growth
// table shows only REINDEX, which at its largest sizes takes many minutes).
bool PrepareDataSet(const Options& options, const RowSet& rows, DataSet* data,
                    bool createIndexTimes = true) {
  std::error_code ec;
  fs::create_directories(data->folder, ec);
  DataSetInfo info;
  int32_t status = MakeBenchDatabase(rows, data->folder, KIND_TREE, &info);
  if (status == DB_OK) status = MakeBenchDatabase(rows, data->folder, KIND_HASH, nullptr);
  if (status != DB_OK) {
    std::fprintf(stderr, "rebuild_bench: cannot make the databases: %d %s\n", status,
                 StatusMessage(status).c_str());
    return false;
  }
  data->rows = &rows;
  data->deleteList = DeleteListBytes(rows);
  SqliteBench sqlite;
  const std::string file = data->folder + "/" + kSqliteFile;
  std::string error = sqlite.Load(file, rows);
  if (!error.empty()) {
    std::fprintf(stderr, "rebuild_bench: SQLite: %s\n", error.c_str());
    return false;
  }
  WarmCache(file);
  if (createIndexTimes) {
    data->sqlite.id = sqlite.CreateIndex("id", options.repeat);
    data->sqlite.code = sqlite.CreateIndex("code", options.repeat);
  }
  data->sqlite.reindex = sqlite.Reindex(options.repeat);
  for (const char* name : {kTreeDatabase, kHashDatabase}) {
    WarmCache(data->folder + "/" + name + ".ztr");
  }
  std::printf("# %u rows, %s ids: %u deleted, %u repeated codes\n", rows.size(),
              rows.order() == IdOrder::kRandom ? "random" : "ascending", info.deleted,
              info.repeatedCodes);
  return true;
}

bool RunSection(const Options& options, const std::string& root, uint32_t n,
                const std::vector<RebuildPath>& paths) {
  std::printf("\n== N = %u, rebuild path%s: ", n, paths.size() > 1 ? "s" : "");
  for (RebuildPath path : paths) std::printf("%s ", PathName(path));
  std::printf("\n");
  for (IdOrder order : {IdOrder::kRandom, IdOrder::kAscending}) {
    const char* ids = order == IdOrder::kRandom ? "random" : "ascending";
    RowSet rows(n, order, kSeed);
    DataSet data;
    data.folder = root + "/" + ids + "-" + std::to_string(n);
    if (!PrepareDataSet(options, rows, &data)) return false;
    PrintTableHead();
    for (RebuildPath path : paths) {
      for (const Task& task : Tasks()) {
        Sample s = RunTask(task, data, options, OptionsFor(path));
        PrintRow(ids, path, task, s, data.sqlite);
        if (task.deleteList && task.keys.size() > 1) {
          PrintVerifyRow(ids, path, task, s, data, options);
        }
        std::fflush(stdout);
      }
    }
    std::error_code ec;
    if (!options.keep) fs::remove_all(data.folder, ec);
  }
  return true;
}

void PrintPreamble(const Options& options, const std::string& root) {
  std::printf("rebuild_bench: records of %d bytes; ids 1..N shuffled or ascending; codes of 6-20 "
              "letters and digits, about 10%% repeated; about 5%% of records deleted\n",
              kRecordSize);
  std::printf("best of %d runs, each limited to %.0f s; record files read once before timing\n",
              options.repeat, options.timeout);
  std::printf("peak memory: %s\n", HighWater::Method());
  std::printf("SQLite %s: journal_mode=OFF, synchronous=OFF, indexes over the live rows "
              "(WHERE status & 1 = 0)\n", SqliteBench::Version());
  std::printf("time x, mem x: engine / SQLite; on a verify row, time x: verify / rebuild\n");
  std::printf("files: %s%s\n", root.c_str(), options.keep ? " (kept)" : "");
}

// ---- Growth ----------------------------------------------------------------------

struct GrowthRow {
  uint32_t n = 0;
  Sample tree, treeInMemory, hash, hashInMemory, reindex;
};

std::string Cell(const Sample& s) {
  if (!s.ok) return s.failure;
  char text[48];
  std::snprintf(text, sizeof text, "%8.2f %8.1f", s.seconds, s.peakMiB);
  return text;
}

void PrintGrowth(const std::vector<GrowthRow>& rows) {
  constexpr char kFormat[] = "%-10s | %-17s | %-17s | %-17s | %-17s | %-17s\n";
  std::printf("\n== growth (random ids; time s, peak MiB; budget %.0f MiB)\n",
              static_cast<double>(g_budget) / (1 << 20));
  std::printf(kFormat, "N", "BENCHT budget", "BENCHT in-memory", "BENCHH budget",
              "BENCHH in-memory", "SQLite REINDEX");
  std::printf("%s\n", std::string(110, '-').c_str());
  for (const GrowthRow& r : rows) {
    std::printf(kFormat, std::to_string(r.n).c_str(), Cell(r.tree).c_str(),
                Cell(r.treeInMemory).c_str(), Cell(r.hash).c_str(), Cell(r.hashInMemory).c_str(),
                Cell(r.reindex).c_str());
  }
  std::fflush(stdout);
}

// Each database's keys and delete list, within the budget and in memory,
// at each size; the table again at the end.
bool RunGrowth(const Options& options, const std::string& root) {
  const Task& tree = Tasks()[5];
  const Task& hash = Tasks()[6];
  std::vector<GrowthRow> rows;
  for (uint32_t n : options.growth) {
    RowSet set(n, IdOrder::kRandom, kSeed);
    DataSet data;
    data.folder = root + "/growth-" + std::to_string(n);
    if (!PrepareDataSet(options, set, &data, false)) return false;
    GrowthRow row;
    row.n = n;
    row.tree = RunTask(tree, data, options, OptionsFor(RebuildPath::kEngineDefault));
    row.treeInMemory = RunTask(tree, data, options, OptionsFor(RebuildPath::kInMemory));
    row.hash = RunTask(hash, data, options, OptionsFor(RebuildPath::kEngineDefault));
    row.hashInMemory = RunTask(hash, data, options, OptionsFor(RebuildPath::kInMemory));
    row.reindex = data.sqlite.reindex;
    rows.push_back(row);
    PrintGrowth({row});
    std::error_code ec;
    if (!options.keep) fs::remove_all(data.folder, ec);
  }
  PrintGrowth(rows);
  return true;
}

// ---- Odd packed dates --------------------------------------------------------------

// A tree key of type 14 over n ascending dates, one undated value and one
// of day number 0: the bulk path builds it the stepwise way in memory.
bool RunOddDates(const Options& options, const std::string& root) {
  const std::string folder = root + "/odd-dates";
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string path = folder + "/DATES";
  uint8_t when[4] = {};
  uint8_t status = 0;
  {
    TztDatabase db;
    if (db.AddField(KIND_TREE, when, TYPE_TIME, 1, "WHEN", "") != DB_OK ||
        db.AddField(KIND_NONE, &status, TYPE_REC_INFO, 1, "", "") != DB_OK ||
        db.Create(path) != DB_OK) {
      std::fprintf(stderr, "rebuild_bench: cannot make %s\n", path.c_str());
      return false;
    }
  }
  std::vector<uint8_t> file(5, 0);  // record 0
  auto add = [&](int16_t year, uint8_t month, uint8_t day) {
    const size_t at = file.size();
    file.resize(at + 5, 0);
    Store16(&file[at], static_cast<uint16_t>(year));
    file[at + 2] = month;
    file[at + 3] = day;
  };
  for (uint32_t i = 0; i < options.oddDates; ++i) {
    add(static_cast<int16_t>(1900 + i / 336), static_cast<uint8_t>(1 + i / 28 % 12),
        static_cast<uint8_t>(1 + i % 28));
  }
  add(2001, 3, 0);    // undated
  add(-1, 11, 30);    // day number 0
  std::ofstream(path + ".ztr", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  Sample s = BestOf(options.repeat, [&] {
    TztDatabase db;
    if (db.OpenCatalogue(path) != DB_OK) return Sample::Failed("no catalogue");
    Watchdog watchdog(&db, options.timeout);
    HighWater memory;
    Stopwatch clock;
    const int32_t status = RebuildKey(&db, path, 0, 0, 0, OptionsFor(RebuildPath::kEngineDefault));
    Sample r;
    r.seconds = clock.Seconds();
    r.peakMiB = memory.PeakMiB();
    if (watchdog.Fired()) return Sample::Failed("> " + std::to_string(int(options.timeout)) + " s");
    if (status != DB_OK) return Sample::Failed("error " + std::to_string(status));
    r.ok = true;
    return r;
  });
  std::printf("\n== type-14 tree key, %u ascending dates + an undated one + one of day "
              "number 0 (stepwise order, built in memory)\n", options.oddDates);
  std::printf("time s, peak MiB: %s\n", Cell(s).c_str());
  if (!options.keep) fs::remove_all(folder, ec);
  return true;
}

int Run(const Options& options) {
  const std::string root = MakeRunFolder(options.dir, "rebuild_bench");
  if (root.empty()) {
    std::fprintf(stderr, "rebuild_bench: cannot make a folder for the files\n");
    return 1;
  }
  PrintPreamble(options, root);
  bool ok = options.n == 0 ||
            RunSection(options, root, options.n, {RebuildPath::kEngineDefault});
  if (ok && options.stepwiseN > 0) {
    ok = RunSection(options, root, options.stepwiseN, {RebuildPath::kStepwise, RebuildPath::kBulk});
  }
  if (ok && !options.growth.empty()) ok = RunGrowth(options, root);
  if (ok && options.oddDates > 0) ok = RunOddDates(options, root);
  std::error_code ec;
  if (!options.keep) fs::remove_all(root, ec);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace zt::bench

int main(int argc, char** argv) {
  zt::bench::Options options;
  CLI::App app{"Times the index rebuild next to SQLite building the same indexes."};
  app.add_option("--n", options.n, "records of the main data sets (0 skips them)")
      ->capture_default_str();
  app.add_option("--stepwise-n", options.stepwiseN,
                 "records of the data sets for the stepwise path (0 skips them)")
      ->capture_default_str();
  app.add_option("--repeat", options.repeat, "runs per timing; the best counts")
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  app.add_option("--timeout", options.timeout, "seconds a run may take before it is aborted")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--dir", options.dir, "folder for the files (default: the temporary folder)");
  app.add_flag("--keep", options.keep, "keep the files");
  app.add_option("--memory", options.memory,
                 "memory budget of each key's rebuild on the default path (K, M or G)")
      ->capture_default_str();
  app.add_option("--growth", options.growth,
                 "sizes of the growth table, e.g. --growth 1000000 4000000 16000000 (none: skip)");
  app.add_option("--odd-dates", options.oddDates,
                 "ascending dates of the type-14 key with both odd values (0 skips it)")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  if (!zt::ParseMemorySize(options.memory, &options.budget)) {
    std::fprintf(stderr, "rebuild_bench: --memory %s: not a size\n", options.memory.c_str());
    return 2;
  }
  zt::bench::g_budget = options.budget;
  return zt::bench::Run(options);
}
