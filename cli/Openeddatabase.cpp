/*
 * Opens a database for the length of one command, turns its fields and records into text, and
 * words its failures. PrintWalk joins these: it reads each record through RetryWhileLocked, hands
 * the ones to be shown to a RecordWriter, and empties the gathered text into ctx.out in large
 * pieces. The record functions work on the database object's current record, so a read must have
 * succeeded before they are called. The failure texts are built from FailedFile and FailedReason
 * of the same object, as they stand at the moment of the call.
 */
#include "Openeddatabase.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include "core/Dbmain.h"
#include "database/Dbscan.h"
#include "base/Dbstatus.h"
#include "Outputformat.h"
#include "Textform.h"

namespace zt::cli {

namespace {

constexpr uint32_t kLockPollMs = 10;

// Output of a walk is handed to the stream in pieces of about this size.
constexpr size_t kOutputBytes = size_t{1} << 16;

// A name in the escaped form of a text value, so that a tab or a line end in
// a name cannot break the columns.
std::string EscapedName(const std::string& name) {
  std::vector<uint8_t> bytes(name.begin(), name.end());
  // The value ends in a zero byte and the count includes it: the name "AB" goes in as 3 bytes.
  bytes.push_back(0);
  return FormatValue(bytes.data(), TYPE_STRING, static_cast<int32_t>(bytes.size()));
}

}  // namespace

OpenedDatabase::OpenedDatabase() : db_(std::make_unique<TztDatabase>()) {}

OpenedDatabase::~OpenedDatabase() {
  // The object also exists when Open was not called or failed, so IsOpen decides whether there is
  // anything to close.
  if (db_->IsOpen) db_->Close();
}

int32_t OpenedDatabase::Open(const std::string& name, bool readOnly, std::ostream& notes,
                             int32_t waitMs) {
  // The catalogue is read once, outside the retry: a failure here returns at once, without using
  // up waitMs.
  int32_t status = db_->OpenCatalogue(name);
  if (status != DB_OK) return status;
  // A running rebuild keeps others out until it has finished (-4).
  status = RetryWhileLocked(
      waitMs, [&] { return db_->Open(name, 0, readOnly ? OPEN_READ_ONLY : 0); });
  // Printed whatever the open returned, so a note about a recovery is not lost when the open then
  // fails.
  if (!db_->RecoveryNote.empty()) notes << "ztdb: " << db_->RecoveryNote << "\n";
  return status;
}

// A name wins over a number: when field 5 is named "2", the argument 2 gives index 5. Names are
// compared exactly, case included. On failure *index is left alone, and error may be null.
bool ResolveField(const TztDatabase& db, std::string_view arg, int32_t* index, std::string* error) {
  for (int32_t i = 0; i < db.FieldCount; ++i) {
    // An unnamed field has an empty name, which an empty argument would otherwise match.
    if (!arg.empty() && db.Fields[i]->Name == arg) {
      *index = i;
      return true;
    }
  }
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
  // from_chars stops at the first character that is no digit, so end must have reached the end of
  // the argument: "3x" reads as 3 but is refused. A number too large for n shows in ec.
  const bool number = !arg.empty() && ec == std::errc() && end == arg.data() + arg.size();
  if (number && n < static_cast<uint32_t>(db.FieldCount)) {
    *index = static_cast<int32_t>(n);
    return true;
  }
  if (error) {
    *error = "no field \"" + std::string(arg) + "\": give a field name or an index 0.." +
             std::to_string(db.FieldCount - 1);
  }
  return false;
}

// index is not checked here; it must be from 0 to FieldCount - 1.
std::string DescribeField(const TztDatabase& db, int32_t index) {
  const std::string& name = db.Fields[index]->Name;
  std::string text = "field " + std::to_string(index);
  if (!name.empty()) text += " \"" + EscapedName(name) + "\"";
  return text;
}

std::string DumpHeader(const TztDatabase& db) {
  std::string line = "#rec";
  for (int32_t i = 0; i < db.FieldCount; ++i) line += "\t" + EscapedName(db.Fields[i]->Name);
  return line;
}

std::string DumpLine(const TztDatabase& db) {
  std::string line;
  AppendDumpLine(db, &line);
  // AppendDumpLine ends each line with a line feed, so this takes off just that.
  line.pop_back();
  return line;
}

void AppendDumpLine(const TztDatabase& db, std::string* line) {
  char number[16];
  const auto [end, ec] = std::to_chars(number, number + sizeof number, db.CurrentRecord);
  // to_chars writes no terminating zero; end marks where the digits stop.
  line->append(number, end);
  for (int32_t i = 0; i < db.FieldCount; ++i) {
    const TztDatabaseField& f = *db.Fields[i];
    line->push_back('\t');
    line->append(FormatValue(f.Value, f.Type, f.Count));
  }
  line->push_back('\n');
}

bool CurrentIsDeleted(const TztDatabase& db) {
  return db.IsDeletedValue();
}

int32_t RetryWhileLocked(int32_t waitMs, const std::function<int32_t()>& op) {
  using Clock = std::chrono::steady_clock;
  // The steady clock does not jump when the system time is set, so the wait keeps its length.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    int32_t status = op();
    // The deadline is tested after op, so op runs at least once even with waitMs 0. With waitMs 25
    // and a quick op the tries come at about 0, 10, 20 and 30 ms, and the last result is returned.
    if (status != DB_RECORD_LOCKED || Clock::now() >= deadline) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMs));
  }
}

int32_t PrintWalk(Context& ctx, TztDatabase* db, const Walk& walk) {
  RecordWriter writer(walk.format, *db);
  std::string text;
  // The opening text is in the buffer before the first read, so a walk that finds nothing still
  // prints its header.
  writer.Begin(&text);
  std::unique_ptr<TztRecordScan> scan;
  if (walk.readAhead && walk.then == 0) {
    scan = db->Scan(walk.index, walk.first == KEY_LAST, walk.flags);
    // Returns before anything has reached ctx.out; the header gathered in text is dropped.
    if (!scan) return DB_NO_MEMORY;
  }
  const auto get = [&](int32_t command) {
    // Each read gets the full waitMs of its own. A scan keeps its own place, so command matters
    // only to GetRecord.
    return RetryWhileLocked(walk.waitMs, [&] {
      return scan ? scan->Next() : db->GetRecord(walk.index, command, walk.flags);
    });
  };
  int32_t status = get(walk.first);
  // With `then` set, the record that `first` reached is only a starting point and is not printed.
  if (status == DB_OK && walk.then != 0) status = get(walk.then);
  for (; status == DB_OK; status = get(walk.next)) {
    // A key may still hold an entry of a record that another writer deleted.
    if (walk.showDeleted || !CurrentIsDeleted(*db)) writer.Append(*db, &text);
    if (text.size() >= kOutputBytes) {
      ctx.out.write(text.data(), static_cast<std::streamsize>(text.size()));
      text.clear();
    }
  }
  // A walk stopped by an error still writes the records gathered so far, but without the closing
  // text, so a JSON array stays open.
  if (status == DB_END_OF_FILE) writer.End(&text);
  ctx.out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return status == DB_END_OF_FILE ? DB_OK : status;
}

std::string StatusText(int32_t status) {
  return std::to_string(status) + " " + StatusMessage(status);
}

std::string FullFileNote(const TztDatabase& db, int32_t status) {
  if (status != DB_FILE_FULL_STATUS || db.FullFile.empty()) return std::string();
  return "; " + FileFullMessage(db.FullFile);
}

int FailWith(Context& ctx, int32_t status, const std::string& detail) {
  return ctx.Fail(StatusText(status) + ": " + detail);
}

namespace {

// What a status of an open says when the engine named no file.
std::string ReasonOfStatus(int32_t status) {
  switch (status) {
    case DB_RECORD_LOCKED:
    case DB_ACCESS_DENIED:
      return "in use by another process";
    case DB_FILE_NOT_FOUND:
      return "a file of the database is missing";
    case DB_NAME_TOO_LONG:
      return "the base name is longer than 8 characters";
    default:
      // The empty reason makes OpenFailureText fall back to the status text alone.
      return "";
  }
}

// ".zt" and the other extensions of a database's files: a name given with
// one names a database that does not exist.
bool HasDatabaseExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.find_last_of("/\\");
  // The last dot counts only after the last separator: "data.zt/base" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "zt" || ext == "ztr" || ext == "ztl" || ext == "ztx" ||
         (ext.size() == 3 && (ext[0] == 't' || ext[0] == 'h') && std::isdigit(ext[1]) &&
          std::isdigit(ext[2]));
}

}  // namespace

std::string OpenFailureText(const std::string& name, const TztDatabase& db, int32_t status) {
  const std::string where = db.FailedFile.empty() ? name : db.FailedFile;
  const std::string reason = db.FailedReason.empty() ? ReasonOfStatus(status) : db.FailedReason;
  // A locked "BASE" without a reason from the engine gives "BASE: in use by another process (CODE
  // MESSAGE)"; a status with no known reason gives "BASE: CODE MESSAGE".
  std::string text = where + ": " + (reason.empty() ? StatusText(status)
                                                    : reason + " (" + StatusText(status) + ")");
  // The hint depends on the engine's exact wording "no such file"; if that text changes, the hint
  // silently goes away.
  if (HasDatabaseExtension(name) && status != DB_OK && db.FailedReason == "no such file") {
    text += "; name the database without the extension: " + name.substr(0, name.rfind('.'));
  }
  return text;
}

int FailOpen(Context& ctx, const std::string& name, const TztDatabase& db, int32_t status) {
  return ctx.Fail(OpenFailureText(name, db, status));
}

int OpenedDatabase::Fail(Context& ctx, const std::string& name, int32_t status) const {
  return FailOpen(ctx, name, *db_, status);
}

CLI::Validator WholeNumber(const std::string& unit) {
  return CLI::Validator(
      [unit](std::string& text) -> std::string {
        uint32_t n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // An unsigned n takes no minus sign, so "-1" fails in from_chars. 3000000000 fits n but
        // not an int32_t, which the last test catches.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
            n > static_cast<uint32_t>(INT32_MAX)) {
          return "\"" + text + "\" is not a number of " + unit + " (0 or more)";
        }
        return std::string();
      },
      "");
}

void AddFormatOption(CLI::App* cmd, OutputFormat* format) {
  const std::vector<std::string> names(std::begin(OUTPUT_FORMAT_NAMES),
                                       std::end(OUTPUT_FORMAT_NAMES));
  // format is written while the command line is parsed, so it must live until then. IsMember
  // refuses unknown names first, so a misspelt one does not become TSV through OutputFormatNamed.
  cmd->add_option_function<std::string>(
         "--format", [format](const std::string& name) { *format = OutputFormatNamed(name); },
         "tsv (tab-separated, the default), csv (RFC 4180) or json (an array, one object a "
         "record)")
      ->check(CLI::IsMember(names))
      ->default_str("tsv");
}

void AddWaitOption(CLI::App* cmd, int32_t* waitMs) {
  cmd->add_option("--wait", *waitMs,
                  "milliseconds to wait for a record that another process has locked, "
                  "then fail with -4")
      ->default_val(DEFAULT_LOCK_WAIT_MS)
      ->check(WholeNumber("milliseconds"));
}

}  // namespace zt::cli
