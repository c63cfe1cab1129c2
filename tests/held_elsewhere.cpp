/*
 * Runs lock and open holders in child processes: each launcher names its body by a string and
 * passes text arguments, so names and argument order must match.
 */
#include "held_elsewhere.h"

#include <vector>

#include "core/Database.h"
#include "core/Db.h"

namespace zt::test {
namespace {

// path, offset
ZT_CHILD_BODY(HoldByteLockBody) {
  static Tztdb held;  // open until the process ends
  if (held.Open(args.at(0)) != DB_OK) return 1;
  // An offset of 120 arrives as "120" and is parsed back here; the lock covers one byte.
  return held.Lock(std::stoi(args.at(1)), 1) == DB_OK ? 0 : 2;
}

// path
ZT_CHILD_BODY(HoldDatabaseOpenBody) {
  static TztDatabase db;  // open until the process ends
  // No fields are added here, so the catalogue must load first; if it fails, Open is skipped.
  return db.OpenCatalogue(args.at(0)) == DB_OK && db.Open(args.at(0)) == DB_OK ? 0 : 1;
}

}  // namespace

std::unique_ptr<ChildHolder> HoldByteLock(const std::string& path, int32_t offset) {
  return std::make_unique<ChildHolder>("HoldByteLockBody",
                                       std::vector<std::string>{path, std::to_string(offset)});
}

std::unique_ptr<ChildHolder> HoldDatabaseOpen(const std::string& path) {
  return std::make_unique<ChildHolder>("HoldDatabaseOpenBody", std::vector<std::string>{path});
}

}  // namespace zt::test
