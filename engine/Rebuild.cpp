// Placeholder until the rebuild stages land: every rebuild is refused.
#include "Rebuild.h"

#include "Database.h"

namespace zt {

int32_t RebuildKey(TztDatabase*, std::string, int32_t, int32_t, int32_t) {
  return DB_NOT_SUPPORTED;
}

void AbortRebuild(TztDatabase* database) { database->RebuildActive = false; }

void RebuildDeleteList(TztDatabase*, std::string) {}

}  // namespace zt
