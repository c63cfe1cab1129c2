// The change log: a text file to which every added and every changed record
// of a database is appended as a short block of lines.
//
// Format (docs/change-log.md): lines end in CR LF. An entry is a header line
// ":" + database name, the key line "?" + type (two digits) + field name +
// "=" + text form, and "#" lines of the same shape for the other fields that
// are written. An added record writes every named field that is not
// LOG_EXCLUDE (and not empty under LOG_SKIP_EMPTY); an update writes the key
// line and the fields that changed, and when the key itself changed, the old
// key as the "?" line and the new one as a "#" line. The entry of a list
// database bound to a parent is preceded by a parent entry: the parent's
// header and key line only.
//
// An entry is written whole or not at all: a failure cuts the log back to
// where the entry (with its parent entry) began, and is reported. Processes
// that share a log keep their entries apart with the log's header lock
// (byte 0, length 1), held around each entry.
//
// The database members used here (LogFile, LogPath, LogKeyField, LogActive)
// and the operations SetChangeLog, LogAddedRecord and LogUpdatedRecord are
// declared in Database.h. Thread safety: that of the database object.
#pragma once

#include <cstdint>
#include <string>

namespace zt {

class TztDatabase;
class TztDatabaseField;
class Tztdb;

// Size of the text buffer of FormatValue, terminator included.
constexpr int32_t LOG_TEXT_SIZE = 32768;
// A value of several elements is cut off once its text reaches this length.
constexpr int32_t LOG_ELEMENTS_TEXT_LIMIT = 500;
// Longest database name a header line may carry.
constexpr size_t LOG_MAX_NAME_LENGTH = 30;

// Modes of WriteLogEntry.
constexpr int32_t LOG_MODE_ADD = 0;
constexpr int32_t LOG_MODE_UPDATE = 1;
constexpr int32_t LOG_MODE_PARENT = 2;  // header and key line only

// The text form of a value of count elements of a field type, as a
// NUL-terminated text in text. A value whose bytes are all zero has the
// empty form. 0; -41 when a value of several elements reaches
// LOG_ELEMENTS_TEXT_LIMIT characters before its last element, or a text
// does not fit the buffer (text is then empty).
// REQUIRES: text has LOG_TEXT_SIZE bytes; value has UnitSize(type) x count
// readable bytes.
int32_t FormatValue(char* text, int32_t type, int32_t count, const uint8_t* value);

// The name a header line carries for a database at resolvedPath: the text
// after the last '\' or '/', cut at its last '.'.
std::string LogDatabaseName(const std::string& resolvedPath);

// Whether a field's current value differs from the same field's bytes in
// saved (a record image): texts up to their terminator, type 15 by its
// 32-bit value at byte 12 only, every other type byte by byte.
bool LogValueDiffers(const TztDatabaseField& field, const uint8_t* saved);

// Appends one entry for the database's current record to log: mode
// LOG_MODE_ADD, LOG_MODE_UPDATE (against SavedRecord) or LOG_MODE_PARENT.
// keyField is the field of the "?" line. The caller holds the log's header
// lock. 0; -42 for a database name over LOG_MAX_NAME_LENGTH characters
// (nothing written); -41 from FormatValue; -3 when a write or the flush
// (WriteThrough) fails, or the log is not open; -38 for a chain of parents
// that loops; -24. On failure the log is cut back to its length before the
// call, the parent entry included.
int32_t WriteLogEntry(TztDatabase* database, Tztdb* log, int32_t keyField, int32_t mode);

}  // namespace zt
