// The SQLite side of the benchmark: the same rows in a table, and the time
// SQLite takes to build its indexes over them.
//
// Table t(id INTEGER, code TEXT, amount INTEGER, filler BLOB, status
// INTEGER) holds every row, deleted ones included, as the record file does;
// the indexes are partial (WHERE status & 1 = 0), so that they hold the live
// rows as the engine's keys do. The database runs with journal_mode=OFF and
// synchronous=OFF and otherwise SQLite's defaults (page cache, temporary
// files); the table is loaded inside one transaction before any timing.
//
// Thread safety: one thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Benchdata.h"
#include "Measure.h"

struct sqlite3;

namespace zt::bench {

class SqliteBench {
 public:
  SqliteBench() = default;
  ~SqliteBench();
  SqliteBench(const SqliteBench&) = delete;
  SqliteBench& operator=(const SqliteBench&) = delete;

  // Creates the database file anew and loads the rows. "" or an error text.
  std::string Load(const std::string& file, const RowSet& rows);

  // Times CREATE INDEX on column "id" (unique) or "code": each run drops
  // the index first, untimed. The index stays.
  Sample CreateIndex(const std::string& column, int repeat);
  // Times REINDEX of the table with both indexes in place.
  Sample Reindex(int repeat);
  // Times an import into a new database file: the rows inserted in one
  // transaction into the empty table, then a unique index on "id" and an
  // index on "code" created (over every row: all are live).
  Sample ImportAndIndex(const std::string& file, const std::vector<BenchRow>& rows);

  static const char* Version();

 private:
  // "" or SQLite's message.
  std::string Exec(const std::string& sql);
  // Creates the database file anew with the empty table.
  std::string Open(const std::string& file);
  // Inserts row(0) .. row(count - 1) in one transaction.
  std::string Insert(uint32_t count, const std::function<BenchRow(uint32_t)>& row);
  // Times work, which gives "" or an error text (printed).
  Sample Timed(const std::function<std::string()>& work);
  Sample TimedExec(const std::string& sql);

  sqlite3* db_ = nullptr;
};

}  // namespace zt::bench
