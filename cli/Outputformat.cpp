/*
 * Turns database records into TSV, CSV or JSON text appended to a string of the caller. A
 * RecordWriter takes its column names from DumpHeader in its constructor; then come Begin, one
 * Append for each record and End, in that order. TSV goes through the dump line functions, while
 * CSV and JSON put their own quoting around the same FormatValue cells. Append clears first_,
 * which tells later calls whether a JSON object has already been written.
 */
#include "Outputformat.h"

#include <charconv>
#include <cstdio>

#include "Openeddatabase.h"
#include "Textform.h"

namespace zt::cli {

namespace {

// The length of the UTF-8 sequence at text[i], or 0 when none starts there.
size_t Utf8Length(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  uint32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, least = 0x10000;
  } else {
    // Left over are continuation bytes (80..BF), C0 and C1, which could only start overlong forms,
    // and F5 and up, which lie beyond U+10FFFF.
    return 0;
  }
  if (i + length > text.size()) return 0;
  // The shift leaves the lead byte's payload bits: mask 1F for length 2, 0F for 3, 07 for 4. C3 A9
  // gives 3, then (3 << 6) | 29 hex = E9.
  uint32_t cp = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800) and surrogates, which UTF-8 does
  // not allow.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

void AppendCsvCell(const std::string& cell, std::string* out) {
  if (cell.find_first_of(",\"\r\n") == std::string::npos) {
    out->append(cell);
    return;
  }
  out->push_back('"');
  for (char c : cell) {
    // A quote inside is doubled: a"b is written as "a""b".
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

// The text form of every field's value, as the TSV line has them.
std::string Cell(const TztDatabaseField& f) { return FormatValue(f.Value, f.Type, f.Count); }

}  // namespace

OutputFormat OutputFormatNamed(const std::string& name) {
  if (name == "csv") return OutputFormat::kCsv;
  if (name == "json") return OutputFormat::kJson;
  return OutputFormat::kTsv;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else if (c >= 0x80) {
      const size_t length = Utf8Length(text, i);
      if (length > 0) {
        out.append(text, i, length);
        // Steps over the whole sequence; continue skips the ++i below, which would pass one byte
        // too many.
        i += length;
        continue;
      }
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

RecordWriter::RecordWriter(OutputFormat format, const TztDatabase& db)
    : format_(format), db_(&db) {
  // The cells of the TSV header: escaped names hold no tab.
  const std::string header = DumpHeader(db);
  // "#rec", A and B split into three names, so field i has its name at names_[i + 1].
  for (size_t from = 0;;) {
    const size_t tab = header.find('\t', from);
    names_.push_back(header.substr(from, tab == std::string::npos ? tab : tab - from));
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
  // JSON keys must differ: an unnamed field goes by its index.
  for (size_t i = 1; format_ == OutputFormat::kJson && i < names_.size(); ++i) {
    // The cell at i belongs to field i - 1: an unnamed field 2 gets the key "#2".
    if (names_[i].empty()) names_[i] = "#" + std::to_string(i - 1);
  }
}

void RecordWriter::Begin(std::string* out) const {
  if (format_ == OutputFormat::kJson) {
    out->append("[\n");
    return;
  }
  if (format_ == OutputFormat::kTsv) {
    out->append(DumpHeader(*db_) + "\n");
    return;
  }
  for (size_t i = 0; i < names_.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendCsvCell(names_[i], out);
  }
  out->append("\r\n");
}

void RecordWriter::Append(const TztDatabase& db, std::string* out) {
  char number[16];
  const auto [end, ec] = std::to_chars(number, number + sizeof number, db.CurrentRecord);
  const std::string_view record(number, static_cast<size_t>(end - number));
  switch (format_) {
    case OutputFormat::kTsv:
      AppendDumpLine(db, out);
      break;
    case OutputFormat::kCsv:
      out->append(record);
      for (int32_t i = 0; i < db.FieldCount; ++i) {
        out->push_back(',');
        AppendCsvCell(Cell(*db.Fields[i]), out);
      }
      out->append("\r\n");
      break;
    case OutputFormat::kJson:
      // The separator goes before each object but the first, so no comma is left at the end.
      out->append(first_ ? "{" : ",\n{");
      out->append(JsonString(names_[0]) + ": ");
      out->append(record);
      for (int32_t i = 0; i < db.FieldCount; ++i) {
        out->append(", " + JsonString(names_[i + 1]) + ": " + JsonString(Cell(*db.Fields[i])));
      }
      out->push_back('}');
      break;
  }
  first_ = false;
}

void RecordWriter::End(std::string* out) const {
  // Without records the whole output is "[", a line end and "]".
  if (format_ == OutputFormat::kJson) out->append(first_ ? "]\n" : "\n]\n");
}

}  // namespace zt::cli
