// FIELD arguments of ztdb create, the checks over a whole field list, and the
// line helpers of the record commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/Dbtypes.h"
#include "Fieldspec.h"
#include "Lineio.h"

namespace zt::cli {
namespace {

struct Accepted {
  std::string text;
  FieldSpec want;
};

// The fifth part depends on the kind: a bucket count for a hash key, the child database for a list
// key, which options and an order field may follow. Parts left out read as 0 or empty, but list
// options default to 1. The kind may be decimal or hex, so 129 and 0x81 are the same key. 70000
// buckets pass because 0x602 contains 0x200; a plain kind 2 stops at 65535.
const Accepted kAccepted[] = {
    {"ID:5:1", {"ID", TYPE_LONG, 1, 0, 0, "", 0, 0}},
    {"NAME:4:31:2", {"NAME", TYPE_STRING, 31, KIND_HASH, 0, "", 0, 0}},
    {"NAME:4:31:0x602:70000", {"NAME", TYPE_STRING, 31, 0x602, 70000, "", 0, 0}},
    {"NAME:4:31:2:65535", {"NAME", TYPE_STRING, 31, KIND_HASH, 65535, "", 0, 0}},
    {"ID:21:1:0x81", {"ID", TYPE_INT64, 1, KIND_TREE | KEY_UNIQUE, 0, "", 0, 0}},
    {"ID:21:1:129", {"ID", TYPE_INT64, 1, 129, 0, "", 0, 0}},
    {"ID:21:1:0X1D81", {"ID", TYPE_INT64, 1, 0x1d81, 0, "", 0, 0}},
    {"KIDS:13:1:3:CHILD", {"KIDS", TYPE_LIST, 1, KIND_LIST, 0, "CHILD", 1, 0}},
    {"KIDS:13:1:3:../x/CHILD:0x6:2", {"KIDS", TYPE_LIST, 1, KIND_LIST, 0, "../x/CHILD", 6, 2}},
    {"KIDS:13:1:3:CHILD:5", {"KIDS", TYPE_LIST, 1, KIND_LIST, 0, "CHILD", 5, 0}},
    {":3:1", {"", TYPE_REC_INFO, 1, 0, 0, "", 0, 0}},
    {"When:18:1:1", {"When", TYPE_DATE_TIME, 1, KIND_TREE, 0, "", 0, 0}},
    {"W:24:32767", {"W", TYPE_IWSTRING, 32767, 0, 0, "", 0, 0}},
    // Type names, in any case.
    {"ID:long:1:0x81", {"ID", TYPE_LONG, 1, KIND_TREE | KEY_UNIQUE, 0, "", 0, 0}},
    {"NAME:STRING:31:2", {"NAME", TYPE_STRING, 31, KIND_HASH, 0, "", 0, 0}},
    {"D:Date:1", {"D", TYPE_DATE, 1, 0, 0, "", 0, 0}},
    {"W:wide-nocase:8", {"W", TYPE_IWSTRING, 8, 0, 0, "", 0, 0}},
    {"KIDS:list:1:3:CHILD", {"KIDS", TYPE_LIST, 1, KIND_LIST, 0, "CHILD", 1, 0}},
    {":recinfo-ex:1", {"", TYPE_REC_INFO_EX, 1, 0, 0, "", 0, 0}},
};

// One name per code, no two alike, each read back to its code.
TEST(Fieldspec, EveryTypeHasItsOwnName) {
  std::vector<std::string> seen;
  for (int32_t t = 0; t < TYPE_COUNT; ++t) {
    const std::string word = TypeWord(t);
    EXPECT_FALSE(word.empty()) << t;
    // Looked up before the word is added, or each name would count itself.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), word), 0) << word;
    seen.push_back(word);
    // -1 is no type code, so a parser that reports success without storing a result is caught
    // below.
    int32_t back = -1;
    EXPECT_TRUE(ParseTypeWord(word, &back)) << word;
    EXPECT_EQ(back, t);
    // The spaces demand a whole word; a name found only inside a longer one does not pass.
    EXPECT_NE(TypeTable().find(" " + word + " "), std::string::npos) << word;
  }
  EXPECT_EQ(std::string(TypeWord(TYPE_COUNT)), "");
}

TEST(Fieldspec, ReadsEachPart) {
  for (const Accepted& c : kAccepted) {
    SCOPED_TRACE(c.text);
    FieldSpec f;
    std::string error;
    // ASSERT ends the test here, since an unfilled FieldSpec is not worth comparing.
    ASSERT_TRUE(ParseFieldSpec(c.text, &f, &error)) << error;
    EXPECT_EQ(f.name, c.want.name);
    EXPECT_EQ(f.type, c.want.type);
    EXPECT_EQ(f.count, c.want.count);
    EXPECT_EQ(f.kind, c.want.kind);
    EXPECT_EQ(f.buckets, c.want.buckets);
    EXPECT_EQ(f.listName, c.want.listName);
    EXPECT_EQ(f.listOptions, c.want.listOptions);
    EXPECT_EQ(f.listOrder, c.want.listOrder);
  }
}

// The reason need only be a piece of the message, so rows can quote just the telling part.
struct Refused {
  std::string text;
  const char* reason;
};

// Some rows sit one step past a value that kAccepted holds: count 32768 against 32767, 65536
// buckets against 65535. 0x10001 would turn into a valid 1 if cut to 16 bits, so it must be
// refused before narrowing. Of the two low bits of the list options exactly one must be set: 0 has
// none and 3 has both, while 1, 5 and 6 pass.
const Refused kRefused[] = {
    {"ID:5", "expected name:type:count[:kind[:buckets]]"},
    {"ID", "expected name"},
    {"A:5:1:2:3:4", "expected name"},
    {"A:5:1:3:C:1:2:3", "expected name"},
    {"ID:x:1", "unknown type \"x\": give a type name or code"},
    {"ID:lng:1", "unknown type \"lng\""},
    {"ID:-1:1", "unknown type \"-1\""},
    {"ID:25:1", "unknown type code 25"},
    {"ID:99999999999999999999:1", "unknown type code"},
    {"ID:5:0", "count must be at least 1"},
    {"ID:5:", "count \"\" is not a decimal number"},
    {"ID:5:32768", "count 32768 is too large"},
    {"D:11:2", "type 11 has a fixed size: count must be 1"},
    {"L:15:4", "fixed size"},
    {"ID:5:1:4", "key kind 4 is not 0"},
    {"ID:5:1:0x7f", "key kind 127"},
    {"ID:5:1:0x10001", "does not fit in 16 bits"},
    {"ID:5:1:", "kind \"\" is not a number"},
    {"ID:5:1:0x", "kind \"0x\" is not a number"},
    {"ID:5:1:0xg", "not a number"},
    {"ID:5:1:1x", "not a number"},
    {"K:13:1:0x83", "must be exactly 3"},
    {"K:5:1:3", "must be of type 13"},
    {"K:13:1:3", "names its child database"},
    {"K:13:1:3:", "names its child database"},
    {"K:13:1:3:C:0", "must name one end"},
    {"K:13:1:3:C:3", "must name one end"},
    {"K:13:1:3:C:0x10001", "do not fit in 16 bits"},
    {"K:13:1:3:C:1:x", "order field \"x\" is not a decimal number"},
    {"K:13:1:2", "type 13 cannot be a tree or hash key"},
    {"K:15:1:0x81", "type 15 cannot be a tree or hash key"},
    {"ID:5:1:1:10", "buckets are only for a hash key"},
    {"ID:5:1:0:10", "only for a hash key"},
    {"ID:5:1:2:0", "buckets must be at least 1"},
    {"ID:5:1:2:65536", "more with the wide header"},
    {"ID:5:1:0x202:536870912", "too large (at most 536870911)"},
    {"ID:5:1:2:1e3", "buckets \"1e3\" is not a decimal number"},
};

TEST(Fieldspec, RefusesWithTheFieldAndTheReason) {
  for (const Refused& c : kRefused) {
    SCOPED_TRACE(c.text);
    // Recognisable values, so the checks at the end of the loop can tell that a refusal left the
    // caller's name and type alone.
    FieldSpec f{"keep", 1, 2, 3, 4, "", 0, 0};
    std::string error;
    EXPECT_FALSE(ParseFieldSpec(c.text, &f, &error));
    EXPECT_NE(error.find("field \"" + c.text + "\": "), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(f.name, "keep");
    EXPECT_EQ(f.type, 1);
  }
}

// Builds specs without going through ParseFieldSpec. All are unnamed, and empty names do not count
// as duplicates.
std::vector<FieldSpec> Fields(std::initializer_list<std::pair<int32_t, uint32_t>> types_and_kinds) {
  std::vector<FieldSpec> fields;
  for (auto [type, kind] : types_and_kinds) fields.push_back({"", type, 1, kind, 0, "", 0, 0});
  return fields;
}

// n fields of kind, then a status field.
std::vector<FieldSpec> Keys(int n, uint32_t kind) {
  std::vector<FieldSpec> fields(static_cast<size_t>(n), FieldSpec{"", TYPE_LONG, 1, kind, 0, "", 0, 0});
  fields.push_back({"", TYPE_REC_INFO, 1, 0, 0, "", 0, 0});
  return fields;
}

// These rules need the whole list: where the status field stands, how many keys and fields there
// are, repeated names and total size. Tree and hash keys may number 99 each; list fields are not
// held to that, as 150 of them pass.
TEST(Fieldspec, ChecksTheWholeList) {
  struct Case {
    const char* what;
    std::vector<FieldSpec> fields;
    const char* reason;  // nullptr: accepted
  };
  // Each field alone is allowed, only the sum is too much: 9001 fields of 32767 eight-byte
  // integers take 2,359,486,136 bytes, above the 2,147,483,648 of 2 GiB.
  std::vector<FieldSpec> huge = Fields({{TYPE_INT64, 0}, {TYPE_REC_INFO, 0}});
  huge[0].count = 32767;
  // The copies go in front, so the status field stays last and cannot be the reason for the
  // refusal.
  huge.insert(huge.begin(), 9000, huge[0]);
  const Case cases[] = {
      {"status only", Fields({{TYPE_REC_INFO, 0}}), nullptr},
      {"extended status last", Fields({{TYPE_LONG, 1}, {TYPE_REC_INFO_EX, 0}}), nullptr},
      {"no fields", {}, "no fields"},
      {"status not last", Fields({{TYPE_REC_INFO, 0}, {TYPE_LONG, 1}}),
       "the last field must be the status field (type 3 or 12), not type 5"},
      {"99 tree and 99 hash keys", [] {
         auto f = Keys(99, KIND_TREE);
         auto h = Keys(99, KIND_HASH);
         // h.end() - 1 leaves out the status field of h, which would otherwise stand in the
         // middle. That makes 99 + 99 + 1 = 199 fields, with both kinds of key at their limit.
         f.insert(f.begin(), h.begin(), h.end() - 1);
         return f;
       }(), nullptr},
      {"100 tree keys", Keys(100, KIND_TREE | KEY_UNIQUE), "too many tree keys: 100 (at most 99)"},
      {"100 hash keys", Keys(100, KIND_HASH), "too many hash keys: 100"},
      {"many list fields", Keys(150, KIND_LIST), nullptr},
      {"too many fields", Keys(32767, 0), "too many fields"},
      {"two fields of one name",
       {{"ID", TYPE_LONG, 1, 0, 0, "", 0, 0}, {"N", TYPE_LONG, 1, 0, 0, "", 0, 0},
        {"ID", TYPE_LONG, 1, 0, 0, "", 0, 0}, {"", TYPE_REC_INFO, 1, 0, 0, "", 0, 0}},
       "two fields are named \"ID\" (fields 0 and 2)"},
      {"unnamed fields", Fields({{TYPE_LONG, 0}, {TYPE_LONG, 0}, {TYPE_REC_INFO, 0}}), nullptr},
      {"record over 2 GiB", huge, "the record is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    const bool ok = CheckFieldList(c.fields, &error);
    if (!c.reason) {
      EXPECT_TRUE(ok) << error;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
  }
}

TEST(Lineio, SplitsByTabsKeepingEmptyColumns) {
  using Columns = std::vector<std::string_view>;
  // An empty line is one empty column, not none: there is one column more than there are tabs.
  EXPECT_EQ(SplitTabs(""), Columns{""});
  EXPECT_EQ(SplitTabs("a"), Columns{"a"});
  // The outer parentheses keep the macro from taking the commas inside the braces as separators of
  // its arguments.
  EXPECT_EQ(SplitTabs("a\tb c\t"), (Columns{"a", "b c", ""}));
  EXPECT_EQ(SplitTabs("\t\t"), (Columns{"", "", ""}));
  EXPECT_EQ(TrimLineEnd("a\tb\r"), "a\tb");
  // Just one carriage return is dropped; a second one stays as data.
  EXPECT_EQ(TrimLineEnd("a\r\r"), "a\r");
  EXPECT_EQ(TrimLineEnd(""), "");
}

TEST(Lineio, ReadsRecordNumbers) {
  // Leading zeros are accepted, and 2147483647 is the largest value an int32_t holds.
  const std::pair<const char*, int32_t> good[] = {{"1", 1}, {"007", 7}, {"2147483647", 2147483647}};
  for (auto [text, n] : good) {
    int32_t out = -1;
    std::string error;
    EXPECT_TRUE(ParseRecordNumber(text, &out, &error)) << text << ": " << error;
    EXPECT_EQ(out, n);
  }
  // 2147483648 is the first number past int32_t, and the long row of nines does not fit 64 bits
  // either, so parsing into a wider type would not be enough. A sign is refused even where the
  // value would do, as in +1.
  const std::pair<const char*, const char*> bad[] = {
      {"0", "record number 0 is reserved"},     {"", "empty"},
      {"-1", "not a decimal number"},    {"+1", "not a decimal number"},
      {" 1", "not a decimal number"},    {"1x", "not a decimal number"},
      {"2147483648", "too large"},       {"99999999999999999999999", "too large"},
  };
  for (auto [text, reason] : bad) {
    int32_t out = -1;
    std::string error;
    EXPECT_FALSE(ParseRecordNumber(text, &out, &error)) << text;
    EXPECT_NE(error.find(reason), std::string::npos) << text << ": " << error;
    EXPECT_EQ(out, -1);
  }
}

}  // namespace
}  // namespace zt::cli
