// What another process holds, the way another program holds it: a byte lock
// of a file (a record, node, slot or header lock), or a database open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "test_util.h"

namespace zt::test {

// A child that opens the file at path (shared, read and write) and locks the
// byte at offset until released. status() is 0 when it holds the lock, 1
// when the open failed, 2 when the lock did.
std::unique_ptr<ChildHolder> HoldByteLock(const std::string& path, int32_t offset);

// A child that holds the database at path open, its fields read from its
// format file. status() is 0 when it is open.
std::unique_ptr<ChildHolder> HoldDatabaseOpen(const std::string& path);

}  // namespace zt::test
