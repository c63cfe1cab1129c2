/*
 * Turns the text columns of one record into one byte vector per field, and copies such vectors
 * into a database's fields. ParseRecordColumns drops the columns that are not the input's to set
 * and hands the rest to ParseColumns, which sizes a vector for each field and has ParseValue fill
 * it. StoreValues is a separate, later step, so a record that fails to parse leaves the database's
 * fields as they were.
 */
#include "Recordtext.h"

#include <algorithm>
#include <cstring>

#include "core/Database.h"
#include "core/Dbtypes.h"
#include "Lineio.h"
#include "Openeddatabase.h"
#include "Textform.h"

namespace zt::cli {

namespace {

// columns hold the values of the fields from `first` on.
bool ParseColumns(const TztDatabase& db, const std::vector<std::string_view>& columns,
                  size_t first, Values* values, std::string* error) {
  const size_t n = static_cast<size_t>(db.FieldCount);
  const size_t given = n - first;
  // With 5 fields and first 1, given is 4: 4 columns pass, and so do 3, with the status left out.
  if (columns.size() != given && columns.size() != given - 1) {
    *error = "expected " + std::to_string(given) + " values (or " + std::to_string(given - 1) +
             " without the status field), got " + std::to_string(columns.size());
    return false;
  }
  values->assign(n, {});
  for (size_t i = 0; i < n; ++i) {
    // The larger size wins because ParseValue writes ValueSize bytes here while StoreValues later
    // reads KeySize bytes.
    const TztDatabaseField& f = *db.Fields[i];
    (*values)[i].assign(
        static_cast<size_t>(std::max<int64_t>(f.KeySize, ValueSize(f.Type, f.Count))), 0);
    // Skipped fields keep their zero bytes. The test i < first must come first, as i - first would
    // wrap around below it.
    if (i < first || i - first == columns.size()) continue;  // link, or status left out
    std::string why;
    if (!ParseValue(columns[i - first], f.Type, f.Count, (*values)[i].data(), &why)) {
      *error = DescribeField(db, static_cast<int32_t>(i)) + ": " + why;
      return false;
    }
  }
  return true;
}

}  // namespace

bool ParseRecordColumns(const TztDatabase& db, std::vector<std::string_view> columns,
                        bool numbered, Values* values, std::string* error) {
  if (numbered) {
    int32_t record = 0;
    // A numbered record needs at least one column, as front() has no meaning on an empty vector.
    if (!ParseRecordNumber(columns.front(), &record, error)) return false;
    columns.erase(columns.begin());
  }
  size_t first = 0;
  if (db.IsListDatabase()) {
    // A dump carries the link column; the list gives the entry a new link.
    if (numbered && !columns.empty()) columns.erase(columns.begin());
    first = 1;
  }
  return ParseColumns(db, columns, first, values, error);
}

void StoreValues(TztDatabase* db, const Values& values) {
  db->ClearRecord();
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    TztDatabaseField* f = db->Fields[i].get();
    if (KeyKind(f->Kind) == KIND_LIST) continue;
    std::memcpy(f->Value, values[i].data(), static_cast<size_t>(f->KeySize));
  }
}

}  // namespace zt::cli
