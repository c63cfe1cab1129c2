// Line helpers of the ztdb commands that read and write records as text: one
// record per line, its field values separated by tabs (text forms escape their
// own tabs, see Textform.h), and record numbers given as arguments.
//
// Pure functions; any thread may call them.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace zt::cli {

// The line without one trailing carriage return (a line read from a file with
// CR LF ends). Text forms write a carriage return as \r, so it is never data.
inline std::string_view TrimLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The tab-separated columns of a line: n tabs give n + 1 columns, so an empty
// line is one empty column. The views point into line.
inline std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> columns;
  for (size_t pos = 0;;) {
    const size_t tab = line.find('\t', pos);
    if (tab == std::string_view::npos) {
      columns.push_back(line.substr(pos));
      return columns;
    }
    columns.push_back(line.substr(pos, tab - pos));
    pos = tab + 1;
  }
}

// Reads a record number: decimal digits only, 1..2147483647 (record 0 is
// reserved). On failure returns false, leaves *out untouched and, when error
// is given, says why.
inline bool ParseRecordNumber(std::string_view text, int32_t* out, std::string* error) {
  const auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const std::string quoted = "\"" + std::string(text) + "\"";
  for (char c : text)
    if (c < '0' || c > '9') return fail("record number " + quoted + " is not a decimal number");
  if (text.empty()) return fail("record number is empty");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return fail("record number " + quoted + " is too large");
  if (n == 0) return fail("record number 0 is reserved: records start at 1");
  *out = static_cast<int32_t>(n);
  return true;
}

}  // namespace zt::cli
