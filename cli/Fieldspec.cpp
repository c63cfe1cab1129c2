/*
 * Turns the colon-separated text of one field into a checked FieldSpec, and checks a finished list
 * of them. ParseFieldSpec splits the text and hands the parts to ParseParts, which runs the checks
 * for type, count and kind in that order and then those for buckets or list settings; later checks
 * read what earlier ones stored, so the order must stay. A failing check returns false through
 * Fail, which carries the reason up to the caller. CheckFieldList covers what a single field
 * cannot show: names, key totals, the last field and the record size. One constant table of type
 * names serves both the parser and the help text.
 */
#include "Fieldspec.h"

#include <cctype>
#include <charconv>
#include <iterator>
#include <limits>

#include "core/Dbtypes.h"

namespace zt::cli {
namespace {

// One name per type code, in code order, and what the type holds. The
// plain names go to the types whose order is the one a user expects
// (numbers by value, text by its characters); the raw and text-ordered
// variants carry a suffix.
struct TypeEntry {
  // Must be lower case: ParseTypeWord lowers the typed text only and compares it with this as it
  // stands.
  const char* word;
  const char* holds;
};
// The position is the type code: "string" stands at position 4 and so means type 4. Moving an
// entry changes which type a name gives.
constexpr TypeEntry kTypes[] = {
    {"character", "bytes, compared bytewise"},
    {"short-raw", "16-bit integer, compared bytewise"},
    {"long-raw", "32-bit integer, compared bytewise"},
    {"recinfo", "record status byte (a status field)"},
    {"string", "text of count-1 characters, case-sensitive"},
    {"long", "signed 32-bit integer"},
    {"short", "signed 16-bit integer"},
    {"long-text", "signed 32-bit integer, ordered by its decimal text"},
    {"short-text", "signed 16-bit integer, ordered by its decimal text"},
    {"long-reverse", "signed 32-bit integer, ordered by its decimal text reversed"},
    {"short-reverse", "signed 16-bit integer, ordered by its decimal text reversed"},
    {"date", "date (18 bytes)"},
    {"recinfo-ex", "record status byte and serial number (a status field)"},
    {"list", "anchor of a list (a list field)"},
    {"time", "packed date: year, month, day (4 bytes)"},
    {"link", "a list entry's link to its parent (first field of a list database)"},
    {"long-desc", "signed 32-bit integer, descending"},
    {"byte", "byte"},
    {"datetime", "date and time (18 bytes)"},
    {"string-nocase", "text of count-1 characters, case-blind"},
    {"int64-raw", "64-bit integer, compared bytewise"},
    {"int64", "signed 64-bit integer"},
    {"double", "IEEE double, compared bytewise"},
    {"wide", "wide (16-bit) text, case-sensitive"},
    {"wide-nocase", "wide (16-bit) text, case-blind"},
};
// Catches an entry added or left out, but not two entries swapped.
static_assert(std::size(kTypes) == static_cast<size_t>(TYPE_COUNT));

constexpr char kShape[] =
    "name:type:count[:kind[:buckets]], or name:13:1:3:CHILD[:OPTIONS[:ORDER]] for a list field";

// The result is false in each case, so a check can give its reason and return in one statement. A
// null error drops the text.
bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// Empty parts are kept, so that positions stay fixed: "a::3" gives "a", "" and "3", and an empty
// text gives one empty part. The parts are views into text and must not outlive it.
std::vector<std::string_view> SplitColons(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t pos = 0;;) {
    const size_t colon = text.find(':', pos);
    parts.push_back(text.substr(pos, colon == std::string_view::npos ? colon : colon - pos));
    if (colon == std::string_view::npos) return parts;
    pos = colon + 1;
  }
}

// Reads digits in the given base, nothing else, into *value.
bool ParseDigits(std::string_view digits, int base, uint64_t* value) {
  if (digits.empty()) return false;
  // from_chars takes no leading space, plus sign or 0x prefix, and no minus sign for an unsigned
  // value. It stops at the first character that is no digit, so "12x" is caught by comparing end
  // with the end of the text.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *value, base);
  // Out of range, from_chars leaves *value unset by the parse. Storing the maximum and reporting
  // success lets the caller's limit check answer "too large" for 99999999999999999999, where "not
  // a decimal number" would mislead.
  if (ec == std::errc::result_out_of_range) {
    *value = std::numeric_limits<uint64_t>::max();  // too large for any limit
    return end == digits.data() + digits.size();
  }
  return ec == std::errc() && end == digits.data() + digits.size();
}

bool ParseDecimal(std::string_view text, const char* what, uint64_t* value, std::string* error) {
  if (!ParseDigits(text, 10, value))
    return Fail(error,
                std::string(what) + " \"" + std::string(text) + "\" is not a decimal number");
  return true;
}

bool ParseKind(std::string_view text, uint64_t* value, std::string* error) {
  // The prefix is cut off because from_chars does not accept it in base 16. "0x" alone leaves no
  // digits and is refused.
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  if (!ParseDigits(hex ? text.substr(2) : text, hex ? 16 : 10, value))
    return Fail(error, "kind \"" + std::string(text) + "\" is not a number (decimal or 0x hex)");
  return true;
}

bool CheckType(std::string_view text, FieldSpec* f, std::string* error) {
  int32_t named = 0;
  // Names are tried first; none of them consists of digits, so a code can never be taken for a
  // name.
  if (ParseTypeWord(text, &named)) {
    f->type = named;
    return true;
  }
  uint64_t type = 0;
  if (!ParseDigits(text, 10, &type))
    return Fail(error, "unknown type \"" + std::string(text) +
                           "\": give a type name or code (ztdb create --help lists them)");
  // Compared in 64 bits before narrowing: 4294967301 would otherwise be cut down to 5 and pass as
  // type 5.
  if (type >= static_cast<uint64_t>(TYPE_COUNT))
    return Fail(error, "unknown type code " + std::string(text) + " (known: 0..24)");
  f->type = static_cast<int32_t>(type);
  return true;
}

bool CheckCount(std::string_view text, FieldSpec* f, std::string* error) {
  uint64_t count = 0;
  if (!ParseDecimal(text, "count", &count, error)) return false;
  if (count < 1) return Fail(error, "count must be at least 1");
  if (count > static_cast<uint64_t>(FIELD_MAX_COUNT))
    return Fail(error, "count " + std::string(text) + " is too large (at most " +
                           std::to_string(FIELD_MAX_COUNT) + ")");
  // Reads the type, so CheckType must have run. A long with count 2 is refused here.
  if (IsFixedSizeType(f->type) && count != 1)
    return Fail(error, "type " + std::to_string(f->type) + " has a fixed size: count must be 1");
  f->count = static_cast<int32_t>(count);
  return true;
}

bool CheckKind(std::string_view text, FieldSpec* f, std::string* error) {
  uint64_t kind = 0;
  if (!ParseKind(text, &kind, error)) return false;
  if (kind > FIELD_MAX_KIND)
    return Fail(error, "kind " + std::string(text) + " does not fit in 16 bits");
  // Only the key kind is judged here; the option bits above it pass unchecked. For 0x202 the
  // masked value is 2, a hash key, and 0x200 is the wide header option that CheckBuckets looks at.
  const uint64_t key = kind & KIND_MASK;
  if (key > KIND_LIST)
    return Fail(error, "key kind " + std::to_string(key) +
                           " is not 0 (none), 1 (tree), 2 (hash) or 3 (list)");
  // The list code knows a list field only by the exact kind word 3, and
  // writes a 12-byte anchor into it.
  if (key == KIND_LIST && kind != KIND_LIST)
    return Fail(error, "a list field's kind must be exactly 3, without options");
  if (key == KIND_LIST && f->type != TYPE_LIST)
    return Fail(error, "a list field (kind 3) must be of type 13");
  // An anchor or a link is rewritten by the list code; no key can index it.
  if ((key == KIND_TREE || key == KIND_HASH) && (f->type == TYPE_LIST || f->type == TYPE_LINK))
    return Fail(error, "type " + std::to_string(f->type) + " cannot be a tree or hash key");
  // The whole word is stored, options included, so later tests for a tree or hash key have to go
  // through KeyKind.
  f->kind = static_cast<uint32_t>(kind);
  return true;
}

bool CheckBuckets(std::string_view text, FieldSpec* f, std::string* error) {
  // Depends on the kind stored by CheckKind.
  if (KeyKind(f->kind) != KIND_HASH) return Fail(error, "buckets are only for a hash key (kind 2)");
  uint64_t buckets = 0;
  if (!ParseDecimal(text, "buckets", &buckets, error)) return false;
  const bool wide = (f->kind & KEY_WIDE_HEADER) != 0;
  // The limit follows the header size: 70000 buckets are refused for kind 2, whose limit is 65535,
  // but accepted for kind 0x202.
  const uint64_t max = wide ? FIELD_MAX_WIDE_BUCKETS : FIELD_MAX_BUCKETS;
  // An explicit 0 is refused, although 0 in the spec stands for the engine's default; that default
  // is had by leaving the part out.
  if (buckets < 1) return Fail(error, "buckets must be at least 1");
  if (buckets > max)
    return Fail(error, "buckets " + std::string(text) + " is too large (at most " +
                           std::to_string(max) +
                           (wide ? ")" : "; more with the wide header 0x200)"));
  f->buckets = static_cast<int32_t>(buckets);
  return true;
}

// CHILD[:OPTIONS[:ORDER]] of a list field.
bool CheckList(const std::vector<std::string_view>& parts, FieldSpec* f, std::string* error) {
  // Name, type, count and kind come first, so the child database is the fifth part.
  if (parts.size() < 5 || parts[4].empty())
    return Fail(error, "a list field names its child database: name:13:1:3:CHILD");
  f->listName = std::string(parts[4]);
  uint64_t options = FIELD_DEFAULT_LIST_OPTIONS;
  if (parts.size() > 5 && !ParseKind(parts[5], &options, error)) return false;
  // parts[5] can be named in the message because the default options are within the limit; getting
  // here means the part was given.
  if (options > FIELD_MAX_LIST_OPTIONS)
    return Fail(error, "list options " + std::string(parts[5]) + " do not fit in 16 bits");
  // Only the two end bits are compared: 0x05 leaves 0x01 and passes, while 0x03 names both ends,
  // 0x04 names neither, and both are refused.
  const uint64_t ends = options & (LIST_ADD_AT_END | LIST_ADD_AT_FRONT);
  if (ends != LIST_ADD_AT_END && ends != LIST_ADD_AT_FRONT)
    return Fail(error, "list options must name one end: 0x01 (end) or 0x02 (front)");
  f->listOptions = static_cast<int32_t>(options);
  uint64_t order = 0;
  if (parts.size() > 6 && !ParseDecimal(parts[6], "order field", &order, error)) return false;
  // Only the range is checked; the child's own fields are not consulted here.
  if (order > static_cast<uint64_t>(FIELD_MAX_FIELDS))
    return Fail(error, "order field " + std::string(parts[6]) + " is no field index");
  f->listOrder = static_cast<int32_t>(order);
  return true;
}

bool ParseParts(const std::vector<std::string_view>& parts, FieldSpec* f, std::string* error) {
  if (parts.size() < 3 || parts.size() > 7)
    return Fail(error, std::string("expected ") + kShape);
  f->name = std::string(parts[0]);
  if (!CheckType(parts[1], f, error) || !CheckCount(parts[2], f, error)) return false;
  if (parts.size() > 3 && !CheckKind(parts[3], f, error)) return false;
  // Comparing the whole word is enough, since CheckKind has refused a list kind that carries
  // options.
  if (f->kind == KIND_LIST) return CheckList(parts, f, error);
  // The limit of seven parts above is that of a list field; other fields end after the buckets,
  // the fifth part.
  if (parts.size() > 5) return Fail(error, std::string("expected ") + kShape);
  if (parts.size() > 4 && !CheckBuckets(parts[4], f, error)) return false;
  return true;
}

}  // namespace

bool ParseFieldSpec(std::string_view text, FieldSpec* out, std::string* error) {
  // Parsed into a local that is moved out only on success, which is what keeps *out untouched on
  // failure.
  FieldSpec f;
  std::string why;
  if (!ParseParts(SplitColons(text), &f, &why))
    return Fail(error, "field \"" + std::string(text) + "\": " + why);
  *out = std::move(f);
  return true;
}

const char* TypeWord(int32_t type) {
  return type >= 0 && type < TYPE_COUNT ? kTypes[type].word : "";
}

bool ParseTypeWord(std::string_view text, int32_t* type) {
  for (int32_t t = 0; t < TYPE_COUNT; ++t) {
    const std::string_view word = kTypes[t].word;
    bool same = word.size() == text.size();
    for (size_t i = 0; same && i < word.size(); ++i) {
      // tolower is undefined for negative values, so the character goes through unsigned char
      // first. The equal lengths tested above keep text[i] within the text.
      same = std::tolower(static_cast<unsigned char>(text[i])) == word[i];
    }
    if (same) {
      *type = t;
      return true;
    }
  }
  return false;
}

std::string TypeTable() {
  std::string table;
  for (int32_t t = 0; t < TYPE_COUNT; ++t) {
    std::string code = std::to_string(t);
    std::string word = kTypes[t].word;
    // Codes are right-aligned to three characters and names padded to fifteen: "character" has
    // nine letters and gets six spaces. The subtraction is unsigned, so a code of more than three
    // digits would wrap around. A name of fifteen or more letters still gets one space.
    table += "  " + std::string(3 - code.size(), ' ') + code + "  " + word +
             std::string(word.size() < 15 ? 15 - word.size() : 1, ' ') + kTypes[t].holds;
    if (IsFixedSizeType(t)) table += "; count 1";
    table += "\n";
  }
  return table;
}

bool CheckFieldList(const std::vector<FieldSpec>& fields, std::string* error) {
  // Has to come first, because fields.back() below needs at least one element.
  if (fields.empty()) return Fail(error, "no fields: a database needs at least its status field");
  if (fields.size() > static_cast<size_t>(FIELD_MAX_FIELDS))
    return Fail(error, "too many fields (at most " + std::to_string(FIELD_MAX_FIELDS) + ")");
  const int32_t last = fields.back().type;
  if (last != TYPE_REC_INFO && last != TYPE_REC_INFO_EX)
    return Fail(error, "the last field must be the status field (type 3 or 12), not type " +
                           std::to_string(last));
  for (size_t i = 0; i < fields.size(); ++i) {
    // Fields are found by name: a second one of a name could never be.
    for (size_t j = 0; j < i && !fields[i].name.empty(); ++j) {
      if (fields[j].name == fields[i].name)
        return Fail(error, "two fields are named \"" + fields[i].name + "\" (fields " +
                               std::to_string(j) + " and " + std::to_string(i) + ")");
    }
  }
  int32_t trees = 0, hashes = 0;
  int64_t record_size = 0;
  for (const FieldSpec& f : fields) {
    // The comparison adds 0 or 1. Tree and hash keys have separate limits, so 99 of each pass
    // together; list fields count towards neither.
    trees += KeyKind(f.kind) == KIND_TREE;
    hashes += KeyKind(f.kind) == KIND_HASH;
    // Widened before multiplying, so that a large record is summed in 64 bits and reaches the
    // limit test below without wrapping.
    record_size += int64_t{UnitSize(f.type)} * f.count;
  }
  const auto too_many = [&](const char* what, int32_t n) {
    return Fail(error, std::string("too many ") + what + " keys: " + std::to_string(n) +
                           " (at most " + std::to_string(FIELD_MAX_KEYS_PER_KIND) + ")");
  };
  if (trees > FIELD_MAX_KEYS_PER_KIND) return too_many("tree", trees);
  if (hashes > FIELD_MAX_KEYS_PER_KIND) return too_many("hash", hashes);
  if (record_size > std::numeric_limits<int32_t>::max())
    return Fail(error, "the record is too large: " + std::to_string(record_size) + " bytes");
  return true;
}

}  // namespace zt::cli
