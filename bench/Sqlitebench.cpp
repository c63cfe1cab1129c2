/*
 * Loads the benchmark rows into an SQLite table and times index builds and imports over them. Open
 * starts a new file with an empty table and Insert fills it inside one transaction; Load and
 * ImportAndIndex are both built from these two. CreateIndex and Reindex work on the connection
 * that Load left open, so Load comes first. Errors travel as text, with an empty string for
 * success, until Timed prints them and turns them into a failed Sample.
 */
#include "Sqlitebench.h"

#include <sqlite3.h>

#include <cstdio>
#include <functional>

namespace zt::bench {

namespace {

constexpr char kCreateTable[] =
    "CREATE TABLE t(id INTEGER, code TEXT, amount INTEGER, filler BLOB, status INTEGER)";
constexpr char kInsert[] = "INSERT INTO t VALUES(?1, ?2, ?3, zeroblob(?4), ?5)";
// SQLite binds & tighter than =, so this tests (status & 1) = 0. The leading blank lets it follow
// the column list directly.
constexpr char kLiveRows[] = " WHERE status & 1 = 0";

// Closes a prepared statement on every way out.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  // Finalizing a null statement does nothing, so a failed prepare needs no case of its own.
  ~Statement() { sqlite3_finalize(stmt); }
};

std::string IndexName(const std::string& column) { return "t_" + column; }

// For "id" this gives CREATE UNIQUE INDEX t_id ON t(id) WHERE status & 1 = 0; "code" lacks UNIQUE,
// as codes repeat.
std::string CreateIndexSql(const std::string& column) {
  const char* unique = column == "id" ? "UNIQUE " : "";
  return std::string("CREATE ") + unique + "INDEX " + IndexName(column) + " ON t(" + column +
         ")" + kLiveRows;
}

}  // namespace

SqliteBench::~SqliteBench() { sqlite3_close(db_); }

const char* SqliteBench::Version() { return sqlite3_libversion(); }

std::string SqliteBench::Exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
  // The message is allocated by SQLite, so it is copied before being freed; freeing null is
  // harmless.
  std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return sql + ": " + text;
}

std::string SqliteBench::Open(const std::string& file) {
  // Closes the connection of an earlier Load or import before its file may be removed; closing
  // null does nothing.
  sqlite3_close(db_);
  db_ = nullptr;
  std::remove(file.c_str());
  if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) return sqlite3_errmsg(db_);
  for (const char* sql : {"PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF", kCreateTable}) {
    std::string error = Exec(sql);
    if (!error.empty()) return error;
  }
  return "";
}

std::string SqliteBench::Insert(uint32_t count, const std::function<BenchRow(uint32_t)>& row) {
  std::string error = Exec("BEGIN");
  if (!error.empty()) return error;
  Statement insert;
  if (sqlite3_prepare_v2(db_, kInsert, -1, &insert.stmt, nullptr) != SQLITE_OK) {
    // The text is copied into the returned string before the Statement is finalized, so cleaning
    // up cannot change it.
    return sqlite3_errmsg(db_);
  }
  for (uint32_t i = 0; i < count; ++i) {
    const BenchRow r = row(i);
    sqlite3_bind_int(insert.stmt, 1, r.id);
    // SQLITE_TRANSIENT makes SQLite copy the text, since r is gone at the end of each pass.
    sqlite3_bind_text(insert.stmt, 2, r.code.data(), static_cast<int>(r.code.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int(insert.stmt, 3, r.amount);
    sqlite3_bind_int(insert.stmt, 4, kFillerSize);
    sqlite3_bind_int(insert.stmt, 5, r.deleted ? 1 : 0);
    if (sqlite3_step(insert.stmt) != SQLITE_DONE) return sqlite3_errmsg(db_);
    // A statement must be reset before it can take new bindings for the next row.
    sqlite3_reset(insert.stmt);
  }
  return Exec("COMMIT");
}

std::string SqliteBench::Load(const std::string& file, const RowSet& rows) {
  std::string error = Open(file);
  if (!error.empty()) return error;
  return Insert(rows.size(), [&](uint32_t i) { return rows.Row(i); });
}

Sample SqliteBench::ImportAndIndex(const std::string& file, const std::vector<BenchRow>& rows) {
  // Opening stays outside the timed work, and the rows are already in memory, so neither file
  // setup nor row generation counts.
  std::string error = Open(file);
  if (!error.empty()) {
    std::fprintf(stderr, "SQLite: %s\n", error.c_str());
    return Sample::Failed("failed");
  }
  return Timed([&] {
    std::string failed =
        Insert(static_cast<uint32_t>(rows.size()), [&](uint32_t i) { return rows[i]; });
    if (failed.empty()) failed = Exec("CREATE UNIQUE INDEX t_id ON t(id)");
    if (failed.empty()) failed = Exec("CREATE INDEX t_code ON t(code)");
    return failed;
  });
}

Sample SqliteBench::Timed(const std::function<std::string()>& work) {
  // Built before the clock so that trimming the heap and resetting the mark are not timed. For the
  // same reason the time is taken before the peak is read.
  HighWater memory;
  Stopwatch clock;
  std::string error = work();
  Sample s;
  s.seconds = clock.Seconds();
  s.peakMiB = memory.PeakMiB();
  s.ok = error.empty();
  if (!s.ok) {
    std::fprintf(stderr, "SQLite: %s\n", error.c_str());
    s.failure = "failed";
  }
  return s;
}

Sample SqliteBench::TimedExec(const std::string& sql) {
  return Timed([&] { return Exec(sql); });
}

Sample SqliteBench::CreateIndex(const std::string& column, int repeat) {
  return BestOf(repeat, [&] {
    // The drop runs outside TimedExec, so only the build is timed, and the last run leaves its
    // index in place.
    std::string error = Exec("DROP INDEX IF EXISTS " + IndexName(column));
    if (!error.empty()) return Sample::Failed("failed");
    return TimedExec(CreateIndexSql(column));
  });
}

Sample SqliteBench::Reindex(int repeat) {
  // Both indexes are made anew, so REINDEX finds the same partial ones whether or not CreateIndex
  // ran before.
  for (const char* column : {"id", "code"}) {
    if (!Exec("DROP INDEX IF EXISTS " + IndexName(column)).empty() ||
        !Exec(CreateIndexSql(column)).empty()) {
      return Sample::Failed("failed");
    }
  }
  return BestOf(repeat, [&] { return TimedExec("REINDEX t"); });
}

}  // namespace zt::bench
