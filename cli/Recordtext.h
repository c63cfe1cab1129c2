// A record given as text columns, as `ztdb add`, `ztdb load` and `ztdb dump`
// write and read it: the fields' values in catalogue order in their text
// forms (Textform.h), the status field last and optional; a dump's line
// also starts with its record number.
//
// Pure functions over a catalogue; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zt {
class TztDatabase;
}

namespace zt::cli {

// One record's values, read completely before any of them is stored: one
// byte vector per field, large enough for the field's value.
using Values = std::vector<std::vector<uint8_t>>;

// Reads the columns of one record. numbered: the first column is a record
// number (a dump's line), checked and passed over. A list database's link
// (field 0) is the list's to set: it is not read, and a dump's link column
// is passed over. On failure returns false and says why.
bool ParseRecordColumns(const TztDatabase& db, std::vector<std::string_view> columns,
                        bool numbered, Values* values, std::string* error);

// Puts values into the fields' values, the record cleared first; the
// fields of a list (anchors) stay empty: an anchor from the input (a dump
// of another database) would name entries that are not the new record's.
void StoreValues(TztDatabase* db, const Values& values);

}  // namespace zt::cli
