/*
 * Maps a field type code to its name through a static table indexed by the code, so the entries
 * must stay in code order.
 */
#include "core/Dbtypes.h"

namespace zt {

const char* TypeName(int32_t type) {
  static const char* const kNames[] = {
      "Character", "Short", "Long",     "Rec Info", "String", "Long",
      "Short",     "Long",  "Short",    "Long",     "Short",  "Date",
      "Rec Info Ex", "List", "Time",    "Link",     "Long",   "Byte",
      "Date Time", "String", "Int 64",  "Int 64",   "Double"};
  constexpr int32_t kNamed = sizeof(kNames) / sizeof(kNames[0]);
  return type >= 0 && type < kNamed ? kNames[type] : "";
}

}  // namespace zt
