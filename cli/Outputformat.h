// The record output of `ztdb dump` and `ztdb find` in the formats scripts
// read: TSV (the default: a header line, then one tab-separated line per
// record), CSV (the same cells, RFC 4180: commas, a cell in double quotes
// when it holds a comma or a quote, quotes inside doubled, CRLF line ends)
// and JSON (an array with one object per record and line: "#rec" the record
// number, then each field's name and its value's text form as a string).
//
// Every format carries the cells of the TSV form: the text forms of `ztdb
// add`, escapes included, so a value never spans lines and each format
// reads back to the same strings.
//
// Thread safety: one writer per thread; it keeps no state but its own.
#pragma once

#include <string>
#include <vector>

#include "core/Database.h"

namespace zt::cli {

enum class OutputFormat { kTsv, kCsv, kJson };

// The names of --format, in help order, and the format a name stands for.
constexpr const char* OUTPUT_FORMAT_NAMES[] = {"tsv", "csv", "json"};
OutputFormat OutputFormatNamed(const std::string& name);

class RecordWriter {
 public:
  RecordWriter(OutputFormat format, const TztDatabase& db);
  // What comes before the first record (the header line, or "[").
  void Begin(std::string* out) const;
  // The current record of the database, with its line end.
  void Append(const TztDatabase& db, std::string* out);
  // What comes after the last record.
  void End(std::string* out) const;

 private:
  OutputFormat format_;
  const TztDatabase* db_;
  std::vector<std::string> names_;  // the header cells, or the JSON keys
  bool first_ = true;
};

// A string as a JSON string literal: quotes, backslashes and control
// characters escaped; bytes that are not UTF-8 written as the characters of
// their code (U+0080..U+00FF), so the output is always valid JSON.
std::string JsonString(const std::string& text);

}  // namespace zt::cli
