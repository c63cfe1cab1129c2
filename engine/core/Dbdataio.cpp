// The change log: text forms of values, the entry writer with its cut-back,
// and attaching, detaching and guarding the log of a database.
#include "core/Dbdataio.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/Database.h"
#include "core/Dbdate.h"
#include "core/Dbtypes.h"
#include "core/Dbwait.h"
#include "base/Endian.h"

namespace zt {

namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr int32_t kLineEndLength = 2;
constexpr char kKeyMark = '?';
constexpr char kFieldMark = '#';
// Where a list link keeps the value its text form shows.
constexpr int32_t kLinkValueOffset = 12;
// Room for one element's text: a double printed in full is about 320
// characters.
constexpr size_t kElementTextSize = 400;
// Parents above parents are followed this far; a longer chain can only be a
// binding that loops.
constexpr int32_t kMaxParentDepth = 16;

// A NUL-terminated text being built in a buffer of LOG_TEXT_SIZE bytes.
class TextOut {
 public:
  explicit TextOut(char* text) : text_(text) { text_[0] = '\0'; }
  int32_t length() const { return length_; }
  // False (and nothing added) when the text would not fit.
  bool Append(const char* s, size_t n) {
    if (static_cast<size_t>(length_) + n >= static_cast<size_t>(LOG_TEXT_SIZE)) return false;
    std::memcpy(text_ + length_, s, n);
    length_ += static_cast<int32_t>(n);
    text_[length_] = '\0';
    return true;
  }
  // A character of a text value; line breaks become "\r" and "\n" so that
  // the value stays on its line.
  bool AppendTextChar(char c) {
    if (c == '\r') return Append("\\r", 2);
    if (c == '\n') return Append("\\n", 2);
    return Append(&c, 1);
  }
  void Clear() {
    length_ = 0;
    text_[0] = '\0';
  }

 private:
  char* text_;
  int32_t length_ = 0;
};

bool AllZero(const uint8_t* value, int64_t size) {
  for (int64_t i = 0; i < size; ++i) {
    if (value[i] != 0) return false;
  }
  return true;
}

// Text of 8-bit (unitSize 1) or 16-bit characters, each written as its low
// byte, up to the first zero or count characters.
int32_t FormatText(TextOut* out, int32_t unitSize, int32_t count, const uint8_t* value) {
  for (int32_t i = 0; i < count; ++i) {
    const char c = static_cast<char>(value[static_cast<int64_t>(i) * unitSize]);
    if (c == '\0') break;
    if (!out->AppendTextChar(c)) {
      out->Clear();
      return DB_TEXT_TOO_LONG;
    }
  }
  return DB_OK;
}

// One element's text, written into a buffer of kElementTextSize bytes.
int FormatElement(char* s, int32_t type, const uint8_t* e) {
  switch (type) {
    case TYPE_SHORT_RAW:
    case TYPE_SHORT:
    case TYPE_SHORT_TEXT:
    case TYPE_SHORT_RTEXT:
      return std::snprintf(s, kElementTextSize, "%d", static_cast<int16_t>(Load16(e)));
    case TYPE_LONG_RAW:
    case TYPE_LONG:
    case TYPE_LONG_TEXT:
    case TYPE_LONG_RTEXT:
    case TYPE_LONG_DESC:
      return std::snprintf(s, kElementTextSize, "%" PRId32, static_cast<int32_t>(Load32(e)));
    case TYPE_INT64_RAW:
    case TYPE_INT64:
      return std::snprintf(s, kElementTextSize, "%" PRId64, static_cast<int64_t>(Load64(e)));
    case TYPE_DOUBLE: {
      const uint64_t bits = Load64(e);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return std::snprintf(s, kElementTextSize, "%8.8f", d);
    }
    case TYPE_BYTE:
      return std::snprintf(s, kElementTextSize, "%02x", e[0]);
    case TYPE_TIME:
      return std::snprintf(s, kElementTextSize, "%02d/%02d/%04d", e[TIME_DAY_OFFSET],
                           e[TIME_MONTH_OFFSET] + 1, Load16(e + TIME_YEAR_OFFSET));
    default:  // TYPE_DATE, TYPE_DATE_TIME
      return std::snprintf(
          s, kElementTextSize, "%02d/%02d/%04d %02d:%02d:%02d (%02d %02d %02d)",
          GetDateMember(e, DATE_DAY_OFFSET), GetDateMember(e, DATE_MONTH_OFFSET) + 1,
          GetDateMember(e, DATE_YEAR_OFFSET), GetDateMember(e, DATE_HOUR_OFFSET),
          GetDateMember(e, DATE_MINUTE_OFFSET), GetDateMember(e, DATE_SECOND_OFFSET),
          GetDateMember(e, DATE_EXTRA_OFFSET), GetDateMember(e, DATE_EXTRA_OFFSET + 2),
          GetDateMember(e, DATE_EXTRA_OFFSET + 4));
  }
}

// Elements separated by ','; once the text has reached the limit no further
// element is added, and one left over makes the value too long to log.
int32_t FormatElements(TextOut* out, int32_t type, int32_t count, const uint8_t* value) {
  const int64_t unit = UnitSize(type);
  char element[kElementTextSize];
  int32_t i = 0;
  for (; i < count && out->length() < LOG_ELEMENTS_TEXT_LIMIT; ++i) {
    const int n = FormatElement(element, type, value + i * unit);
    const bool fits = n >= 0 && static_cast<size_t>(n) < kElementTextSize &&
                      (i == 0 || out->Append(",", 1)) &&
                      out->Append(element, static_cast<size_t>(n));
    if (!fits) break;
  }
  if (i == count) return DB_OK;
  out->Clear();
  return DB_TEXT_TOO_LONG;
}

bool HasElementForm(int32_t type) {
  switch (type) {
    case TYPE_SHORT_RAW: case TYPE_SHORT: case TYPE_SHORT_TEXT: case TYPE_SHORT_RTEXT:
    case TYPE_LONG_RAW: case TYPE_LONG: case TYPE_LONG_TEXT: case TYPE_LONG_RTEXT:
    case TYPE_LONG_DESC: case TYPE_INT64_RAW: case TYPE_INT64: case TYPE_DOUBLE:
    case TYPE_BYTE: case TYPE_TIME: case TYPE_DATE: case TYPE_DATE_TIME:
      return true;
    default:
      return false;
  }
}

// 16-bit texts are equal up to their first zero unit.
bool WideTextsDiffer(const uint8_t* a, const uint8_t* b, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const uint16_t x = Load16(a + 2 * i), y = Load16(b + 2 * i);
    if (x != y) return true;
    if (x == 0) return false;
  }
  return false;
}

// ---- Writing ---------------------------------------------------------------

// Writes all of n bytes at the log's file pointer.
int32_t WriteAll(Tztdb* log, const char* s, int32_t n) {
  return log->Write(s, n) == n ? DB_OK : DB_WRITE_ERROR;
}

// One field line: mark, type, name, "=", the text form of value, CR LF.
// Nothing when the text form is empty and the field has LOG_SKIP_EMPTY
// (unless force is set).
int32_t WriteFieldLine(Tztdb* log, char mark, const TztDatabaseField& field,
                       const uint8_t* value, char* text, bool force) {
  int32_t status = FormatValue(text, field.Type, field.Count, value);
  if (status != DB_OK) return status;
  if (text[0] == '\0' && (field.Kind & LOG_SKIP_EMPTY) && !force) return DB_OK;
  char type[16];
  const int n = std::snprintf(type, sizeof type, "%c%02d", mark, static_cast<int>(field.Type));
  std::string prefix(type, static_cast<size_t>(n));
  prefix += field.Name;
  prefix += '=';
  status = WriteAll(log, prefix.data(), static_cast<int32_t>(prefix.size()));
  if (status != DB_OK) return status;
  const size_t length = std::strlen(text);
  std::memcpy(text + length, kLineEnd, kLineEndLength);  // the buffer has room for it
  return WriteAll(log, text, static_cast<int32_t>(length) + kLineEndLength);
}

// The field lines of one entry, in catalogue order.
int32_t WriteFieldLines(TztDatabase* db, Tztdb* log, int32_t keyField, int32_t mode,
                        char* text) {
  int32_t status = DB_OK;
  for (int32_t i = 0; i < db->FieldCount && status == DB_OK; ++i) {
    const TztDatabaseField& field = *db->Fields[i];
    if ((field.Kind & LOG_EXCLUDE) || field.Name.empty() || field.Value == nullptr) continue;
    const bool isKey = i == keyField;
    if (mode == LOG_MODE_PARENT && !isKey) continue;
    const uint8_t* saved =
        db->SavedRecord ? db->SavedRecord.get() + field.RecordOffset : nullptr;
    const bool changed = mode == LOG_MODE_UPDATE && saved != nullptr &&
                         LogValueDiffers(field, saved);
    if (mode == LOG_MODE_UPDATE && !isKey && !changed) continue;
    char mark = isKey ? kKeyMark : kFieldMark;
    if (isKey && changed) {
      // The old key names the record the change belongs to.
      status = WriteFieldLine(log, kKeyMark, field, saved, text, true);
      mark = kFieldMark;
    }
    if (status == DB_OK) status = WriteFieldLine(log, mark, field, field.Value, text, false);
  }
  return status;
}

// The header line and the field lines of db's own entry.
int32_t WriteOwnEntry(TztDatabase* db, Tztdb* log, int32_t keyField, int32_t mode,
                      const std::string& name) {
  std::unique_ptr<char[]> text(new (std::nothrow) char[LOG_TEXT_SIZE + kLineEndLength]);
  if (!text) return DB_NO_MEMORY;
  std::string header = ":" + name + kLineEnd;
  int32_t status = WriteAll(log, header.data(), static_cast<int32_t>(header.size()));
  if (status == DB_OK) status = WriteFieldLines(db, log, keyField, mode, text.get());
  return status;
}

// Cuts the log back to length, so that no part of a failed entry stays;
// a file that refuses is given a few more chances.
void CutBack(Tztdb* log, uint32_t length) {
  RetryBounded([&] { return log->SetSize(length) == DB_OK ? DB_OK : DB_WRITE_ERROR; });
}

int32_t WriteEntry(TztDatabase* db, Tztdb* log, int32_t keyField, int32_t mode,
                   int32_t depth) {
  if (depth > kMaxParentDepth) return DB_BAD_PARENT_RECORD;
  const std::string name = LogDatabaseName(db->Path);
  if (name.size() > LOG_MAX_NAME_LENGTH) return DB_INVALID_NAME;
  const int32_t start = log->Seek(0, SEEK_FROM_END);
  if (start < 0) return DB_WRITE_ERROR;
  int32_t status = DB_OK;
  // The parent entry says which parent record the list entry belongs to;
  // it belongs to this entry and goes with it when this one fails.
  if (db->Parent != nullptr) {
    status = WriteEntry(db->Parent, log, db->Parent->LogKeyField, LOG_MODE_PARENT, depth + 1);
  }
  if (status == DB_OK) status = WriteOwnEntry(db, log, keyField, mode, name);
  if (status == DB_OK && db->WriteThrough && log->Flush() != DB_OK) status = DB_WRITE_ERROR;
  if (status != DB_OK) CutBack(log, static_cast<uint32_t>(start));
  log->Seek(0, SEEK_FROM_END);
  return status;
}

// Takes the log's header lock, waiting while another process holds it.
int32_t LockLog(Tztdb* log) {
  return WaitLockByte(log, HEADER_LOCK_OFFSET) == DB_OK ? DB_OK : DB_WRITE_ERROR;
}

// Releases the header lock; false when it cannot be released.
bool UnlockLog(Tztdb* log) { return ReleaseLockByte(log, HEADER_LOCK_OFFSET) == DB_OK; }

// Opens the log, creating it when it does not exist. Creating empties a
// file, so it is done only for a missing log (one that is busy or
// unreadable keeps its entries), and only exclusively: of two writers that
// both find the log missing, the second must not empty the first one's
// entries, which it holds open.
int32_t OpenLog(Tztdb* log, const std::string& path) {
  int32_t status = log->Open(path);
  if (status != DB_FILE_NOT_FOUND) return status;
  status = log->Create(path, OPEN_EXCLUSIVE, 0);
  if (status == DB_OK) {
    log->Close();
  } else if (status != DB_ACCESS_DENIED) {  // in use: someone else made it
    return status;
  }
  return log->Open(path);
}

bool AnyFieldChanged(const TztDatabase& db) {
  if (!db.SavedRecord) return false;
  for (int32_t i = 0; i < db.FieldCount; ++i) {
    const TztDatabaseField& field = *db.Fields[i];
    if (field.Value != nullptr &&
        LogValueDiffers(field, db.SavedRecord.get() + field.RecordOffset)) {
      return true;
    }
  }
  return false;
}

}  // namespace

int32_t FormatValue(char* text, int32_t type, int32_t count, const uint8_t* value) {
  TextOut out(text);
  const int64_t size = static_cast<int64_t>(UnitSize(type)) * count;
  if (count < 1 || value == nullptr || AllZero(value, size)) return DB_OK;
  switch (type) {
    case TYPE_CHARACTER:
    case TYPE_STRING:
    case TYPE_ISTRING:
      return FormatText(&out, 1, count, value);
    case TYPE_WSTRING:
    case TYPE_IWSTRING:
      return FormatText(&out, 2, count, value);
    case TYPE_LINK: {
      char s[kElementTextSize];
      const int n = std::snprintf(s, sizeof s, "%" PRIu32, Load32(value + kLinkValueOffset));
      out.Append(s, static_cast<size_t>(n));
      return DB_OK;
    }
    default:
      return HasElementForm(type) ? FormatElements(&out, type, count, value) : DB_OK;
  }
}

std::string LogDatabaseName(const std::string& resolvedPath) {
  const size_t slash = resolvedPath.find_last_of("\\/");
  std::string name = slash == std::string::npos ? resolvedPath : resolvedPath.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

bool LogValueDiffers(const TztDatabaseField& field, const uint8_t* saved) {
  const uint8_t* value = field.Value;
  switch (field.Type) {
    case TYPE_STRING:
    case TYPE_ISTRING:
      return std::strncmp(reinterpret_cast<const char*>(value),
                          reinterpret_cast<const char*>(saved),
                          static_cast<size_t>(field.KeySize)) != 0;
    case TYPE_WSTRING:
    case TYPE_IWSTRING:
      return WideTextsDiffer(value, saved, field.Count);
    case TYPE_LINK:
      return Load32(value + kLinkValueOffset) != Load32(saved + kLinkValueOffset);
    default:
      return std::memcmp(value, saved, static_cast<size_t>(field.KeySize)) != 0;
  }
}

int32_t WriteLogEntry(TztDatabase* database, Tztdb* log, int32_t keyField, int32_t mode) {
  if (database == nullptr || log == nullptr || !log->IsOpen()) return DB_WRITE_ERROR;
  return WriteEntry(database, log, keyField, mode, 0);
}

int32_t TztDatabase::SetChangeLog(std::string path, int32_t keyField, int32_t enable) {
  if (!enable) {
    if (LogFile) {
      LogFile->Close();
      LogFile.reset();
      LogActive = false;
    }
    return DB_OK;
  }
  if (LogFile) return DB_NO_RESULT;
  // A failed attach keeps no log object: the record writes would otherwise
  // fail on it, and a second attach would be refused.
  std::unique_ptr<Tztdb> log(new (std::nothrow) Tztdb);
  if (!log) return DB_NO_MEMORY;
  if (path.empty()) return DB_CANT_OPEN;
  LogKeyField = keyField;
  const int32_t status = OpenLog(log.get(), path);
  if (status != DB_OK) return status;
  log->Seek(0, SEEK_FROM_END);
  LogFile = std::move(log);
  LogActive = true;
  LogPath = path;
  return DB_OK;
}

namespace {

// The entry of mode under the log's header lock. The lock is taken also
// while the log is empty: two first entries written at once would land on
// the same bytes.
int32_t LockedEntry(TztDatabase* db, int32_t mode) {
  Tztdb* log = db->LogFile.get();
  if (!log->IsOpen()) return DB_WRITE_ERROR;
  int32_t status = LockLog(log);
  if (status != DB_OK) return status;
  const bool write = mode != LOG_MODE_UPDATE || AnyFieldChanged(*db);
  status = write ? WriteLogEntry(db, log, db->LogKeyField, mode) : DB_OK;
  if (!UnlockLog(log)) {
    // A header lock that stays held would make every later entry wait for
    // ever, here and in every other process. Letting go of the file drops
    // it; the closed log left in its place fails every later entry.
    std::unique_ptr<Tztdb> closed(new (std::nothrow) Tztdb);
    if (closed) db->LogFile = std::move(closed);
  }
  return status;
}

}  // namespace

int32_t TztDatabase::LogAddedRecord() { return LockedEntry(this, LOG_MODE_ADD); }

int32_t TztDatabase::LogUpdatedRecord() { return LockedEntry(this, LOG_MODE_UPDATE); }

}  // namespace zt
