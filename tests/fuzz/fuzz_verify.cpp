// Fuzzes the index check: the first byte of an input picks one file of a
// small database (its tree key file, its hash key file, its delete list or
// its record file); the rest is laid over the start of that file, or, when
// the byte's high bit is set, replaces the file whole. The database is then
// opened read-only and checked. Whatever the bytes, the check must end
// without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/Database.h"
#include "core/Dbtypes.h"
#include "rebuild/Verify.h"

namespace {

constexpr const char* kExtensions[] = {".t01", ".h01", ".ztx", ".ztr"};
constexpr int32_t kRecords = 12;

// A scratch database per process: ID (long tree key), CODE (text hash key
// of 5 buckets), status; 12 records, every third deleted.
const std::string& Base() {
  static const std::string base = [] {
    const char* dir = getenv("TMPDIR");
    // Base names hold at most 8 characters.
    const std::string path =
        std::string(dir && *dir ? dir : "/tmp") + "/fv" + std::to_string(getpid() % 100000);
    zt::TztDatabase db;
    int32_t id = 0;
    char code[6] = {};
    uint8_t status = 0;
    db.AddField(zt::KIND_TREE, &id, zt::TYPE_LONG, 1, "ID", "");
    db.AddField(zt::KIND_HASH, code, zt::TYPE_STRING, sizeof code, "CODE", "");
    db.AddField(zt::KIND_NONE, &status, zt::TYPE_REC_INFO, 1, "", "");
    db.SetBucketCount(1, 5);
    db.Create(path);
    for (int32_t i = 1; i <= kRecords; ++i) {
      db.ClearRecord();
      id = 7 * i % 10;
      std::snprintf(code, sizeof code, "k%d", i % 4);
      db.AddRecord();
    }
    for (int32_t i = 3; i <= kRecords; i += 3) {
      db.SetCurrentRecord(i);
      if (db.GetRecord(zt::KEY_INDEX_RECORD_ORDER, zt::KEY_EQUAL, 0) == 0) db.DeleteRecord();
    }
    db.Close();
    return path;
  }();
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string& base = Base();
  const std::string name = base + kExtensions[data[0] % 4];
  // The file as it was, put back after the check.
  std::string before;
  if (FILE* f = std::fopen(name.c_str(), "rb")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) before.append(buffer, n);
    std::fclose(f);
  }
  auto write = [&](const void* bytes, size_t n) {
    if (FILE* f = std::fopen(name.c_str(), "wb")) {
      if (n > 0) std::fwrite(bytes, 1, n, f);
      std::fclose(f);
    }
  };
  std::string after(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 0x80) == 0 && before.size() > after.size()) after += before.substr(after.size());
  write(after.data(), after.size());
  zt::TztDatabase db;
  if (db.OpenCatalogue(base) == 0 && db.Open(base, 0, zt::OPEN_READ_ONLY) == 0) {
    zt::VerifyReport report;
    (void)zt::VerifyDatabase(&db, {}, &report);
  }
  db.Close();
  write(before.data(), before.size());
  return 0;
}
