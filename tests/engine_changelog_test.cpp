// The change log: the text form of every field type, whole entries of added
// and updated records, the parent entry of a bound child, attaching and
// detaching, entries that fail half way (cut back, reported), and several
// processes appending to one log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/Database.h"
#include "core/Dbdataio.h"
#include "core/Dbdate.h"
#include "core/Dbtypes.h"
#include "base/Endian.h"
#include "FaultEnv.h"
#include "platform/Platform.h"
#include "held_elsewhere.h"
#include "test_util.h"

namespace zt {
namespace {

using test::ReadAll;
using test::TempDir;

// ---- Text forms --------------------------------------------------------------

std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
  // Takes ints so that values such as 0xff can be listed without a cast; each is cut to its low
  // byte.
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(static_cast<uint8_t>(x));
  return v;
}
// Brings the text to the exact size of the field: a shorter one is filled with zero bytes, which
// also end it, and a longer one is cut. With a size equal to the length there is no terminator.
std::vector<uint8_t> Text(const std::string& s, size_t size) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.resize(size, 0);
  return v;
}
std::vector<uint8_t> Wide(std::initializer_list<uint16_t> units) {
  std::vector<uint8_t> v(units.size() * 2);
  size_t i = 0;
  // Element i starts at byte 2 * i, and the increment happens inside the index. The store helper
  // sets the byte order instead of leaving it to the machine.
  for (uint16_t u : units) Store16(&v[2 * i++], u);
  return v;
}
std::vector<uint8_t> Shorts(std::initializer_list<int16_t> values) {
  std::vector<uint8_t> v(values.size() * 2);
  size_t i = 0;
  for (int16_t x : values) Store16(&v[2 * i++], static_cast<uint16_t>(x));
  return v;
}
// Takes a vector where its neighbours take a list, because the limit test below builds its values
// as n copies of one number.
std::vector<uint8_t> Longs(std::vector<int32_t> values) {
  std::vector<uint8_t> v(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) Store32(&v[4 * i], static_cast<uint32_t>(values[i]));
  return v;
}
std::vector<uint8_t> Int64s(std::initializer_list<int64_t> values) {
  std::vector<uint8_t> v(values.size() * 8);
  size_t i = 0;
  for (int64_t x : values) Store64(&v[8 * i++], static_cast<uint64_t>(x));
  return v;
}
std::vector<uint8_t> Doubles(std::initializer_list<double> values) {
  std::vector<uint8_t> v(values.size() * 8);
  size_t i = 0;
  for (double d : values) {
    uint64_t bits;
    // The bit pattern is copied and not converted, so the sign of -0.0 reaches the field.
    std::memcpy(&bits, &d, sizeof bits);
    Store64(&v[8 * i++], bits);
  }
  return v;
}
// A packed date: year, month (0 = January), day.
std::vector<uint8_t> PackedDate(uint16_t year, uint8_t month, uint8_t day) {
  // Starts out as zeros, so a date of 0, 0, 0 is an all-zero value, which the log writes as empty
  // text.
  std::vector<uint8_t> v(TIME_SIZE);
  Store16(&v[TIME_YEAR_OFFSET], year);
  v[TIME_MONTH_OFFSET] = month;
  v[TIME_DAY_OFFSET] = day;
  return v;
}
// The nine members of a date-time record in their stored order.
std::vector<uint8_t> DateTime(std::initializer_list<int16_t> members) {
  // The order can be read off a case below: 59, 4, 13, 5, 2, 2009 gives 05/03/2009 13:04:59, so
  // seconds come first and the month counts from 0. The last three members are shown in the
  // parentheses.
  return Shorts(members);
}
std::vector<uint8_t> Link(uint32_t value, uint8_t other) {
  std::vector<uint8_t> v(LINK_SIZE, 0);
  // Byte 0 lies outside the logged value. Setting it makes a link that is not all zero although
  // its value is 0, and such a link must give "0" and not an empty text.
  v[0] = other;
  Store32(&v[12], value);
  return v;
}

struct FormatCase {
  const char* what;
  int32_t type;
  int32_t count;
  std::vector<uint8_t> value;
  std::string text;
  // Defaults to success, so a case names a status only when it expects another one.
  int32_t status = DB_OK;
};

TEST(ChangeLogText, EveryFieldType) {
  // Two rules run through the table. Line breaks become a backslash and a letter, so a value
  // cannot break the line structure of the log. A number, date or link whose bytes are all zero
  // gives empty text, but one nonzero element makes the zeros beside it appear, and -0.0 counts as
  // nonzero because its sign bit is set.
  const std::vector<FormatCase> cases = {
      {"text with line breaks", TYPE_CHARACTER, 8, Text("a\rb\nc", 8), "a\\rb\\nc"},
      {"string up to its terminator", TYPE_STRING, 8, Text("Ann\0xyz", 8), "Ann"},
      {"text filling its count", TYPE_ISTRING, 4, Text("ABCD", 4), "ABCD"},
      {"16-bit text, low bytes", TYPE_WSTRING, 4, Wide({'H', 0x0169, '\n', 0}), "Hi\\n"},
      {"16-bit text ends at a zero low byte", TYPE_IWSTRING, 3, Wide({'A', 0x0100, 'B'}), "A"},
      {"shorts", TYPE_SHORT_RAW, 3, Shorts({1, -2, 300}), "1,-2,300"},
      {"short extremes", TYPE_SHORT, 2, Shorts({-32768, 32767}), "-32768,32767"},
      {"short text order", TYPE_SHORT_TEXT, 1, Shorts({-5}), "-5"},
      {"short reversed text", TYPE_SHORT_RTEXT, 1, Shorts({42}), "42"},
      {"longs", TYPE_LONG_RAW, 2, Longs({-1, 2147483647}), "-1,2147483647"},
      {"long", TYPE_LONG, 1, Longs({-2147483647 - 1}), "-2147483648"},
      {"long text order", TYPE_LONG_TEXT, 1, Longs({7}), "7"},
      {"long reversed text", TYPE_LONG_RTEXT, 1, Longs({70}), "70"},
      {"long descending", TYPE_LONG_DESC, 1, Longs({-9}), "-9"},
      {"64-bit raw", TYPE_INT64_RAW, 2, Int64s({INT64_MIN, 1}), "-9223372036854775808,1"},
      {"64-bit", TYPE_INT64, 1, Int64s({1234567890123LL}), "1234567890123"},
      {"doubles", TYPE_DOUBLE, 2, Doubles({-0.25, 12.5}), "-0.25000000,12.50000000"},
      {"double with a zero element", TYPE_DOUBLE, 2, Doubles({0.0, 1.0}), "0.00000000,1.00000000"},
      {"negative zero is not all zero", TYPE_DOUBLE, 1, Doubles({-0.0}), "-0.00000000"},
      {"bytes in hexadecimal", TYPE_BYTE, 2, Bytes({0x0a, 0xff}), "0a,ff"},
      {"packed date", TYPE_TIME, 1, PackedDate(2009, 2, 5), "05/03/2009"},
      {"date-time", TYPE_DATE, 1, DateTime({59, 4, 13, 5, 2, 2009, 1, 2, 3}),
       "05/03/2009 13:04:59 (01 02 03)"},
      {"date-time, other type", TYPE_DATE_TIME, 1, DateTime({0, 0, 0, 31, 11, 1999, 0, 0, -1}),
       "31/12/1999 00:00:00 (00 00 -1)"},
      {"link: the value at byte 12", TYPE_LINK, 1, Link(77, 0), "77"},
      {"link whose value is 0", TYPE_LINK, 1, Link(0, 9), "0"},
      {"status byte", TYPE_REC_INFO, 1, Bytes({1}), ""},
      {"status with serial", TYPE_REC_INFO_EX, 1, Bytes({0, 5, 0, 0, 0, 0}), ""},
      {"list anchor", TYPE_LIST, 1, std::vector<uint8_t>(LIST_SIZE, 1), ""},
      {"unknown type", 99, 1, Bytes({1, 2}), ""},
      {"all-zero number", TYPE_LONG, 3, Longs({0, 0, 0}), ""},
      {"all-zero double", TYPE_DOUBLE, 1, Doubles({0.0}), ""},
      {"all-zero date", TYPE_TIME, 1, PackedDate(0, 0, 0), ""},
      {"all-zero link", TYPE_LINK, 1, Link(0, 0), ""},
      {"empty text", TYPE_STRING, 4, Text("", 4), ""},
  };
  char text[LOG_TEXT_SIZE];
  for (const FormatCase& c : cases) {
    // Filled with a letter before each case, so a result without a terminator, or one left over
    // from the case before, does not pass.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(FormatValue(text, c.type, c.count, c.value.data()), c.status) << c.what;
    EXPECT_EQ(std::string(text), c.text) << c.what;
  }
}

// A value of several elements stops once its text has reached 500
// characters; an element left over makes it too long. A text may fill the
// buffer but never pass it.
TEST(ChangeLogText, LimitsOfTheText) {
  struct Limit {
    const char* what;
    int32_t type;
    int32_t count;
    std::vector<uint8_t> value;
    int32_t status;
    size_t length;
  };
  // Ten digits and a comma make 11 characters. After 45 elements the text has 494, so one more is
  // written and it reaches 505; with 47 elements one is then left over and the value is refused.
  auto longs = [](int32_t n) { return Longs(std::vector<int32_t>(n, 1000000000)); };
  // Each line break doubles to two characters: 16383 of them and one letter make 32767, which
  // leaves just the terminator's place. One more line break in place of the letter makes 32768 and
  // no longer fits.
  auto newlines = [](size_t n, std::string tail) {
    std::string s(n, '\n');
    s += tail;
    return Text(s, s.size());
  };
  const std::vector<Limit> limits = {
      // 11 characters per element: 45 elements make 494, so a 46th follows.
      {"46 longs", TYPE_LONG, 46, longs(46), DB_OK, 46 * 11 - 1},
      {"47 longs", TYPE_LONG, 47, longs(47), DB_TEXT_TOO_LONG, 0},
      // 3 characters per byte: 167 bytes make exactly 500.
      {"167 bytes", TYPE_BYTE, 167, std::vector<uint8_t>(167, 0xab), DB_OK, 500},
      {"168 bytes", TYPE_BYTE, 168, std::vector<uint8_t>(168, 0xab), DB_TEXT_TOO_LONG, 0},
      {"text that just fits", TYPE_CHARACTER, 16384, newlines(16383, "a"), DB_OK,
       LOG_TEXT_SIZE - 1},
      {"text one over", TYPE_CHARACTER, 16384, newlines(16384, ""), DB_TEXT_TOO_LONG, 0},
      {"long text of line breaks", TYPE_STRING, 40000, newlines(40000, ""),
       DB_TEXT_TOO_LONG, 0},
  };
  // Sixteen bytes more than the function may use, as a guard area behind its buffer.
  std::vector<char> text(LOG_TEXT_SIZE + 16, 'x');
  for (const Limit& c : limits) {
    std::fill(text.begin(), text.end(), 'x');
    EXPECT_EQ(FormatValue(text.data(), c.type, c.count, c.value.data()), c.status) << c.what;
    // A refused value has length 0: the buffer is left as an empty string and not with the part
    // already written.
    EXPECT_EQ(std::strlen(text.data()), c.length) << c.what;
    // Looks at the first byte behind the buffer, where a terminator written one place too far
    // would land.
    EXPECT_EQ(text[LOG_TEXT_SIZE], 'x') << c.what << ": past the buffer";
  }
}

TEST(ChangeLogText, DatabaseNameOfAPath) {
  // The name starts after the last slash or backslash and loses the part from its last dot. A dot
  // in a folder, as in "data.old", has no effect, and "cust.2009.db" gives up just ".db".
  const std::map<std::string, std::string> names = {
      {"/srv/data/CUST", "CUST"},
      {"C:\\DATA\\CUST.DB", "CUST"},
      {"/srv/data.old/CUST", "CUST"},
      {"/srv/cust.2009.db", "cust.2009"},
      {"CUST", "CUST"},
      {"ztdb://host:7492/srv/data/ORDERS", "ORDERS"},
  };
  for (const auto& [path, name] : names) EXPECT_EQ(LogDatabaseName(path), name) << path;
}

// ---- A database with a log ----------------------------------------------------

std::string ReadText(const std::string& path) {
  // Read as raw bytes, so the CR LF pairs stay visible to the comparisons.
  std::vector<uint8_t> b = ReadAll(path);
  return std::string(b.begin(), b.end());
}

// ID (tree key), NAME, NOTE (left out when empty), SECRET (never logged), an
// unnamed field, AMOUNT and a named status field.
struct Customers {
  // The order of these calls fixes the field numbers used by the tests, such as 0 for ID and 1 for
  // NAME. The checks are EXPECTs because an ASSERT would need a plain void function. With create
  // false an existing database is opened instead.
  explicit Customers(const std::string& path, uint32_t idKind = KIND_TREE, bool create = true) {
    EXPECT_EQ(db.AddField(idKind, &id, TYPE_LONG, 1, "ID", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_NONE, name, TYPE_STRING, sizeof name, "NAME", ""), DB_OK);
    EXPECT_EQ(db.AddField(LOG_SKIP_EMPTY, note, TYPE_STRING, sizeof note, "NOTE", ""), DB_OK);
    EXPECT_EQ(db.AddField(LOG_EXCLUDE, &secret, TYPE_LONG, 1, "SECRET", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_NONE, &hidden, TYPE_LONG, 1, "", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_NONE, &amount, TYPE_DOUBLE, 1, "AMOUNT", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_NONE, &status, TYPE_REC_INFO, 1, "ST", ""), DB_OK);
    EXPECT_EQ(create ? db.Create(path) : db.Open(path), DB_OK);
  }
  int32_t Add(int32_t i, const char* n, double a = 0) {
    // Has to come before the assignments, since it would wipe them; it also empties NOTE, so an
    // entry written by Add has no NOTE line.
    db.ClearRecord();
    id = i;
    std::snprintf(name, sizeof name, "%s", n);
    amount = a;
    // The two fields that must not be logged get nonzero values, so they would be easy to see if
    // they slipped into an entry.
    secret = 99;
    hidden = 98;
    return db.AddRecord();
  }
  // Records filed under the ID key.
  int32_t KeyEntries() {
    int32_t n = 0;
    // Walks the key from its first entry until a call fails, so the count is of key entries and
    // not of records. Each step loads a record, which changes the bound variables.
    for (int32_t r = db.GetRecord(0, KEY_FIRST, 0); r == DB_OK; r = db.GetRecord(0, KEY_NEXT, 0)) {
      ++n;
    }
    return n;
  }

  int32_t id = 0;
  char name[16] = {};
  char note[8] = {};
  int32_t secret = 0;
  int32_t hidden = 0;
  double amount = 0;
  uint8_t status = 0;
  // Declared last and so destroyed first, while the variables its fields point to still exist.
  TztDatabase db;
};

// Makes env the engine's environment while it lives.
struct CurrentEnvScope {
  // Sets the environment for the whole process, not for one database. Leaving the scope goes back
  // to the default, not to an environment set earlier, so scopes cannot be nested.
  explicit CurrentEnvScope(platform::Env* env) { platform::SetCurrentEnv(env); }
  ~CurrentEnvScope() { platform::SetCurrentEnv(nullptr); }
};

class ChangeLog : public ::testing::Test {
 protected:
  std::string Log() const { return dir.File("changes.log"); }
  TempDir dir;
};

TEST_F(ChangeLog, AddedAndUpdatedRecordsByteForByte) {
  ASSERT_EQ(mkdir(dir.File("data").c_str(), 0755), 0);
  // The database sits in a subfolder, and yet the expected header says just CUST, without folders.
  Customers c(dir.File("data/CUST"));
  ASSERT_EQ(c.db.SetChangeLog(Log(), 0, 1), DB_OK);

  ASSERT_EQ(c.Add(17, "Ann\nB", 12.5), DB_OK);
  // A line is a mark, the two-digit field type, the name, "=" and the value. "?" marks the key
  // field and "#" the others. NOTE is missing because it is empty, SECRET because it is excluded,
  // and the unnamed field because it has no name; the status line is there with an empty value.
  std::string expected =
      ":CUST\r\n?05ID=17\r\n#04NAME=Ann\\nB\r\n#22AMOUNT=12.50000000\r\n#03ST=\r\n";
  EXPECT_EQ(ReadText(Log()), expected);

  struct Update {
    const char* what;
    std::function<void()> change;
    std::string entry;
  };
  // The updates build on one another, so their order matters. An update that changes no logged
  // text writes nothing, not even a header. When the key changes, the "?" line keeps the old value
  // 17, by which the record can be found, and a "#" line carries the new 18.
  const std::vector<Update> updates = {
      {"no change", [] {}, ""},
      {"the same text with other bytes after its end",
       [&] { c.name[10] = 'z'; }, ""},
      {"one field", [&] { std::strcpy(c.name, "Bo"); },
       ":CUST\r\n?05ID=17\r\n#04NAME=Bo\r\n"},
      {"a field left out when empty, filled", [&] { std::strcpy(c.note, "vip"); },
       ":CUST\r\n?05ID=17\r\n#04NOTE=vip\r\n"},
      {"the key and another field", [&] { c.id = 18; c.amount = 0; },
       ":CUST\r\n?05ID=17\r\n#05ID=18\r\n#22AMOUNT=\r\n"},
  };
  for (const Update& u : updates) {
    u.change();
    ASSERT_EQ(c.db.UpdateRecord(), DB_OK) << u.what;
    // The log is compared as a whole after each step, so a change to entries already written would
    // show as well.
    expected += u.entry;
    EXPECT_EQ(ReadText(Log()), expected) << u.what;
  }
}

TEST_F(ChangeLog, KeyLineOfAnotherField) {
  Customers c(dir.File("CUST"));
  // The second argument is the number of the key field. With 1, NAME gets the "?" mark; the lines
  // stay in field order, so the key line is not first here.
  ASSERT_EQ(c.db.SetChangeLog(Log(), 1, 1), DB_OK);
  ASSERT_EQ(c.Add(3, "Cy"), DB_OK);
  EXPECT_EQ(ReadText(Log()), ":CUST\r\n#05ID=3\r\n?04NAME=Cy\r\n#22AMOUNT=\r\n#03ST=\r\n");
}

// A child bound to a parent's list field: its entry is preceded by the
// parent's header and key line; when the child's own entry fails, the
// parent's goes with it.
TEST_F(ChangeLog, ChildEntryFollowsItsParentEntry) {
  int32_t pid = 0, pname = 0;
  uint8_t anchor[LIST_SIZE] = {}, pstatus = 0;
  TztDatabase parent;
  ASSERT_EQ(parent.AddField(KIND_NONE, &pname, TYPE_LONG, 1, "PNAME", ""), DB_OK);
  ASSERT_EQ(parent.AddField(KIND_NONE, &pid, TYPE_LONG, 1, "PID", ""), DB_OK);
  ASSERT_EQ(parent.AddField(KIND_LIST, anchor, TYPE_LIST, 1, "KIDS", "KID"), DB_OK);
  ASSERT_EQ(parent.AddField(KIND_NONE, &pstatus, TYPE_REC_INFO, 1, "", ""), DB_OK);
  ASSERT_EQ(parent.Create(dir.File("PARENT")), DB_OK);
  // Set directly, as the parent has no log of its own; it selects PID for the key line. PNAME is
  // field 0 and would appear if this setting were ignored.
  parent.LogKeyField = 1;
  // No record is ever added to the parent: its key line is taken from the variable's current
  // value.
  pid = 7;
  pname = 8;

  int32_t id = 0;
  uint8_t bytes[200] = {}, status = 0;
  TztDatabase child;
  ASSERT_EQ(child.AddField(KIND_NONE, &id, TYPE_LONG, 1, "ID", ""), DB_OK);
  ASSERT_EQ(child.AddField(KIND_NONE, bytes, TYPE_BYTE, sizeof bytes, "RAW", ""), DB_OK);
  ASSERT_EQ(child.AddField(KIND_NONE, &status, TYPE_REC_INFO, 1, "", ""), DB_OK);
  ASSERT_EQ(child.Create(dir.File("KID")), DB_OK);
  ASSERT_EQ(child.BindList(&parent, 0, 0, 2), DB_OK);
  ASSERT_EQ(child.SetChangeLog(Log(), 0, 1), DB_OK);

  child.ClearRecord();
  id = 1;
  ASSERT_EQ(child.AddRecord(), DB_OK);
  // From the parent come the header and key line alone, so PNAME=8 is absent. RAW is 200 zero
  // bytes and gives an empty value.
  const std::string entry = ":PARENT\r\n?05PID=7\r\n:KID\r\n?05ID=1\r\n#17RAW=\r\n";
  EXPECT_EQ(ReadText(Log()), entry);

  child.ClearRecord();
  id = 2;
  std::memset(bytes, 0xab, sizeof bytes);  // 200 bytes pass 500 characters
  // The text stops at 167 bytes, where it reaches 500 characters, with 33 bytes left over. ID
  // comes before RAW, so the failure happens after the earlier lines of the entry were formed.
  EXPECT_EQ(child.AddRecord(), DB_TEXT_TOO_LONG);
  EXPECT_EQ(ReadText(Log()), entry);
}

// The header's name: over 30 characters nothing is written. The record
// itself stands, and stays current for the next update: its key entry is
// moved, not doubled.
TEST_F(ChangeLog, DatabaseNameOverThirtyCharacters) {
  // Five characters and 25 more make exactly 30, the longest name that is accepted. The ".v" added
  // to the path is dropped as an extension, so the dot after CUST stays part of the name.
  const std::string thirty = "CUST." + std::string(25, 'n');
  {
    Customers c(dir.File(thirty + ".v"));
    ASSERT_EQ(c.db.SetChangeLog(Log(), 0, 1), DB_OK);
    EXPECT_EQ(c.Add(1, "Al"), DB_OK);
    // The 34 characters are the colon, the 30 of the name, CR LF and the mark of the key line.
    EXPECT_EQ(ReadText(Log()).substr(0, 34), ":" + thirty + "\r\n?");
  }
  const std::string before = ReadText(Log());
  // One more letter makes 31 characters, the first length that is refused. The name is not checked
  // when the log is attached; the first entry brings the error.
  Customers c(dir.File(thirty + "n.v"));
  ASSERT_EQ(c.db.SetChangeLog(Log(), 0, 1), DB_OK);
  EXPECT_EQ(c.Add(5, "Al"), DB_INVALID_NAME);
  EXPECT_EQ(c.db.LastStatus, DB_INVALID_NAME);
  // The error concerns the log and not the record: a caller that adds again after DB_INVALID_NAME
  // would store the record twice.
  EXPECT_EQ(c.db.RecordCount(), 1);
  c.id = 6;
  EXPECT_EQ(c.db.UpdateRecord(), DB_INVALID_NAME);
  EXPECT_EQ(c.KeyEntries(), 1);
  EXPECT_EQ(ReadText(Log()), before);
}

TEST_F(ChangeLog, AttachAndDetach) {
  Customers c(dir.File("CUST"));
  EXPECT_EQ(c.db.SetChangeLog("", 0, 0), DB_OK) << "detaching without a log";
  // With 1 as its last argument the call attaches, and an empty path cannot be opened; with 0, as
  // above, the path is not needed.
  EXPECT_EQ(c.db.SetChangeLog("", 0, 1), DB_CANT_OPEN);
  EXPECT_FALSE(c.db.LogFile);
  EXPECT_FALSE(c.db.LogActive);

  // A log that exists is appended to, never emptied.
  test::WriteAll(Log(), {'o', 'l', 'd', '\r', '\n'});
  ASSERT_EQ(c.db.SetChangeLog(Log(), 0, 1), DB_OK);
  // A second attach is refused while a log is open. The first stays in use, and the other file is
  // not even created.
  EXPECT_EQ(c.db.SetChangeLog(dir.File("other.log"), 0, 1), DB_NO_RESULT);
  EXPECT_EQ(c.db.LogPath, Log());
  EXPECT_FALSE(test::Exists(dir.File("other.log")));
  ASSERT_EQ(c.Add(1, "A"), DB_OK);
  // Five characters of the old content and seven of the new header make the 12 compared here.
  EXPECT_EQ(ReadText(Log()).substr(0, 12), "old\r\n:CUST\r\n");

  // Close lets go of the log but remembers that one was attached.
  const size_t logged = ReadText(Log()).size();
  ASSERT_EQ(c.db.Close(), DB_OK);
  EXPECT_FALSE(c.db.LogFile);
  // LogActive alone does not mean that entries are written: after Close it is still set while
  // LogFile is empty, and the add below leaves the log at its old size.
  EXPECT_TRUE(c.db.LogActive);
  ASSERT_EQ(c.db.Open(dir.File("CUST")), DB_OK);
  ASSERT_EQ(c.Add(2, "B"), DB_OK);
  EXPECT_EQ(ReadText(Log()).size(), logged);

  // After reopening the database the log has to be attached again before entries are written.
  ASSERT_EQ(c.db.SetChangeLog(Log(), 0, 1), DB_OK);
  EXPECT_EQ(c.db.SetChangeLog("", 0, 0), DB_OK);
  EXPECT_FALSE(c.db.LogFile);
  EXPECT_FALSE(c.db.LogActive);
  ASSERT_EQ(c.Add(3, "C"), DB_OK);
  EXPECT_EQ(ReadText(Log()).size(), logged);
}

// Only a missing log is created: one that exists but cannot be opened keeps
// its entries, and the failed attach leaves no log behind.
TEST_F(ChangeLog, LogThatCannotBeOpenedIsKept) {
  Customers c(dir.File("CUST"));
  test::WriteAll(Log(), {'o', 'l', 'd', '\r', '\n'});
  // Takes away write permission, so the file exists but cannot be opened for appending. This needs
  // an account bound by permission bits, which root is not.
  ASSERT_EQ(chmod(Log().c_str(), 0444), 0);
  EXPECT_EQ(c.db.SetChangeLog(Log(), 0, 1), DB_CANT_OPEN);
  EXPECT_EQ(ReadText(Log()), "old\r\n");
  EXPECT_FALSE(c.db.LogFile);
  EXPECT_FALSE(c.db.LogActive);
  // The failed attach must not hinder the database itself; the add succeeds without a log.
  EXPECT_EQ(c.Add(1, "A"), DB_OK);

  // A missing log file is created, but missing folders on the way to it are not.
  EXPECT_EQ(c.db.SetChangeLog(dir.File("no/such/folder.log"), 0, 1), DB_CANT_OPEN);
  ASSERT_EQ(chmod(Log().c_str(), 0644), 0);
  // The earlier failures leave nothing behind that would block a later attach.
  EXPECT_EQ(c.db.SetChangeLog(Log(), 0, 1), DB_OK);
}

// Each operation on the log file during an add and an update failed in
// turn, once and from then on: the log holds either the whole entry, with
// the operation reporting success, or (after a single fault) nothing new,
// with the failure reported.
TEST_F(ChangeLog, FailedEntryIsCutBackAndReported) {
  platform::FaultEnv faults(platform::Env::Default());  // outlives the log
  Customers c(dir.File("CUST"));
  // Added before the fault layer becomes current, so the database files are opened without it.
  // This is the record the update operation looks up later.
  ASSERT_EQ(c.Add(1, "first"), DB_OK);
  // Only the log is opened through the fault layer, unarmed until FailAt.
  CurrentEnvScope scope(&faults);
  ASSERT_EQ(c.db.SetChangeLog(Log(), 0, 1), DB_OK);
  // Both functions take the fault number, so each run writes a different entry: adds use ID 100 +
  // n and updates set AMOUNT to n. An update that changed nothing would write no entry and could
  // not be checked.
  struct Operation {
    const char* what;
    std::function<int32_t(int32_t)> run;
    std::function<std::string(int32_t)> entry;
  };
  const std::vector<Operation> operations = {
      {"add", [&](int32_t n) { return c.Add(100 + n, "Zed\r"); },
       [](int32_t n) {
         return ":CUST\r\n?05ID=" + std::to_string(100 + n) +
                "\r\n#04NAME=Zed\\r\r\n#22AMOUNT=\r\n#03ST=\r\n";
       }},
      {"update",
       [&](int32_t n) {
         c.db.ClearRecord();
         c.id = 1;
         // Reads record 1 again before changing it, because the add operations and earlier runs
         // leave other values in the variables.
         if (c.db.GetRecord(0, KEY_EQUAL, 0) != DB_OK) return DB_READ_ERROR;
         c.amount = n;
         return c.db.UpdateRecord();
       },
       [](int32_t n) {
         char amount[32];
         std::snprintf(amount, sizeof amount, "%.8f", static_cast<double>(n));
         return ":CUST\r\n?05ID=1\r\n#22AMOUNT=" + std::string(amount) + "\r\n";
       }},
  };
  for (auto mode : {platform::FaultEnv::Mode::kOnce, platform::FaultEnv::Mode::kFromThenOn}) {
    for (const Operation& op : operations) {
      bool completed = false;
      int32_t reported = 0;
      // Moves the fault on by one operation per pass and ends with the first run that meets none.
      // That run has to succeed like an undisturbed one.
      for (int32_t n = 1; n < 100 && !completed; ++n) {
        const std::string before = ReadText(Log());
        faults.FailAt(static_cast<uint64_t>(n), mode);
        const int32_t status = op.run(n);
        // Hit is read first and the layer disarmed straight after, so the fault cannot strike the
        // calls that follow, among them the new attach below.
        completed = !faults.Hit();
        faults.Disarm();
        const std::string after = ReadText(Log());
        if (status == DB_OK) {
          // A fault may be met and still not spoil the entry; success is then allowed, but the
          // entry must be complete.
          EXPECT_EQ(after, before + op.entry(n)) << op.what << " fault " << n;
        } else {
          ++reported;
          EXPECT_NE(after, before + op.entry(n)) << op.what << " fault " << n;
          if (mode == platform::FaultEnv::Mode::kOnce) {
            // After a single fault the following operations work again, so the part already
            // written can be cut off and the log must be as before. With lasting faults the
            // cutting fails too, and all that is asked is that a failure does not leave a complete
            // entry.
            EXPECT_EQ(after, before) << op.what << " fault " << n << ": " << status;
          } else {
            // What a program does after a failure it cannot see through.
            ASSERT_EQ(c.db.SetChangeLog("", 0, 0), DB_OK);
            ASSERT_EQ(c.db.SetChangeLog(Log(), 0, 1), DB_OK);
          }
        }
      }
      // Guards the loop itself: reaching 100 without a run free of faults would mean that some
      // operations were not tried.
      EXPECT_TRUE(completed) << op.what;
      // At least one fault has to surface as an error; otherwise the loop would also pass if the
      // layer never touched the log.
      EXPECT_GT(reported, 0) << op.what;
    }
  }
}

// The header lock keeps entries apart, also the first entry of an empty log.
TEST_F(ChangeLog, EntryWaitsForTheLogLockOfAnotherProcess) {
  Customers c(dir.File("CUST"));
  ASSERT_EQ(c.db.SetChangeLog(Log(), 0, 1), DB_OK);
  const std::string log = Log();
  // Another process takes the lock on byte 0 of the log. The log is still empty, so the lock
  // covers a byte that does not exist yet, which file locks permit.
  auto holder = test::HoldByteLock(log, 0);
  ASSERT_EQ(holder->status(), 0);
  // Holds a code that marks the add as unfinished. It is atomic because the adding thread writes
  // it while this one reads it.
  std::atomic<int32_t> status{DB_NO_RESULT};
  std::thread adder([&] { status = c.Add(1, "A"); });
  // Gives the thread time to reach the lock. The status must then be unchanged and the log empty,
  // so the wait comes before the first byte of the entry is written.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(status.load(), DB_NO_RESULT);
  EXPECT_EQ(ReadText(Log()), "");
  holder->Release();
  // The status and the log are read after the thread has ended, when the add is certain to be
  // complete.
  adder.join();
  EXPECT_EQ(status.load(), DB_OK);
  EXPECT_EQ(ReadText(Log()).substr(0, 7), ":CUST\r\n");
}

// Two processes add records to one database with one log, starting on an
// empty log at the same moment: every entry arrives whole.
TEST_F(ChangeLog, ProcessesAppendingNeverInterleave) {
  { Customers c(dir.File("CUST"), KIND_NONE); }
  constexpr int kProcesses = 2;
  constexpr int kRecords = 150;
  // A pipe used as a starting gate: nothing is written to it, and the children wait for its end of
  // file.
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> pids;
  for (int k = 0; k < kProcesses; ++k) {
    // Empties the output buffers before the fork, or text still waiting in them would be copied
    // into the child and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      // The read below returns 0 only when all copies of the write end are closed. A child that
      // kept its own copy would wait for itself for ever.
      close(start[1]);
      char go;
      if (read(start[0], &go, 1) != 0) _exit(3);
      // Opened after the fork, so each child has its own file handles and locks instead of sharing
      // the parent's.
      Customers c(dir.File("CUST"), KIND_NONE, false);
      if (c.db.SetChangeLog(Log(), 0, 1) != DB_OK) _exit(1);
      for (int i = 0; i < kRecords; ++i) {
        // An add gives -4 when the other writer holds the writers' lock past
        // the add's short wait (a busy machine); a writer tries again.
        int32_t added = DB_RECORD_LOCKED;
        while (added == DB_RECORD_LOCKED) added = c.Add(k * 1000 + i + 1, "a name to write", i + 1);
        if (added != DB_OK) {
          std::fprintf(stderr, "writer %d: add %d gave %d\n", k, i, added);
          _exit(2);
        }
      }
      // Closed by hand because _exit runs no destructors. It also skips the exit handlers of the
      // test program, which belong to the parent.
      c.db.Close();
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(start[0]);
  close(start[1]);  // both start now
  for (pid_t pid : pids) {
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    // Exit code 1 means the log could not be attached, 2 that an add failed, 3 that the starting
    // gate did not open as planned.
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "status " << ws;
  }

  std::map<int, int> seen;
  const std::string text = ReadText(Log());
  size_t at = 0;
  while (at < text.size()) {
    int id = -1, amount = -1;
    char line[128];
    // Finds the ID the entry claims. White space in a scan format matches loosely, so the same
    // lines are built again and compared exactly below.
    ASSERT_EQ(std::sscanf(text.c_str() + at, ":CUST\r\n?05ID=%d\r\n", &id), 1)
        << at << ": " << text.substr(at > 200 ? at - 200 : 0, 400);
    std::snprintf(line, sizeof line, ":CUST\r\n?05ID=%d\r\n#04NAME=a name to write\r\n", id);
    ASSERT_EQ(text.compare(at, std::strlen(line), line), 0) << at;
    at += std::strlen(line);
    // The amount is worked out from the ID and not read from the log, so an entry with the ID of
    // one writer and the amount of another would fail.
    amount = id % 1000;
    const std::string rest = "#22AMOUNT=" + std::to_string(amount) + ".00000000\r\n#03ST=\r\n";
    ASSERT_EQ(text.compare(at, rest.size(), rest), 0) << at;
    // Moves to the end of the entry just checked. The next one must begin right there, so stray
    // bytes between entries stop the test.
    at += rest.size();
    ++seen[id];
  }
  // 300 different IDs with one entry each: nothing lost, nothing doubled. The order in which the
  // two writers took turns is left open.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kRecords));
  for (const auto& [id, times] : seen) EXPECT_EQ(times, 1) << id;
}

}  // namespace
}  // namespace zt
