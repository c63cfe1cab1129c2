// Text forms of field values: how ztdb shows a stored value on one line and
// reads it back. Every form read back gives the bytes it was printed from, so a
// dump can be added back; the few members a form leaves out read back as 0.
//
// Forms by type code (value = KeySize = UnitSize(type) * count bytes, stored
// little-endian):
//   1, 2, 20          unsigned 16-, 32-, 64-bit elements in decimal
//   6, 8, 10          signed 16-bit elements in decimal
//   5, 7, 9, 16       signed 32-bit elements in decimal
//   21                signed 64-bit elements in decimal
//   22                doubles, shortest decimal that reads back to the same
//                     double; "inf", "-inf", "nan", "-nan", and NaNs with
//                     another payload "nan(0x...)" with the 52 fraction bits
//   The elements of a multi-element value (count > 1) are separated by ",".
//   Input takes 1 to count elements; elements left out read back as 0.
//   4, 19             text up to its terminator; tab, newline, carriage
//                     return and backslash written \t, \n, \r, \\. Input holds
//                     at most count-1 bytes and no NUL.
//   23, 24            16-bit text shown as UTF-8 with the same escapes;
//                     surrogate pairs combined, a lone surrogate as \uXXXX.
//                     Input also takes \uXXXX (any unit but 0) and holds at
//                     most count-1 16-bit units. Invalid UTF-8 is refused.
//   Text bytes after the terminator are not shown and read back as 0.
//   0, 17             two lower-case hex digits per byte, all KeySize bytes;
//                     input takes exactly 2 * KeySize digits of either case.
//   14                dd/mm/yyyy (month shown as stored month + 1, so January
//                     is 01)
//   11, 18            dd/mm/yyyy hh:mm:ss; the three further members of the
//                     18-byte record are not shown and read back as 0.
//   Dates print whatever the members hold, zero-padded ("00/13/0000",
//   negative members with their sign), and read back to the same bytes.
//   3                 the status byte in decimal
//   12                status/serial; the last byte reads back as 0
//   13                first,last,count (list anchor)
//   15                parent,next,prev,stamp,serial (list link)
//   Other codes, and the fixed-size types with a count other than 1, are shown
//   in hex as type 0. A value of 0 bytes (count < 1) has the empty form.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zt::cli {

// Bytes of a value of the type: UnitSize(type) * count; 0 when count < 1.
int64_t ValueSize(int32_t type, int32_t count);

// The text form of the value.
// REQUIRES: value points to ValueSize(type, count) readable bytes.
std::string FormatValue(const uint8_t* value, int32_t type, int32_t count);

// Reads a text form into out. On failure returns false, leaves out untouched
// and, when error is given, says why.
// REQUIRES: out points to ValueSize(type, count) writable bytes.
bool ParseValue(std::string_view text, int32_t type, int32_t count, uint8_t* out,
                std::string* error);

}  // namespace zt::cli
