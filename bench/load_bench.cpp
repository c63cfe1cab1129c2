// load_bench: the engine's load of a data set (records appended, both tree
// keys and the delete list written by the bulk rebuild) next to SQLite
// importing the same rows into a table and creating the same indexes, in
// the same run on the same disk.
//
// The rows are the live rows of the benchmark data set (Benchdata.h), made
// in memory before any timing: record images for the engine, values for
// SQLite. ID is unique on both sides; CODE repeats.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Benchdata.h"
#include "Measure.h"
#include "Sqlitebench.h"
#include "core/Database.h"
#include "core/Dbtypes.h"
#include "rebuild/Load.h"

namespace zt::bench {
namespace {

constexpr uint64_t kSeed = 20240611;

struct Options {
  uint32_t n = 1000000;
  std::string dir;
  bool keep = false;
};

Sample EngineLoad(const std::string& folder, const std::vector<BenchRow>& rows, uint32_t n) {
  const std::string path = folder + "/" + kTreeDatabase;
  TztDatabase db;
  if (DeclareBenchDatabase(&db, KIND_TREE, n) != 0 || db.Create(path) != 0) {
    return Sample::Failed("not created");
  }
  db.Close();
  std::vector<uint8_t> images(rows.size() * kRecordSize);
  for (size_t i = 0; i < rows.size(); ++i) EncodeBenchRow(&db, rows[i], &images[i * kRecordSize]);
  StageClock stages(&db);
  HighWater memory;
  Stopwatch clock;
  LoadResult result;
  const int32_t status = LoadRecords(&db, path, images.data(), static_cast<uint32_t>(rows.size()),
                                     {}, &result);
  Sample s;
  s.seconds = clock.Seconds();
  s.peakMiB = memory.PeakMiB();
  s.stages = stages.Durations();
  s.ok = status == 0 && result.loaded == rows.size();
  if (!s.ok) s.failure = std::to_string(status);
  return s;
}

int Run(const Options& options) {
  const std::string folder = MakeRunFolder(options.dir, "load_bench");
  if (folder.empty()) {
    std::fprintf(stderr, "load_bench: cannot make a folder for the files\n");
    return 1;
  }
  RowSet all(options.n, IdOrder::kRandom, kSeed);
  std::vector<BenchRow> rows;
  rows.reserve(all.size());
  for (uint32_t i = 0; i < all.size(); ++i) {
    BenchRow row = all.Row(i);
    if (!row.deleted) rows.push_back(std::move(row));
  }
  std::printf("load_bench: %zu rows of %d bytes (the live rows of N = %u), ids shuffled, "
              "codes of 6-20 characters, one in ten repeated\n",
              rows.size(), kRecordSize, options.n);
  std::printf("engine: LoadRecords into an empty database, tree keys ID (unique) and CODE\n");
  std::printf("SQLite %s: journal_mode=OFF, synchronous=OFF; insert in one transaction, then "
              "CREATE UNIQUE INDEX on id and CREATE INDEX on code\n",
              SqliteBench::Version());
  std::printf("files: %s%s\n\n", folder.c_str(), options.keep ? " (kept)" : "");
  const Sample ours = EngineLoad(folder, rows, options.n);
  SqliteBench sqlite;
  const Sample theirs = sqlite.ImportAndIndex(folder + "/load.sqlite", rows);
  std::printf("%-24s %10s %9s | %-24s %10s %9s | %7s\n", "engine", "time s", "peak MiB", "SQLite",
              "time s", "peak MiB", "time x");
  char ratio[32] = "-";
  if (ours.ok && theirs.ok && theirs.seconds > 0) {
    std::snprintf(ratio, sizeof ratio, "%.2f", ours.seconds / theirs.seconds);
  }
  std::printf("%-24s %10s %9.1f | %-24s %10s %9.1f | %7s\n", "load + index", FormatSeconds(ours).c_str(),
              ours.peakMiB, "import + index", FormatSeconds(theirs).c_str(), theirs.peakMiB, ratio);
  std::string line;
  for (const auto& [stage, seconds] : ours.stages) {
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.3f", line.empty() ? "" : ", ", stage.c_str(), seconds);
    line += part;
  }
  std::printf("engine stages: %s\n", line.c_str());
  if (!options.keep) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  return ours.ok && theirs.ok ? 0 : 1;
}

}  // namespace
}  // namespace zt::bench

int main(int argc, char** argv) {
  zt::bench::Options options;
  CLI::App app{"Times the engine's load next to SQLite importing and indexing the same rows."};
  app.add_option("--n", options.n, "records of the data set (its live rows are loaded)")
      ->check(CLI::Range(1u, 20000000u))
      ->capture_default_str();
  app.add_option("--dir", options.dir, "folder for the files (default: the temporary folder)");
  app.add_flag("--keep", options.keep, "keep the files");
  CLI11_PARSE(app, argc, argv);
  return zt::bench::Run(options);
}
