// The field catalogue: building it, the format file written and read back,
// damaged format files, the catalogue queries and the object's lifetime.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/Database.h"
#include "core/Dbtypes.h"
#include "core/Formatfile.h"
#include "FaultEnv.h"
#include "platform/Platform.h"
#include "test_util.h"

namespace zt {
namespace {

using test::TempDir;

// The ORDERS example: ID (tree, unique), NAME (hash), unnamed status.
const std::vector<uint8_t> kOrdersFile = {
    0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4F, 0x52, 0x44, 0x45, 0x52, 0x53,
    0x00, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00,
    0x02, 0x00, 0x49, 0x44, 0x05, 0x00, 0x81, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00,
    0x04, 0x00, 0x4E, 0x41, 0x4D, 0x45, 0x04, 0x00, 0x02, 0x00, 0x1F, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00};

// Fields are bound to these members by address, so the struct has to stay in place for as long as
// the database object uses them. The sizes 4, 31 and 1 match the types and counts declared below.
struct OrdersValues {
  int32_t id = -1;
  char name[31] = "x";
  uint8_t status = 0xff;
};

// Returns void because an ASSERT leaves its function with a plain return. A failed declaration
// therefore ends this helper but not the calling test, which would go on with fewer fields.
void DeclareOrders(TztDatabase& db, OrdersValues& v) {
  // Field order decides the record layout: ID at offset 0, NAME at 4, the status byte at 35, and
  // 36 bytes in total.
  ASSERT_EQ(db.AddField(KIND_TREE | KEY_UNIQUE, &v.id, TYPE_LONG, 1, "ID", ""), DB_OK);
  ASSERT_EQ(db.AddField(KIND_HASH, v.name, TYPE_STRING, 31, "NAME", ""), DB_OK);
  ASSERT_EQ(db.AddField(KIND_NONE, &v.status, TYPE_REC_INFO, 1, "", ""), DB_OK);
}

// A format image with one field per (type, count), the sizes adding up.
FormatImage ImageOf(std::initializer_list<std::pair<int32_t, int32_t>> fields) {
  // The fields keep kind 0 and empty list names; a test that needs other values sets them on the
  // returned image before encoding it.
  FormatImage image;
  image.BaseName = "T";
  for (auto [type, count] : fields) {
    FormatField f;
    f.Name = "F";
    f.Type = type;
    f.Count = count;
    image.Fields.push_back(f);
    // The decoder refuses an image whose record size is not the sum of unit size times count, so
    // the sum is kept in step here. A LONG and a status byte give 4 + 1 = 5.
    image.RecordSize += UnitSize(type) * count;
  }
  return image;
}

class Catalogue : public ::testing::Test {
 protected:
  // Gives the path without an extension, which is the form OpenCatalogue takes; the ".zt" of the
  // format file is added where the file is written or read directly.
  std::string Db(const char* name) const { return dir_.File(name); }
  void WriteFormat(const char* name, const std::vector<uint8_t>& bytes) const {
    test::WriteAll(Db(name) + ".zt", bytes);
  }
  TempDir dir_;
};

// The expected bytes are a literal and not the output of the encoder, so a layout change made
// alike in writer and reader still fails here. The second half loads the file into a fresh object,
// which has no caller variables to bind to.
TEST_F(Catalogue, OrdersFormatFileByteForByteAndBack) {
  OrdersValues v;
  TztDatabase db;
  DeclareOrders(db, v);
  EXPECT_EQ(db.RecordSize, 36);
  // WriteFormatFile takes no arguments: it finds the target through Path and the stored name
  // through BaseName, so both must be set before the call.
  db.Path = Db("ORDERS");
  db.BaseName = "ORDERS";
  ASSERT_EQ(db.WriteFormatFile(), DB_OK);
  EXPECT_EQ(test::ReadAll(Db("ORDERS") + ".zt"), kOrdersFile);

  TztDatabase loaded;
  ASSERT_EQ(loaded.OpenCatalogue(Db("ORDERS")), DB_OK);
  EXPECT_EQ(loaded.Path, Db("ORDERS"));
  EXPECT_EQ(loaded.BaseName, "ORDERS");
  EXPECT_EQ(loaded.RecordSize, 36);
  ASSERT_EQ(loaded.FieldCount, 3);
  // Each offset is the sum of the sizes before it: 0, then 4, then 4 + 31 = 35. Kind 0x81 is the
  // tree kind combined with the unique option.
  struct Expect {
    const char* name;
    int32_t type;
    uint32_t kind;
    int32_t count, size, offset;
  } expect[] = {{"ID", 5, 0x81, 1, 4, 0}, {"NAME", 4, 2, 31, 31, 4}, {"", 3, 0, 1, 1, 35}};
  for (int32_t i = 0; i < 3; ++i) {
    const TztDatabaseField& f = *loaded.Fields[i];
    // Adds the field index to each failure message in this pass, since the checks below name only
    // the member.
    SCOPED_TRACE(i);
    EXPECT_EQ(f.Name, expect[i].name);
    EXPECT_EQ(f.Type, expect[i].type);
    EXPECT_EQ(f.Kind, expect[i].kind);
    EXPECT_EQ(f.Count, expect[i].count);
    EXPECT_EQ(f.KeySize, expect[i].size);
    EXPECT_EQ(f.RecordOffset, expect[i].offset);
    // Bound to the object's own storage, one slice per field.
    EXPECT_EQ(f.Value, loaded.FieldStorage.get() + expect[i].offset);
  }
}

TEST_F(Catalogue, WrittenFileReadsBackWithListsAndEmptyNames) {
  // Each array has the exact byte size of its field, as AddField clears that many bytes: two
  // shorts take 4 and ten 16-bit characters take 20.
  uint8_t a[LIST_SIZE], b[4], c[20], d[REC_INFO_EX_SIZE], e[LIST_SIZE];
  TztDatabase db;
  ASSERT_EQ(db.AddField(KIND_LIST, a, TYPE_LIST, 1, "KIDS", "child"), DB_OK);
  // Options 3 and order field 2 are two different values, so a reader that swaps them is noticed
  // when they come back below.
  ASSERT_EQ(db.SetListInfo(0, 3, 2), DB_OK);
  // Combines the hash kind with two option bits, to show that the whole kind value survives the
  // file and not just its basic part.
  const uint32_t hashKind = KIND_HASH | KEY_WIDE_HEADER | LOG_EXCLUDE;
  ASSERT_EQ(db.AddField(hashKind, b, TYPE_SHORT, 2, "", ""), DB_OK);
  ASSERT_EQ(db.AddField(KIND_TREE, c, TYPE_WSTRING, 10, "W", ""), DB_OK);
  ASSERT_EQ(db.AddField(KIND_NONE, d, TYPE_REC_INFO_EX, 1, "", ""), DB_OK);
  // After the status field: its list name does not count in the signature.
  ASSERT_EQ(db.AddField(KIND_LIST, e, TYPE_LIST, 1, "", "zz"), DB_OK);
  db.Path = Db("KIDS");
  db.BaseName = "KIDS";
  ASSERT_EQ(db.WriteFormatFile(), DB_OK);

  std::vector<uint8_t> bytes = test::ReadAll(Db("KIDS") + ".zt");
  ASSERT_GE(bytes.size(), FORMAT_HEADER_SIZE);
  // The signature sums the list name in upper case: 67 + 72 + 73 + 76 + 68 = 356, although the
  // field was declared with "child". Counting "zz" as well would add 180 and give 536.
  const uint16_t child = 'C' + 'H' + 'I' + 'L' + 'D';
  // The low byte comes first, so 356 is stored as 0x64, 0x01. The shift binds tighter than the
  // bitwise or, which is why no parentheses are needed.
  EXPECT_EQ(bytes[FORMAT_SIGNATURE_AT] | bytes[FORMAT_SIGNATURE_AT + 1] << 8, child);
  // KIDS and W have names; the hash, the extended status field and the last list do not. The full
  // count of five is a separate value, checked after loading.
  EXPECT_EQ(bytes[FORMAT_NAMED_COUNT_AT], 2) << "two of five fields have names";

  TztDatabase loaded;
  ASSERT_EQ(loaded.OpenCatalogue(Db("KIDS")), DB_OK);
  ASSERT_EQ(loaded.FieldCount, 5);
  EXPECT_EQ(loaded.Signature(), child);
  std::string listName;
  int32_t options = -1, order = -1;
  ASSERT_EQ(loaded.GetListInfo(0, &listName, &options, &order), DB_OK);
  // The signature is built from upper-case letters, but the stored list name keeps the case it was
  // given.
  EXPECT_EQ(listName, "child");
  EXPECT_EQ(options, 3);
  EXPECT_EQ(order, 2);
  EXPECT_EQ(loaded.Fields[1]->Name, "");
  EXPECT_EQ(loaded.Fields[1]->Kind, hashKind);
  EXPECT_EQ(loaded.Fields[2]->KeySize, 20);
  EXPECT_EQ(loaded.RecordSize, LIST_SIZE + 4 + 20 + REC_INFO_EX_SIZE + LIST_SIZE);
}

// Calls the signature function directly on field lists, without a database or a file. The sum
// covers list names, folds a-z to upper case, and ends at the first status field of either type.
TEST(FormatSignature, SumsListNamesBeforeTheFirstStatusField) {
  // Worked values: "ab" gives 65 + 66 = 131; "a" followed by 0xFF gives 65 - 1 = 64; a thousand
  // 'Z' give 90000, which is 24464 in 16 bits. Byte 0xE9 counts as 233 and is not folded, so only
  // 0xFF is taken as negative.
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, std::string>> fields;  // type, list name
    uint16_t expected;
  } cases[] = {
      {"ab before status", {{TYPE_LIST, "ab"}, {TYPE_REC_INFO, ""}}, 131},
      {"upper and lower case alike", {{TYPE_LIST, "AB"}, {TYPE_REC_INFO, ""}}, 131},
      {"after status ignored", {{TYPE_REC_INFO, ""}, {TYPE_LIST, "ab"}}, 0},
      {"type 12 stops as well", {{TYPE_LIST, "a"}, {TYPE_REC_INFO_EX, ""}, {TYPE_LIST, "b"}}, 65},
      {"several names add", {{TYPE_LIST, "a"}, {TYPE_LONG, ""}, {TYPE_LIST, "b"}}, 131},
      {"0xFF counts as -1", {{TYPE_LIST, "a\xff"}}, 64},
      {"only a-z are upper-cased", {{TYPE_LIST, "\xe9{"}}, 0xe9 + '{'},
      {"the sum wraps at 16 bits", {{TYPE_LIST, std::string(1000, 'Z')}}, (1000 * 90) & 0xffff},
      {"-1 wraps below zero", {{TYPE_LIST, "\xff"}}, 0xffff},
  };
  for (const Case& c : cases) {
    std::vector<FormatField> fields;
    for (const auto& [type, list] : c.fields) {
      // Type and list name are filled in and the rest keeps its defaults, because the signature
      // depends on these two members.
      FormatField f;
      f.Type = type;
      f.ListName = list;
      fields.push_back(f);
    }
    EXPECT_EQ(DefinitionSignature(fields), c.expected) << c.what;
  }
}

TEST(AddField, ArrayGrowsInStepsOfTwenty) {
  // Sized once, before the first address is taken. Growing this vector later would move its
  // elements and leave the bound fields pointing at freed memory.
  std::vector<int32_t> values(100);
  // One element more than the calls, so that index n is the n-th call; element 0 stays unused.
  std::vector<int32_t> capacity(101);  // capacity after the n-th call
  TztDatabase db;
  for (int32_t i = 0; i < 100; ++i) {
    ASSERT_EQ(db.AddField(KIND_NONE, &values[i], TYPE_LONG, 1, "F", ""), DB_OK);
    capacity[i + 1] = db.FieldCapacity;
  }
  // The call that finds FieldCount + 1 reaching the capacity grows it first.
  EXPECT_EQ(capacity[1], 20);
  // Call 19 finds 18 fields, and 18 + 1 is below 20, so nothing grows. Call 20 finds 19, reaches
  // 20 and grows to 40 although one slot is still free.
  EXPECT_EQ(capacity[19], 20);
  EXPECT_EQ(capacity[20], 40) << "the 20th call grows";
  EXPECT_EQ(capacity[39], 40);
  EXPECT_EQ(capacity[40], 60);
  // Calls 60, 80 and 100 grow the array in the same way, to 80, 100 and 120, so capacity stays
  // above the field count.
  EXPECT_EQ(capacity[100], 120);
  EXPECT_EQ(db.FieldCount, 100);
  EXPECT_EQ(db.RecordSize, 400);
  for (int32_t i = 0; i < 100; ++i) {
    EXPECT_EQ(db.Fields[i]->RecordOffset, 4 * i);
    // The lookup goes by the address of the variable, and it must still give the right index after
    // the array has been enlarged several times.
    EXPECT_EQ(db.FieldIndexOf(&values[i]), i);
  }
}

TEST(AddField, ClearsExactlyTheFieldAndAdvancesTheRecord) {
  // The expected size is unit size times count: five 16-bit characters take 10 bytes and two
  // 64-bit numbers take 16. The unknown type 99 has unit size 0, so it is accepted but takes no
  // room.
  struct Case {
    int32_t type, count, size;
  } cases[] = {{TYPE_LINK, 1, 20}, {TYPE_STRING, 31, 31}, {TYPE_WSTRING, 5, 10},
               {TYPE_DATE, 1, 18}, {TYPE_INT64, 2, 16}, {99, 3, 0}};
  TztDatabase db;
  int32_t offset = 0;
  // One row for each case, and 40 bytes is more than the largest field (31), so every row has
  // bytes behind the field that must stay as they were.
  uint8_t buffers[6][40];
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::memset(buffers[i], 0xAB, sizeof buffers[i]);
    ASSERT_EQ(db.AddField(KIND_NONE, buffers[i], c.type, c.count, "", ""), DB_OK);
    EXPECT_EQ(db.Fields[i]->KeySize, c.size) << "type " << c.type;
    EXPECT_EQ(db.Fields[i]->RecordOffset, offset);
    for (int32_t b = 0; b < 40; ++b) {
      // Bytes inside the field must be 0 and those after it still 0xAB. For type 99 the size is 0,
      // so the whole row must be untouched.
      ASSERT_EQ(buffers[i][b], b < c.size ? 0 : 0xAB) << "type " << c.type << " byte " << b;
    }
    // Offsets run 0, 20, 51, 61, 79, 95, and the record ends at 95 because the last field adds
    // nothing.
    offset += c.size;
    EXPECT_EQ(db.RecordSize, offset);
  }
}

TEST(AddField, RefusesCountsBelowOneAndHugeFields) {
  uint8_t v[4] = {7, 7, 7, 7};
  TztDatabase db;
  for (int32_t count : {0, -1, INT32_MIN}) {
    EXPECT_EQ(db.AddField(KIND_NONE, v, TYPE_STRING, count, "S", ""), DB_FORMAT_MISMATCH);
  }
  // Twenty bytes times 2147483647 is about 43 thousand million, far past a 32-bit record size, so
  // the product has to be refused rather than wrapped.
  EXPECT_EQ(db.AddField(KIND_NONE, v, TYPE_LINK, INT32_MAX, "L", ""), DB_FORMAT_MISMATCH);
  // A refusal leaves the catalogue as it was: no field is entered and the record size does not
  // move, even after four failed calls.
  EXPECT_EQ(db.FieldCount, 0);
  EXPECT_EQ(db.RecordSize, 0);
  EXPECT_EQ(v[0], 7) << "a refused field leaves the variable alone";
}

TEST_F(Catalogue, OpenCatalogueFailures) {
  std::vector<uint8_t> sizeMismatch = kOrdersFile;
  // The fields still add up to 36, so this file contradicts itself only in the stored record size.
  sizeMismatch[0] = 35;
  // Counts below 1 with record sizes that add up: only the count is wrong.
  std::vector<uint8_t> countZero = kOrdersFile;
  // With ID's count at 0 the remaining fields take 31 + 1 = 32 bytes. Without this change the size
  // check alone could refuse the file and hide a missing count check.
  countZero[0] = 32;
  countZero[FORMAT_HEADER_SIZE + 8] = 0;  // ID's count
  std::vector<uint8_t> countNegative = kOrdersFile;
  // A count of -1 makes ID contribute -4, and -4 + 31 + 1 = 28, so the sum agrees with the header
  // again.
  countNegative[0] = 28;
  countNegative[FORMAT_HEADER_SIZE + 8] = 0xff;
  countNegative[FORMAT_HEADER_SIZE + 9] = 0xff;
  // The status field of count 0 leaves the record size at 35.
  std::vector<uint8_t> statusZero = kOrdersFile;
  statusZero[0] = 35;
  // The last entry ends with its two-byte count and six more bytes, so the low byte of that count
  // lies eight bytes before the end.
  statusZero[kOrdersFile.size() - 8] = 0;
  std::vector<uint8_t> noFields = kOrdersFile;
  noFields.resize(FORMAT_HEADER_SIZE);
  noFields[0] = 0;
  noFields[FORMAT_FIELD_COUNT_AT] = 0;
  std::vector<uint8_t> negativeFields = kOrdersFile;
  // Sets the top bit of the 16-bit field count, which makes it negative when read as signed.
  negativeFields[FORMAT_FIELD_COUNT_AT + 1] = 0x80;
  std::vector<uint8_t> manyFields = kOrdersFile;
  // The header promises a fourth entry, but the bytes end after the third. That is a read past the
  // end and so a different code from a contradiction in the contents.
  manyFields[FORMAT_FIELD_COUNT_AT] = 4;
  std::vector<uint8_t> longName = kOrdersFile;
  longName[FORMAT_HEADER_SIZE] = 0xff;  // ID's name runs past the end
  longName[FORMAT_HEADER_SIZE + 1] = 0xff;
  // Starts with a complete, valid image. Bytes after the last entry are accepted by the decoder,
  // so what gets this file refused is its size, one byte over the limit.
  std::vector<uint8_t> hugeFile(FORMAT_MAX_FILE_SIZE + 1);
  std::copy(kOrdersFile.begin(), kOrdersFile.end(), hugeFile.begin());

  struct Case {
    const char* what;
    const std::vector<uint8_t>* bytes;  // null: no format file
    int32_t expected;
  } cases[] = {
      {"missing", nullptr, DB_CANT_OPEN},
      {"record size differs", &sizeMismatch, DB_FORMAT_MISMATCH},
      {"a count of 0", &countZero, DB_FORMAT_MISMATCH},
      {"a count of -1", &countNegative, DB_FORMAT_MISMATCH},
      {"the status field with count 0", &statusZero, DB_FORMAT_MISMATCH},
      {"no fields", &noFields, DB_FORMAT_MISMATCH},
      {"a negative field count", &negativeFields, DB_FORMAT_MISMATCH},
      {"more fields than entries", &manyFields, DB_READ_ERROR},
      {"a name past the end", &longName, DB_READ_ERROR},
      {"absurdly large", &hugeFile, DB_FORMAT_MISMATCH},
  };
  for (const Case& c : cases) {
    // A new folder for each case keeps a format file from an earlier case away from the one that
    // expects none.
    TempDir dir;
    std::string path = dir.File("ORDERS");
    if (c.bytes != nullptr) test::WriteAll(path + ".zt", *c.bytes);
    TztDatabase db;
    EXPECT_EQ(db.OpenCatalogue(path), c.expected) << c.what;
    // Nothing half-loaded stays behind to be used later.
    EXPECT_EQ(db.FieldCount, 0) << c.what;
    EXPECT_EQ(db.RecordSize, 0) << c.what;
    EXPECT_FALSE(db.FieldStorage) << c.what;
    int32_t type = 0;
    EXPECT_EQ(db.GetField(0, nullptr, &type, nullptr, nullptr), DB_NOT_A_FIELD) << c.what;
  }
}

TEST_F(Catalogue, TruncatedFileIsAReadErrorAtEveryLength) {
  // Stops one short of the full size: all 67 bytes decode, and each shorter length must fail, down
  // to an empty buffer.
  for (size_t n = 0; n < kOrdersFile.size(); ++n) {
    std::vector<uint8_t> cut(kOrdersFile.begin(), kOrdersFile.begin() + n);
    FormatImage image;
    EXPECT_EQ(DecodeFormat(cut.data(), cut.size(), &image), DB_READ_ERROR) << n << " bytes";
    EXPECT_TRUE(image.Fields.empty());
  }
  // Through the file, at a length inside the header and one inside an entry.
  for (size_t n : {size_t{0}, size_t{10}, size_t{40}}) {
    // The header takes 19 bytes and ID's entry 16, so 10 cuts the header and 40 cuts the NAME
    // entry just before the last letter of its name.
    WriteFormat("ORDERS", std::vector<uint8_t>(kOrdersFile.begin(), kOrdersFile.begin() + n));
    TztDatabase db;
    EXPECT_EQ(db.OpenCatalogue(Db("ORDERS")), DB_READ_ERROR) << n << " bytes";
  }
}

// Every byte of the file set to a few damaging values: the reader gives a
// code and never reads or writes outside its buffers (the sanitizers watch).
TEST_F(Catalogue, DamagedBytesGiveACodeNeverACrash) {
  // Tries 67 positions with five values each, 335 images. Some remain valid, for instance when the
  // value was already there or falls on a letter of a name, so DB_OK is among the accepted codes.
  for (size_t at = 0; at < kOrdersFile.size(); ++at) {
    for (uint8_t value : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
      std::vector<uint8_t> bytes = kOrdersFile;
      bytes[at] = value;
      FormatImage image;
      int32_t r = DecodeFormat(bytes.data(), bytes.size(), &image);
      EXPECT_TRUE(r == DB_OK || r == DB_READ_ERROR || r == DB_FORMAT_MISMATCH)
          << "byte " << at << " = " << int{value} << ": " << r;
      if (r != DB_OK) continue;
      // An accepted image must keep the rules later code builds on: counts of at least 1 and a
      // record size equal to the sum of the fields. The sum is taken in 64 bits so that damaged
      // counts cannot wrap it into a match.
      int64_t total = 0;
      for (const FormatField& f : image.Fields) {
        EXPECT_GE(f.Count, 1);
        total += int64_t{UnitSize(f.Type)} * f.Count;
      }
      EXPECT_EQ(total, image.RecordSize);
    }
  }
}

TEST(FormatDecode, TrailingBytesAndHighKindBits) {
  FormatImage image = ImageOf({{TYPE_LONG, 1}, {TYPE_REC_INFO, 1}});
  image.Fields[0].Kind = 0x8001;  // stored in 16 bits, read back signed
  std::vector<uint8_t> bytes = EncodeFormat(image);
  // One byte behind the last entry must not be an error; the decoder stops after the number of
  // fields named in the header.
  bytes.push_back(0x55);
  FormatImage back;
  ASSERT_EQ(DecodeFormat(bytes.data(), bytes.size(), &back), DB_OK);
  // The stored 16 bits are 0x8001; widening them as a signed number fills the upper half with
  // ones. Code that compares kinds after loading has to reckon with these extra bits.
  EXPECT_EQ(back.Fields[0].Kind, 0xffff8001u);
  EXPECT_EQ(back.BaseName, "T");
}

TEST_F(Catalogue, ListParametersLoadOnlyForKindExactlyThree) {
  FormatImage image = ImageOf({{TYPE_LIST, 1}, {TYPE_LIST, 1}, {TYPE_REC_INFO, 1}});
  image.Fields[0].Kind = KIND_LIST;
  // Kind 0x83 is a list with the unique option. It is not equal to the plain list kind, so options
  // and order field come back as 0 even though the image was given 5 and 6.
  image.Fields[1].Kind = KIND_LIST | KEY_UNIQUE;
  for (FormatField& f : image.Fields) {
    f.ListName = "L";
    f.ListOptions = 5;
    f.ListOrderField = 6;
  }
  WriteFormat("LISTS", EncodeFormat(image));
  TztDatabase db;
  ASSERT_EQ(db.OpenCatalogue(Db("LISTS")), DB_OK);
  EXPECT_EQ(db.Fields[0]->ListOptions, 5);
  EXPECT_EQ(db.Fields[0]->ListOrderField, 6);
  EXPECT_EQ(db.Fields[1]->ListOptions, 0);
  EXPECT_EQ(db.Fields[1]->ListOrderField, 0);
  EXPECT_EQ(db.Fields[1]->ListName, "L") << "the name itself is kept";
}

TEST_F(Catalogue, OpenCatalogueWantsAFreshObject) {
  WriteFormat("ORDERS", kOrdersFile);
  TztDatabase db;
  ASSERT_EQ(db.OpenCatalogue(Db("ORDERS")), DB_OK);
  // This refusal differs from the failures above: it comes before anything is cleared, so the
  // three fields already loaded stay usable.
  EXPECT_EQ(db.OpenCatalogue(Db("ORDERS")), DB_FORMAT_MISMATCH);
  EXPECT_EQ(db.FieldCount, 3);
}

// Each file operation of OpenCatalogue failed in turn: a clean code each
// time, nothing loaded, until the run that meets no fault.
TEST_F(Catalogue, FailedFileOperationsGiveCodes) {
  WriteFormat("ORDERS", kOrdersFile);
  // The fault layer lives on this stack frame, so the current environment has to be reset before
  // the test returns; the checks in between are EXPECTs, which do not leave early.
  platform::FaultEnv env(platform::Env::Default());
  platform::SetCurrentEnv(&env);
  int32_t r = DB_NO_RESULT;
  for (uint64_t n = 1; n < 50; ++n) {
    // Fails the n-th operation and all later ones, so raising n moves the fault one step further
    // through the load each time.
    env.FailAt(n, platform::FaultEnv::Mode::kFromThenOn);
    // Built anew in each pass, because an object that has loaded a catalogue refuses a second
    // load.
    TztDatabase db;
    r = db.OpenCatalogue(Db("ORDERS"));
    // No fault met means n is past the last operation of the load, and r holds the result of an
    // undisturbed run.
    if (!env.Hit()) break;
    if (r == DB_OK) {
      EXPECT_EQ(db.FieldCount, 3) << "fault " << n << " hit only the close";
      continue;
    }
    EXPECT_TRUE(r == DB_CANT_OPEN || r == DB_READ_ERROR) << "fault " << n << ": " << r;
    EXPECT_EQ(db.FieldCount, 0);
  }
  platform::SetCurrentEnv(nullptr);
  EXPECT_EQ(r, DB_OK);
  // Shows that the loop ended through the break and not by reaching its limit of 50, in which case
  // later operations would have gone untested.
  EXPECT_FALSE(env.Hit());
}

TEST(FormatFile, WriteFailureIsReportedAndKept) {
  TempDir dir;
  OrdersValues v;
  TztDatabase db;
  DeclareOrders(db, v);
  // The folder "missing" is not created by the test, so the format file cannot be created in it.
  // The code must come back from the call and also stay in LastStatus.
  db.Path = dir.File("missing/ORDERS");
  db.BaseName = "ORDERS";
  EXPECT_EQ(db.WriteFormatFile(), DB_CANT_OPEN);
  EXPECT_EQ(db.LastStatus, DB_CANT_OPEN);
}

TEST(Queries, IndexAndKindEdges) {
  uint8_t list[LIST_SIZE], optList[LIST_SIZE], hash[4], wideHash[4], tree[4], status;
  TztDatabase db;
  ASSERT_EQ(db.AddField(KIND_LIST, list, TYPE_LIST, 1, "L", "CHILD"), DB_OK);
  // Kind 0x83: for the list calls an option bit on a list makes it no list at all, while the hash
  // field with an option below still counts as a hash.
  ASSERT_EQ(db.AddField(KIND_LIST | KEY_UNIQUE, optList, TYPE_LIST, 1, "L2", "X"), DB_OK);
  ASSERT_EQ(db.AddField(KIND_HASH, hash, TYPE_LONG, 1, "H", ""), DB_OK);
  ASSERT_EQ(db.AddField(KIND_HASH | KEY_WIDE_HEADER, wideHash, TYPE_LONG, 1, "H2", ""), DB_OK);
  ASSERT_EQ(db.AddField(KIND_TREE, tree, TYPE_LONG, 1, "T", ""), DB_OK);
  ASSERT_EQ(db.AddField(KIND_NONE, &status, TYPE_REC_INFO, 1, "", ""), DB_OK);
  const int32_t n = db.FieldCount;

  // One row per index with the code expected from each call. Indexes n and -1 lie just outside the
  // range; there SetBucketCount answers "not a key field" where the other calls answer "not a
  // field".
  struct Case {
    int32_t index;
    int32_t getList, setList, bucket, name;
  } cases[] = {
      {0, DB_OK, DB_OK, DB_NOT_KEY_FIELD, DB_OK},
      {1, DB_NOT_KEY_FIELD, DB_NOT_KEY_FIELD, DB_NOT_KEY_FIELD, DB_OK},  // 0x83
      {2, DB_NOT_KEY_FIELD, DB_NOT_KEY_FIELD, DB_OK, DB_OK},
      {3, DB_NOT_KEY_FIELD, DB_NOT_KEY_FIELD, DB_OK, DB_OK},  // hash with an option
      {4, DB_NOT_KEY_FIELD, DB_NOT_KEY_FIELD, DB_NOT_KEY_FIELD, DB_OK},
      {n, DB_NOT_A_FIELD, DB_NOT_A_FIELD, DB_NOT_KEY_FIELD, DB_NOT_A_FIELD},
      {-1, DB_NOT_A_FIELD, DB_NOT_A_FIELD, DB_NOT_KEY_FIELD, DB_NOT_A_FIELD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // Null output pointers are allowed, so a call can be used just to ask whether the index is a
    // list field.
    EXPECT_EQ(db.GetListInfo(c.index, nullptr, nullptr, nullptr), c.getList);
    EXPECT_EQ(db.SetListInfo(c.index, 1, 2), c.setList);
    EXPECT_EQ(db.SetBucketCount(c.index, 97), c.bucket);
    std::string name = "unchanged";
    EXPECT_EQ(db.GetFieldName(c.index, &name), c.name);
    if (c.name != DB_OK) {
      EXPECT_EQ(name, "unchanged");
    }
    // A value no call returns, so the check below proves that GetField stored its result, on
    // success as well as on failure.
    db.LastStatus = 12345;
    int32_t result = db.GetField(c.index, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(result, c.name);
    EXPECT_EQ(db.LastStatus, result);
  }
  std::string listName;
  int32_t options = 0, order = 0;
  ASSERT_EQ(db.GetListInfo(0, &listName, &options, &order), DB_OK);
  EXPECT_EQ(listName, "CHILD");
  EXPECT_EQ(options, 1);
  EXPECT_EQ(order, 2);
  EXPECT_EQ(db.Fields[1]->ListOptions, 0) << "a refused SetListInfo changes nothing";
  EXPECT_EQ(db.Fields[2]->BucketCount, 97);
  EXPECT_EQ(db.Fields[4]->BucketCount, 0);
  EXPECT_EQ(db.FieldIndexOf(tree), 4);
  // The lookup wants the exact start address of a variable; an address inside the field does not
  // match.
  EXPECT_EQ(db.FieldIndexOf(tree + 1), DB_NOT_A_FIELD);
}

TEST(Queries, GetFieldCopiesTheCurrentValueThroughTheRecordBuffer) {
  int32_t id = 0;
  char name[8] = {};
  uint8_t status = 0;
  TztDatabase db;
  ASSERT_EQ(db.AddField(KIND_TREE, &id, TYPE_LONG, 1, "ID", ""), DB_OK);
  ASSERT_EQ(db.AddField(KIND_NONE, name, TYPE_STRING, 8, "NAME", ""), DB_OK);
  ASSERT_EQ(db.AddField(KIND_NONE, &status, TYPE_REC_INFO, 1, "", ""), DB_OK);

  id = 42;
  // Copies eight bytes: seven letters and the terminator, which fills the field completely.
  std::memcpy(name, "ABCDEFG", 8);
  int32_t outId = 0, type = -1, kind = -1, count = -1;
  // Not open: no record buffer, so no value is copied.
  ASSERT_EQ(db.GetField(0, &outId, &type, &kind, &count), DB_OK);
  EXPECT_EQ(outId, 0);
  EXPECT_EQ(type, TYPE_LONG);
  EXPECT_EQ(kind, static_cast<int32_t>(KIND_TREE));
  EXPECT_EQ(count, 1);

  // Open (a record buffer exists): the caller's variables are the values.
  db.RecordBuffer.reset(new uint8_t[db.RecordSize]());
  // The three null pointers skip type, kind and count, so this call asks for the value alone.
  ASSERT_EQ(db.GetField(0, &outId, nullptr, nullptr, nullptr), DB_OK);
  EXPECT_EQ(outId, 42);
  char outName[8] = {};
  ASSERT_EQ(db.GetField(1, outName, nullptr, nullptr, nullptr), DB_OK);
  EXPECT_STREQ(outName, "ABCDEFG");
  // The copy passes through the record buffer at the field's offset, here 4 behind the ID.
  // GetField therefore overwrites that part of the buffer with the caller's current variables.
  EXPECT_EQ(std::memcmp(db.RecordBuffer.get() + 4, "ABCDEFG", 8), 0);
}

// Counts beeps; forwards everything else.
class BeepCounter : public platform::EnvWrapper {
 public:
  BeepCounter() : EnvWrapper(platform::Env::Default()) {}
  void Beep() override { ++beeps; }
  // A value of 0 stands for "not set" and passes on the real clock; anything else freezes the time
  // at that value.
  uint64_t NowFileTime() override { return now != 0 ? now : target()->NowFileTime(); }
  int beeps = 0;
  uint64_t now = 0;
};

class WithEnv : public ::testing::Test {
 protected:
  // Test bodies create and destroy their databases between these two calls, so beeps from
  // destructors still reach env_.
  void SetUp() override { platform::SetCurrentEnv(&env_); }
  void TearDown() override { platform::SetCurrentEnv(nullptr); }
  BeepCounter env_;
};

// A list child and its parent, bound as BindList binds them.
struct Bound {
  // Members are destroyed in reverse order: child, then parent, then these buffers. The databases
  // are thus gone before the variables they are bound to.
  uint8_t anchor[LIST_SIZE], status, link[LINK_SIZE], childStatus;
  std::unique_ptr<TztDatabase> parent = std::make_unique<TztDatabase>();
  std::unique_ptr<TztDatabase> child = std::make_unique<TztDatabase>();
  Bound() {
    parent->AddField(KIND_LIST, anchor, TYPE_LIST, 1, "KIDS", "KID");
    parent->AddField(KIND_NONE, &status, TYPE_REC_INFO, 1, "", "");
    child->AddField(KIND_NONE, link, TYPE_LINK, 1, "", "");
    child->AddField(KIND_NONE, &childStatus, TYPE_REC_INFO, 1, "", "");
    // The bond is held on both sides, by the child's parent pointer and by the list field's child
    // pointer. Whichever object goes first has to clear the other's side. No files are involved.
    child->Parent = parent.get();
    child->ParentField = 0;
    parent->Fields[0]->ListChild = child.get();
  }
};

TEST_F(WithEnv, DestroyingAChildUnbindsItFromItsParent) {
  Bound b;
  b.child.reset();
  // Without this reset the parent would hold a dangling pointer, and its own destruction would see
  // a bound child and beep.
  EXPECT_EQ(b.parent->Fields[0]->ListChild, nullptr);
  b.parent.reset();
  EXPECT_EQ(env_.beeps, 0);
}

TEST_F(WithEnv, DestroyingABoundParentBeepsAndLeavesTheChildSafe) {
  Bound b;
  b.parent.reset();
  // Destroying a parent that still has a child is signalled by one beep, and the child's pointer
  // is cleared so that its own destructor finds no parent.
  EXPECT_EQ(env_.beeps, 1);
  EXPECT_EQ(b.child->Parent, nullptr);
  b.child.reset();  // must not reach into the destroyed parent
}

TEST_F(WithEnv, TimeStampUsesTheLowWordOfTheMilliseconds) {
  // 13223544967890 ms: the milliseconds are 890, the low 32 bits mod 1000 are 802.
  env_.now = 132235449678901234ull;
  // The seconds, 13223544967, leave 3098759 modulo 2^22 and go into the upper 22 bits. The lower
  // ten bits take 3635630802, the low word of the milliseconds, modulo 1000, which is 802.
  EXPECT_EQ(TztDatabase::TimeStamp(), 3098759u * 1024 + 802);
  // The clock counts in steps of 100 ns, so a million steps are 100 ms; 890 becomes 990 and the
  // second does not change.
  env_.now += 1000000;  // 100 ms later, in the same second: upper 22 bits kept
  EXPECT_EQ(TztDatabase::TimeStamp() >> 10, 3098759u);
}

}  // namespace
}  // namespace zt
