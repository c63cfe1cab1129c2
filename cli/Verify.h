// ztdb verify, and the check around ztdb rebuild --faulty: both run the
// engine's index check (rebuild/Verify.h) on a database opened read-only and
// print each fault on its own line.
//
// Thread safety: one thread, like every command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Ztdb.h"

namespace zt::cli {

// Exit codes of ztdb verify.
constexpr int VERIFY_CLEAN = 0;
constexpr int VERIFY_FAULTS = 1;
constexpr int VERIFY_CANNOT_RUN = 2;

// What rebuild --faulty is to rebuild.
struct FaultyParts {
  std::vector<int32_t> keys;  // catalogue indexes
  bool deleteList = false;
};

// Checks the database name and prints what it found; on faults fills
// *parts with what a rebuild mends (a stale format file is rewritten here
// at once, by an open for writing). True when there is something to
// rebuild; false when the database is clean (exit 0) or the check could not
// run (exit 2, the status printed).
// memoryBudget bounds each check (VerifyOptions::memoryBudget).
bool FindFaultyParts(Context& ctx, const std::string& name, uint64_t memoryBudget,
                     FaultyParts* parts);

// Checks the database again after the rebuild and prints the result; sets
// the exit code as ztdb verify does.
int CheckAfterRebuild(Context& ctx, const std::string& name, uint64_t memoryBudget);

}  // namespace zt::cli
