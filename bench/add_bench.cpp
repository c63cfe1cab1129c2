// add_bench: how fast records are added one at a time, next to SQLite
// inserting the same rows.
//
// N rows of the benchmark data set (Benchdata.h) with their ids shuffled go,
// one AddRecord each, into a new database of BENCHT's catalogue: a unique
// tree key on ID and a tree key on CODE (deleted rows are left out: an add
// makes a live record). SQLite inserts the same rows into a table with a unique index on
// id and an index on code, in one transaction, with journal_mode=OFF and
// synchronous=OFF. Each side starts from empty files in a temporary folder;
// afterwards every tenth id is looked up in the engine's key, so that a fast
// wrong answer shows as such.
#include <CLI/CLI.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "Benchdata.h"
#include "core/Database.h"
#include "core/Dbtypes.h"
#include "Measure.h"

namespace zt::bench {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSeed = 0x5a7462656e636832ULL;
constexpr char kAddDatabase[] = "BENCHA";

struct Options {
  uint32_t n = 100000;
  std::string dir;
  bool keep = false;
};

Sample EngineAdds(const RowSet& rows, const std::string& folder, uint32_t* added) {
  TztDatabase db;
  BenchValues v;
  const std::string path = folder + "/" + kAddDatabase;
  if (DeclareBenchCatalogue(db, v, KIND_TREE, rows.size()) != DB_OK || db.Create(path) != DB_OK) {
    return Sample::Failed("create");
  }
  HighWater memory;
  Stopwatch clock;
  *added = 0;
  for (uint32_t i = 0; i < rows.size(); ++i) {
    const BenchRow row = rows.Row(i);
    if (row.deleted) continue;
    db.ClearRecord();
    v.id = row.id;
    std::memset(v.code, 0, sizeof v.code);
    std::memcpy(v.code, row.code.data(), std::min<size_t>(row.code.size(), kCodeSize - 1));
    v.amount = row.amount;
    const int32_t status = db.AddRecord();
    if (status != DB_OK) return Sample::Failed("add " + std::to_string(status));
    ++*added;
  }
  Sample s;
  s.seconds = clock.Seconds();
  s.peakMiB = memory.PeakMiB();
  s.ok = true;
  for (uint32_t i = 0; i < rows.size(); i += 10) {
    const BenchRow row = rows.Row(i);
    v.id = row.id;
    const int32_t found = db.GetRecord(0, KEY_EQUAL, 0);
    if (found != (row.deleted ? DB_END_OF_FILE : DB_OK)) return Sample::Failed("wrong answer");
  }
  db.Close();
  return s;
}

Sample SqliteInserts(const RowSet& rows, const std::string& folder) {
  sqlite3* db = nullptr;
  if (sqlite3_open((folder + "/add.sqlite").c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return Sample::Failed("open");
  }
  const char* setup =
      "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
      "CREATE TABLE t(id INTEGER, code TEXT, amount INTEGER, filler BLOB, status INTEGER);"
      "CREATE UNIQUE INDEX t_id ON t(id); CREATE INDEX t_code ON t(code);";
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?,?,0)", -1, &insert, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return Sample::Failed("setup");
  }
  const char filler[kFillerSize] = {};
  HighWater memory;
  Stopwatch clock;
  bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (uint32_t i = 0; ok && i < rows.size(); ++i) {
    const BenchRow row = rows.Row(i);
    if (row.deleted) continue;
    sqlite3_bind_int(insert, 1, row.id);
    sqlite3_bind_text(insert, 2, row.code.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 3, row.amount);
    sqlite3_bind_blob(insert, 4, filler, kFillerSize, SQLITE_STATIC);
    ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
  }
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  Sample s;
  s.seconds = clock.Seconds();
  s.peakMiB = memory.PeakMiB();
  s.ok = ok;
  if (!ok) s.failure = sqlite3_errmsg(db);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return s;
}

void PrintRow(const char* what, const Sample& s, uint32_t added) {
  if (!s.ok) {
    std::printf("%-34s %12s\n", what, s.failure.c_str());
    return;
  }
  std::printf("%-34s %12.3f %14.0f %10.1f\n", what, s.seconds, added / s.seconds, s.peakMiB);
}

int Run(const Options& options) {
  const std::string parent = options.dir.empty() ? fs::temp_directory_path().string() : options.dir;
  const std::string folder = MakeRunFolder(parent, "add_bench");
  if (folder.empty()) {
    std::fprintf(stderr, "cannot make a folder under %s\n", parent.c_str());
    return 1;
  }
  const RowSet rows(options.n, IdOrder::kRandom, kSeed);
  uint32_t added = 0;
  const Sample engine = EngineAdds(rows, folder, &added);
  const Sample sqlite = SqliteInserts(rows, folder);
  std::printf("%u rows with random ids, %u added (deleted rows left out); folder %s\n",
              options.n, added, folder.c_str());
  std::printf("%-34s %12s %14s %10s\n", "task", "seconds", "records/s", "peak MiB");
  PrintRow("engine: AddRecord, one per row", engine, added);
  PrintRow("SQLite: INSERT, one transaction", sqlite, added);
  if (!options.keep) fs::remove_all(folder);
  return engine.ok && sqlite.ok ? 0 : 1;
}

}  // namespace
}  // namespace zt::bench

int main(int argc, char** argv) {
  zt::bench::Options options;
  CLI::App app{"add_bench: records added one at a time, next to SQLite inserting the same rows"};
  app.add_option("--n", options.n, "rows (ids shuffled)")->check(CLI::Range(1u, 100000000u));
  app.add_option("--dir", options.dir, "folder for the run's files (default: the temporary folder)");
  app.add_flag("--keep", options.keep, "keep the files afterwards");
  CLI11_PARSE(app, argc, argv);
  return zt::bench::Run(options);
}
