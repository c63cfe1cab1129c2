// The FIELD arguments of `ztdb create`: one field of a new catalogue written
// as name:type:count[:kind[:buckets]], or for a list field
// name:13:1:3:CHILD[:OPTIONS[:ORDER]], and the checks over the whole list that
// the engine relies on (a status field last, key files numbered 01..99).
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zt::cli {

struct FieldSpec {
  std::string name;     // may be empty; never holds ':'
  int32_t type = 0;     // field type code, 0..24
  int32_t count = 0;    // units; 1 for the fixed-size types
  uint32_t kind = 0;    // kind word: key kind in the low 7 bits, options above
  int32_t buckets = 0;  // hash keys: bucket count; 0 = the engine's default
  // List fields (kind 3): the child database, the list options (which end
  // new entries go to, reuse of freed entries, ...) and the child's field
  // that orders the list (0 = none).
  std::string listName;
  int32_t listOptions = 0;
  int32_t listOrder = 0;
};

// Largest count and kind word the format file keeps (16-bit entries).
constexpr int32_t FIELD_MAX_COUNT = 32767;
constexpr uint32_t FIELD_MAX_KIND = 0xffff;
constexpr int32_t FIELD_MAX_FIELDS = 32767;
// Largest bucket count a hash file header holds: 2 bytes, or 4 with
// KEY_WIDE_HEADER (bounded so that the bucket table stays below 4 GiB).
constexpr int32_t FIELD_MAX_BUCKETS = 0xffff;
constexpr int32_t FIELD_MAX_WIDE_BUCKETS = 0x1fffffff;
// Key files are numbered with two digits per key kind.
constexpr int32_t FIELD_MAX_KEYS_PER_KIND = 99;

// Largest list option word the format file keeps, and the default: new
// entries at the end.
constexpr uint32_t FIELD_MAX_LIST_OPTIONS = 0xffff;
constexpr int32_t FIELD_DEFAULT_LIST_OPTIONS = 1;

// Reads name:type:count[:kind[:buckets]] or name:13:1:3:CHILD[:OPTIONS[:ORDER]]:
// type a name of TypeWord's (any case) or a decimal code; count, buckets and ORDER in decimal, kind and OPTIONS in decimal or
// 0x hex. A kind the type cannot carry is refused (a tree or hash key on a
// list anchor or link, a list field of another type than 13), and so are
// list options that name neither or both ends (0x01 end, 0x02 front). On failure returns false, leaves *out untouched
// and, when error is given, says why.
bool ParseFieldSpec(std::string_view text, FieldSpec* out, std::string* error);

// The name of a type code ("long", "string", "date", ...), one per code,
// lower case; "" outside 0..24.
const char* TypeWord(int32_t type);
// A type name in any case; false for anything else.
bool ParseTypeWord(std::string_view text, int32_t* type);
// Every code, its name and what it holds, one line each, for help texts.
std::string TypeTable();

// Checks a whole catalogue: at least one field, no two named alike, the last one the status field
// (type 3 or 12), at most 99 tree keys and 99 hash keys, and sizes the
// catalogue can hold. Returns false with a reason on the first fault.
bool CheckFieldList(const std::vector<FieldSpec>& fields, std::string* error);

}  // namespace zt::cli
