// The data-file object over the real platform layer: share modes, locks,
// attributes, sizes, names; across two opens in one process and across two
// processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/Db.h"
#include "FaultEnv.h"
#include "held_elsewhere.h"
#include "platform/Platform.h"
#include "test_util.h"

namespace zt {
namespace {

using test::ChildHolder;
using test::TempDir;

// Each test gets its own temporary folder with one file in it, 64 bytes of 0xAB. Many of the
// expected numbers below rest on that length, such as 60 for a seek to four bytes before the end.
class DbFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("data.ztr");
    test::WriteAll(path_, std::vector<uint8_t>(64, 0xAB));
  }
  TempDir dir_;
  std::string path_;
};

// How a second open fares while a first is held, as Windows decides it.
struct ShareCase {
  const char* what;
  int32_t first;  // mode of the first open (or -1: Create with mode 2)
  // Mode of the second open. 0 is the plain open, which the tests treat apart because it retries.
  int32_t second;
  // Code of a second open that does not retry. For a plain open, the in-process test turns every
  // code but DB_OK into DB_CANT_OPEN.
  int32_t expected;
};

// The caller owns the object, so the file stays open after the return, for as long as that object
// lives. The -1 row has to go through Create, since what it tests is the sharing that a create
// grants to others.
int32_t OpenFirst(Tztdb& f, const std::string& path, int32_t mode) {
  return mode == -1 ? f.Create(path, OPEN_READ_ONLY, 0) : f.Open(path, mode);
}

// Another process's first open: path, mode.
ZT_CHILD_BODY(OpenFirstElsewhere) {
  // Static, so that the handle outlives this body and the child goes on holding the file while the
  // parent tries its own open.
  static Tztdb held;
  // The result reaches the parent as the holder's status, where 0 means that the file is really
  // held. The mode travels as text, so -1 arrives here as "-1".
  return OpenFirst(held, args.at(0), std::stoi(args.at(1))) == DB_OK ? 0 : 1;
}

const ShareCase kShareCases[] = {
    {"shared, shared", 0, 0, DB_OK},
    {"shared, read-only", 0, OPEN_READ_ONLY, DB_OK},
    {"read-only, shared", OPEN_READ_ONLY, 0, DB_OK},
    {"exclusive, read-only", OPEN_EXCLUSIVE, OPEN_READ_ONLY, DB_ACCESS_DENIED},
    {"exclusive, exclusive", OPEN_EXCLUSIVE, OPEN_EXCLUSIVE, DB_ACCESS_DENIED},
    {"shared, exclusive", 0, OPEN_EXCLUSIVE, DB_ACCESS_DENIED},
    {"read-only, exclusive", OPEN_READ_ONLY, OPEN_EXCLUSIVE, DB_ACCESS_DENIED},
    {"exclusive read-only, read-only", OPEN_EXCLUSIVE | OPEN_READ_ONLY,
     OPEN_READ_ONLY, DB_ACCESS_DENIED},
    // A read-only create lets others read, not write.
    {"created read-only, read-only", -1, OPEN_READ_ONLY, DB_OK},
    {"created read-only, exclusive", -1, OPEN_EXCLUSIVE, DB_ACCESS_DENIED},
};

TEST_F(DbFile, ShareModesBetweenTwoOpensOfOneProcess) {
  for (const ShareCase& c : kShareCases) {
    // Declared inside the loop so that both handles are gone before the next case. An exclusive
    // open left over from one row would otherwise decide the following ones.
    Tztdb first, second;
    ASSERT_EQ(OpenFirst(first, path_, c.first), DB_OK) << c.what;
    // A row with a plain second open first tries a read-only one, which must succeed at once: in
    // those rows the first open is shared or read-only, and both let readers in.
    EXPECT_EQ(second.Open(path_, c.second == 0 ? OPEN_READ_ONLY : c.second),
              c.second == 0 ? DB_OK : c.expected)
        << c.what;
    if (c.second == 0) {
      // The plain open retries a sharing violation and then gives -5.
      Tztdb plain;
      // Runs while the first open and the read-only second are both still held, so the plain open
      // has to get along with the two of them.
      EXPECT_EQ(plain.Open(path_), c.expected == DB_OK ? DB_OK : DB_CANT_OPEN) << c.what;
    }
    test::WriteAll(path_, std::vector<uint8_t>(64, 0xAB));  // Create truncated it
  }
}

TEST_F(DbFile, ShareModesBetweenTwoProcesses) {
  for (const ShareCase& c : kShareCases) {
    if (c.second == 0) continue;  // the plain open's retries are covered above
    ChildHolder holder("OpenFirstElsewhere", {path_, std::to_string(c.first)});
    // Without this check a child that failed to open the file would make the rows that expect
    // DB_OK pass for nothing.
    ASSERT_EQ(holder.status(), 0) << c.what;
    Tztdb second;
    EXPECT_EQ(second.Open(path_, c.second), c.expected) << c.what;
    // The child has to let go before the file is rewritten for the next row.
    holder.Release();
    test::WriteAll(path_, std::vector<uint8_t>(64, 0xAB));
  }
}

// A refused open leaves its object usable: the same second object succeeds once the first has
// closed. Closing twice is reported as DB_NOT_OPEN and does no harm to the open that second holds
// by then.
TEST_F(DbFile, ClosingReleasesShareModes) {
  Tztdb first, second;
  ASSERT_EQ(first.Open(path_, OPEN_EXCLUSIVE), DB_OK);
  EXPECT_EQ(second.Open(path_, OPEN_EXCLUSIVE), DB_ACCESS_DENIED);
  EXPECT_EQ(first.Close(), DB_OK);
  EXPECT_EQ(second.Open(path_, OPEN_EXCLUSIVE), DB_OK);
  EXPECT_EQ(first.Close(), DB_NOT_OPEN);
}

TEST_F(DbFile, PlainOpenRetriesASharingViolationForHalfASecond) {
  Tztdb held, plain;
  ASSERT_EQ(held.Open(path_, OPEN_EXCLUSIVE), DB_OK);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(plain.Open(path_), DB_CANT_OPEN);
  auto waited = std::chrono::steady_clock::now() - start;
  // The bound sits below the half second to leave room for timer slack. A result without retries
  // would come back almost at once and fail here.
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  EXPECT_FALSE(plain.IsOpen());
}

// Only a missing file in an existing folder gives DB_FILE_NOT_FOUND. A missing folder, or a folder
// in place of the file, gives DB_CANT_OPEN, for Create as well as for Open.
TEST_F(DbFile, MissingFilesAndFolders) {
  Tztdb f;
  EXPECT_EQ(f.Open(dir_.File("missing.ztr")), DB_FILE_NOT_FOUND);
  EXPECT_EQ(f.Open(dir_.File("missing.ztr"), OPEN_READ_ONLY), DB_FILE_NOT_FOUND);
  EXPECT_EQ(f.Open(dir_.File("nofolder/x.ztr")), DB_CANT_OPEN);
  EXPECT_EQ(f.Create(dir_.File("nofolder/x.ztr")), DB_CANT_OPEN);
  EXPECT_EQ(f.Open(dir_.path()), DB_CANT_OPEN) << "a folder is no data file";
}

TEST_F(DbFile, ReadOnlyAttribute) {
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  platform::FileInfo info;
  ASSERT_EQ(platform::CurrentEnv()->GetFileInfo(path_, &info), platform::Error::kNone);
  EXPECT_TRUE(info.attributes & platform::kAttrReadOnly);
  Tztdb f;
  // The plain open asks for write access too, which the attribute forbids; the read-only open on
  // the next line gets through.
  EXPECT_EQ(f.Open(path_), DB_CANT_OPEN);
  ASSERT_EQ(f.Open(path_, OPEN_READ_ONLY), DB_OK);
  char buf[4];
  EXPECT_EQ(f.Read(buf, 4), 4);
  EXPECT_EQ(f.Write("x", 1), 0) << "read access only";
}

TEST_F(DbFile, CreateTruncatesAndOpensShared) {
  Tztdb f;
  ASSERT_EQ(f.Create(path_), DB_OK);
  EXPECT_EQ(f.Size(), 0);
  Tztdb other;
  EXPECT_EQ(other.Open(path_), DB_OK) << "left open shared";
}

// The share check has to come before the truncation. If Create emptied the file first, a refused
// call would still destroy the 64 bytes that another handle is using.
TEST_F(DbFile, CreateRefusedBySharingDoesNotTruncate) {
  Tztdb held, f;
  ASSERT_EQ(held.Open(path_, OPEN_EXCLUSIVE), DB_OK);
  EXPECT_EQ(f.Create(path_, OPEN_EXCLUSIVE, 0), DB_ACCESS_DENIED);
  EXPECT_EQ(test::ReadAll(path_).size(), 64u);
}

TEST_F(DbFile, ReadWriteSeekAndTell) {
  Tztdb f;
  ASSERT_EQ(f.Open(path_), DB_OK);
  EXPECT_EQ(f.Seek(10, SEEK_FROM_START), 10);
  EXPECT_EQ(f.Write("hello", 5), 5);
  EXPECT_EQ(f.Tell(), 15);
  EXPECT_EQ(f.Seek(-5, SEEK_FROM_CURRENT), 10);
  // Zero-filled, so the five bytes read back are followed by a terminator and can be compared as a
  // string.
  char buf[8] = {};
  EXPECT_EQ(f.Read(buf, 5), 5);
  EXPECT_STREQ(buf, "hello");
  // 64 - 4 = 60, so the read of 8 that follows finds only 4 bytes.
  EXPECT_EQ(f.Seek(-4, SEEK_FROM_END), 60);
  EXPECT_EQ(f.Read(buf, 8), 4) << "short read at the end";
  EXPECT_EQ(f.Seek(-1, SEEK_FROM_START), -1);
  EXPECT_EQ(f.ReadAt(buf, 3, 10), 3);
  EXPECT_EQ(std::memcmp(buf, "hel", 3), 0);
  // Covers bytes 62 and 63, the last two of the file, so 'Y' lands in the final byte and the file
  // does not grow.
  EXPECT_EQ(f.WriteAt("XY", 2, 62), 2);
  EXPECT_EQ(test::ReadAll(path_)[63], 'Y');
}

TEST_F(DbFile, SetSizeGrowsWithZerosAndTruncates) {
  Tztdb f;
  ASSERT_EQ(f.Open(path_), DB_OK);
  f.Seek(50, SEEK_FROM_START);
  ASSERT_EQ(f.SetSize(100000), DB_OK);
  EXPECT_EQ(f.Size(), 100000);
  // Growing leaves the pointer where it was. Shrinking to 20 below puts 50 past the end, so it is
  // pulled back to 20.
  EXPECT_EQ(f.Tell(), 50);
  auto bytes = test::ReadAll(path_);
  EXPECT_EQ(bytes[63], 0xAB);
  EXPECT_TRUE(std::all_of(bytes.begin() + 64, bytes.end(), [](uint8_t b) { return b == 0; }));
  ASSERT_EQ(f.SetSize(20), DB_OK);
  EXPECT_EQ(f.Size(), 20);
  EXPECT_EQ(f.Tell(), 20) << "the pointer moves back to the new end";
}

// Failure on a closed object takes three forms: Close, Lock and Unlock return DB_NOT_OPEN, Read
// and Write return a count of 0, and Seek, Size, SetSize and Flush return -1.
TEST_F(DbFile, NotOpenResults) {
  Tztdb f;
  char buf[1];
  EXPECT_EQ(f.Close(), DB_NOT_OPEN);
  EXPECT_EQ(f.Read(buf, 1), 0);
  EXPECT_EQ(f.Write(buf, 1), 0);
  EXPECT_EQ(f.Seek(0, SEEK_FROM_START), -1);
  EXPECT_EQ(f.Size(), -1);
  EXPECT_EQ(f.SetSize(1), -1);
  EXPECT_EQ(f.Lock(0, 1), DB_NOT_OPEN);
  EXPECT_EQ(f.Unlock(0, 1), DB_NOT_OPEN);
  EXPECT_EQ(f.Flush(), -1);
}

TEST_F(DbFile, LocksWithinOneProcess) {
  Tztdb a, b;
  ASSERT_EQ(a.Open(path_), DB_OK);
  ASSERT_EQ(b.Open(path_), DB_OK);
  EXPECT_EQ(a.Lock(0, 1), DB_OK);
  EXPECT_EQ(a.Lock(0, 1), DB_RECORD_LOCKED) << "twice through one handle";
  // Asking for the size must not drop the lock. The refused lock through b and the successful
  // unlock through a both depend on that.
  EXPECT_EQ(a.Size(), 64) << "size while holding the header lock";
  EXPECT_EQ(b.Lock(0, 1), DB_RECORD_LOCKED) << "another handle";
  EXPECT_EQ(a.Unlock(0, 1), DB_OK) << "the header lock survived Size()";
  EXPECT_EQ(a.Unlock(0, 1), DB_CANT_UNLOCK);
  EXPECT_EQ(b.Lock(0, 1), DB_OK);

  // Locks bytes 10 to 14. The next request, for 14 and 15, collides on byte 14 alone, and an
  // unlock must name the same offset and length as the lock.
  EXPECT_EQ(a.Lock(10, 5), DB_OK);
  EXPECT_EQ(a.Lock(14, 2), DB_RECORD_LOCKED) << "overlap through one handle";
  EXPECT_EQ(a.Unlock(10, 4), DB_CANT_UNLOCK) << "only the range locked";
  char buf[8];
  b.Seek(8, SEEK_FROM_START);
  // Bytes 8 to 11 touch the lock at 10 and 11. The whole read fails with 0; it does not return the
  // two free bytes before the lock.
  EXPECT_EQ(b.Read(buf, 4), 0) << "reading into another handle's lock";
  // Sets the pointer again, so the write starts at 8 wherever the failed read left it.
  b.Seek(8, SEEK_FROM_START);
  EXPECT_EQ(b.Write(buf, 4), 0);
  b.Seek(0, SEEK_FROM_START);
  EXPECT_EQ(b.Read(buf, 8), 8) << "around the lock";
  a.Seek(10, SEEK_FROM_START);
  EXPECT_EQ(a.Read(buf, 5), 5) << "the holder reads its own range";
  EXPECT_EQ(a.Close(), DB_OK);
  b.Seek(8, SEEK_FROM_START);
  EXPECT_EQ(b.Read(buf, 4), 4) << "closing released the lock";
}

TEST_F(DbFile, LocksBetweenProcesses) {
  auto holder = test::HoldByteLock(path_, 63);
  ASSERT_EQ(holder->status(), 0);
  Tztdb f;
  ASSERT_EQ(f.Open(path_), DB_OK);
  char buf[64];
  EXPECT_EQ(f.Lock(63, 1), DB_RECORD_LOCKED);
  // One locked byte at the very end is enough to fail the full read, while the read of 63 bytes
  // stops just short of it.
  EXPECT_EQ(f.Read(buf, 64), 0);
  f.Seek(0, SEEK_FROM_START);
  EXPECT_EQ(f.Read(buf, 63), 63);
  EXPECT_EQ(f.Lock(0, 1), DB_OK) << "other bytes are free";
  holder->Release();
  EXPECT_EQ(f.Lock(63, 1), DB_OK) << "the holder's exit released its lock";
}

TEST_F(DbFile, ReadAtWaitsForALockToGo) {
  Tztdb holder, reader;
  ASSERT_EQ(holder.Open(path_), DB_OK);
  ASSERT_EQ(reader.Open(path_), DB_OK);
  ASSERT_EQ(holder.Lock(0, 1), DB_OK);
  // Unlocks after 200 ms while ReadAt is already waiting on byte 0. The test asks for only 150 ms,
  // since the clock starts after the thread does.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.Unlock(0, 1);
  });
  auto start = std::chrono::steady_clock::now();
  char buf[4];
  EXPECT_EQ(reader.ReadAt(buf, 4, 0), 4);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  // The thread uses holder by reference, so it must finish before the locals go. Destroying a
  // thread that was not joined would end the program.
  release.join();
}

TEST_F(DbFile, ReadAtGivesUpOnARangeThatDoesNotExist) {
  Tztdb f;
  ASSERT_EQ(f.Open(path_), DB_OK);
  char buf[16];
  // Only bytes 60 to 63 exist, so 4 of the 16 come back. A short count at the end of the file must
  // not be waited on for ever like a lock.
  EXPECT_EQ(f.ReadAt(buf, 16, 60), 4) << "bounded, returns the short count";
}

TEST_F(DbFile, NamesIgnoreCaseAndBackslashes) {
  Tztdb f;
  EXPECT_EQ(f.Open(dir_.File("DATA.ZTR")), DB_OK);
  f.Close();
  std::string backslashed = dir_.path() + "\\data.ztr";
  EXPECT_EQ(f.Open(backslashed), DB_OK);
  f.Close();
  // Create of a name that exists in another case reuses that file.
  EXPECT_EQ(f.Create(dir_.File("Data.ZtR")), DB_OK);
  f.Close();
  // Together the two checks show that the existing file was emptied and that no second one
  // appeared beside it in the new spelling.
  EXPECT_EQ(test::ReadAll(path_).size(), 0u);
  EXPECT_FALSE(test::Exists(dir_.File("Data.ZtR")));
}

// Both calls take names and work through an object that has no file open. What stops them is the
// handle held by other, and the same rename succeeds once that is closed.
TEST_F(DbFile, DeleteAndRenameRefuseAnOpenFile) {
  Tztdb f, other;
  ASSERT_EQ(other.Open(path_), DB_OK);
  EXPECT_EQ(f.Delete(path_), DB_CANT_OPEN);
  EXPECT_EQ(f.Rename(path_, dir_.File("moved")), DB_CANT_OPEN);
  other.Close();
  EXPECT_EQ(f.Rename(path_, dir_.File("moved")), DB_OK);
  EXPECT_EQ(f.Delete(dir_.File("MOVED")), DB_OK);
  EXPECT_EQ(f.Delete(dir_.File("moved")), DB_CANT_OPEN);
}

TEST_F(DbFile, RenameNeverReplacesATarget) {
  test::WriteAll(dir_.File("target"), {1, 2, 3});
  Tztdb f;
  EXPECT_EQ(f.Rename(path_, dir_.File("target")), DB_CANT_OPEN);
  EXPECT_EQ(test::ReadAll(dir_.File("target")).size(), 3u);
}

TEST(IsRemoteAddress, PrefixIsCaseSensitive) {
  EXPECT_TRUE(IsRemoteAddress("ztdb://srv/data/ORDERS"));
  EXPECT_FALSE(IsRemoteAddress("ZTDB://srv/data/ORDERS"));
  EXPECT_FALSE(IsRemoteAddress("ztdb:/"));
}

TEST_F(DbFile, FaultEnvFailsTheNthOperation) {
  platform::FaultEnv faults(platform::Env::Default());
  platform::SetCurrentEnv(&faults);
  Tztdb f;
  // Operations are counted from this call: the open is 1, the first read is 2.
  faults.FailAt(2, platform::FaultEnv::Mode::kOnce);
  ASSERT_EQ(f.Open(path_, OPEN_READ_ONLY), DB_OK);  // 1: open
  char buf[4];
  EXPECT_EQ(f.Read(buf, 4), 0);                       // 2: fails
  EXPECT_EQ(f.Read(buf, 4), 4);                       // 3: passes
  EXPECT_TRUE(faults.Hit());
  // Arming again restarts the count, so the very next operation fails and so does each one after
  // it.
  faults.FailAt(1, platform::FaultEnv::Mode::kFromThenOn);
  EXPECT_EQ(f.Read(buf, 4), 0);
  EXPECT_EQ(f.Size(), -1);
  // A failed close leaves the object open, which is why the close after Disarm gives DB_OK and not
  // DB_NOT_OPEN.
  EXPECT_EQ(f.Close(), DB_CLOSE_ERROR);
  faults.Disarm();
  EXPECT_EQ(f.Close(), DB_OK);
  // The current environment is a global pointer to a local of this test, so it must be cleared
  // before faults goes out of scope.
  platform::SetCurrentEnv(nullptr);
}

}  // namespace
}  // namespace zt
