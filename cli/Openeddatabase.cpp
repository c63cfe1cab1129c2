#include "Openeddatabase.h"

#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include "core/Dbmain.h"
#include "database/Dbscan.h"
#include "base/Dbstatus.h"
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
  bytes.push_back(0);
  return FormatValue(bytes.data(), TYPE_STRING, static_cast<int32_t>(bytes.size()));
}

}  // namespace

OpenedDatabase::OpenedDatabase() : db_(std::make_unique<TztDatabase>()) {}

OpenedDatabase::~OpenedDatabase() {
  if (db_->IsOpen) db_->Close();
}

int32_t OpenedDatabase::Open(const std::string& name, bool readOnly, std::ostream& notes,
                             int32_t waitMs) {
  int32_t status = db_->OpenCatalogue(name);
  if (status != DB_OK) return status;
  // A running rebuild keeps others out until it has finished (-4).
  status = RetryWhileLocked(
      waitMs, [&] { return db_->Open(name, 0, readOnly ? OPEN_READ_ONLY : 0); });
  if (!db_->RecoveryNote.empty()) notes << "ztdb: " << db_->RecoveryNote << "\n";
  return status;
}

bool ResolveField(const TztDatabase& db, std::string_view arg, int32_t* index, std::string* error) {
  for (int32_t i = 0; i < db.FieldCount; ++i) {
    if (!arg.empty() && db.Fields[i]->Name == arg) {
      *index = i;
      return true;
    }
  }
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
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
  line.pop_back();
  return line;
}

void AppendDumpLine(const TztDatabase& db, std::string* line) {
  char number[16];
  const auto [end, ec] = std::to_chars(number, number + sizeof number, db.CurrentRecord);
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
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    int32_t status = op();
    if (status != DB_RECORD_LOCKED || Clock::now() >= deadline) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMs));
  }
}

int32_t PrintWalk(Context& ctx, TztDatabase* db, const Walk& walk) {
  std::string text = DumpHeader(*db) + "\n";
  std::unique_ptr<TztRecordScan> scan;
  if (walk.readAhead && walk.then == 0) {
    scan = db->Scan(walk.index, walk.first == KEY_LAST, walk.flags);
    if (!scan) return DB_NO_MEMORY;
  }
  const auto get = [&](int32_t command) {
    return RetryWhileLocked(walk.waitMs, [&] {
      return scan ? scan->Next() : db->GetRecord(walk.index, command, walk.flags);
    });
  };
  int32_t status = get(walk.first);
  if (status == DB_OK && walk.then != 0) status = get(walk.then);
  for (; status == DB_OK; status = get(walk.next)) {
    // A key may still hold an entry of a record that another writer deleted.
    if (walk.showDeleted || !CurrentIsDeleted(*db)) AppendDumpLine(*db, &text);
    if (text.size() >= kOutputBytes) {
      ctx.out.write(text.data(), static_cast<std::streamsize>(text.size()));
      text.clear();
    }
  }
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

void AddWaitOption(CLI::App* cmd, int32_t* waitMs) {
  cmd->add_option("--wait", *waitMs,
                  "milliseconds to wait for a record that another process has locked, "
                  "then fail with -4")
      ->default_val(DEFAULT_LOCK_WAIT_MS)
      ->check(CLI::NonNegativeNumber);
}

}  // namespace zt::cli
