// The directory listing over the real platform layer.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <filesystem>
#include <map>
#include <string>

#include "core/Dbdir.h"
#include "platform/Platform.h"
#include "test_util.h"

namespace zt {
namespace {

// File times count units of 100 ns from 1601. This is the distance to 1970, 11644473600 seconds,
// in those units.
constexpr uint64_t kUnixEpochIn1601Units = 116444736000000000ULL;
constexpr uint64_t kUnitsPerSecond = 10000000ULL;

// Sets a file's access and write times, given in seconds and nanoseconds
// since 1970; true when it worked.
bool SetTimes(const std::string& path, int64_t accessS, int64_t accessNs, int64_t writeS,
              int64_t writeNs) {
#ifdef _WIN32
  auto fileTime = [](int64_t s, int64_t ns) {
    // One unit is 100 ns, hence the division. The sum needs 64 bits and is split into two 32-bit
    // halves on the next line.
    const uint64_t units = kUnixEpochIn1601Units + uint64_t(s) * kUnitsPerSecond + uint64_t(ns) / 100;
    return FILETIME{static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
  };
  HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const FILETIME access = fileTime(accessS, accessNs), write = fileTime(writeS, writeNs);
  const bool ok = SetFileTime(h, nullptr, &access, &write) != 0;
  CloseHandle(h);
  return ok;
#else
  // The order is fixed by the call: access time first, then write time.
  const timespec times[2] = {{accessS, accessNs}, {writeS, writeNs}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

struct Seen {
  uint32_t attributes;
  uint64_t size;
};

// Every entry of a search, by name.
std::map<std::string, Seen> ListAll(TztdbDir& dir, const std::string& pattern) {
  std::map<std::string, Seen> seen;
  // The object holds one entry at a time and FindNext moves it on, so name, attributes and size
  // are copied out before the next step.
  for (int32_t found = dir.FindFirst(pattern); found == 1; found = dir.FindNext()) {
    seen[dir.FileName] = {dir.Attributes, dir.FileSize};
  }
  return seen;
}

TEST(TztdbDir, ListsMatchesWithoutRegardToCase) {
  test::TempDir tmp;
  test::WriteAll(tmp.File("a.txt"), {1, 2, 3, 4, 5});
  test::WriteAll(tmp.File("B.TXT"), {});
  test::WriteAll(tmp.File("c.dat"), {1});
  std::filesystem::create_directory(tmp.File("d.Txt"));
  for (const std::string& pattern :
       {tmp.path() + "/*.txt", tmp.path() + "\\*.TXT", tmp.path() + "/?.tXt"}) {
    TztdbDir dir;
    auto seen = ListAll(dir, pattern);
    // The folder d.Txt counts as a match along with the two files; c.dat does not.
    ASSERT_EQ(seen.size(), 3u) << pattern;
    EXPECT_EQ(seen["a.txt"].size, 5u);
    EXPECT_EQ(seen["B.TXT"].size, 0u);
    EXPECT_EQ(seen["a.txt"].attributes & platform::kAttrDirectory, 0u);
    EXPECT_NE(seen["d.Txt"].attributes & platform::kAttrDirectory, 0u);
    // Running out of entries does not end the search. The first FindEnd still has one to close and
    // returns 1, and only after that is there nothing left.
    EXPECT_EQ(dir.FindEnd(), 1) << pattern;
    EXPECT_EQ(dir.FindEnd(), 0) << pattern;
    EXPECT_EQ(dir.FindNext(), 0) << pattern;
  }
}

TEST(TztdbDir, NoMatchLeavesNoSearch) {
  test::TempDir tmp;
  test::WriteAll(tmp.File("a.txt"), {});
  for (const std::string& pattern :
       {tmp.path() + "/*.dat", tmp.path() + "/missing/*",
        std::string("ztdb://127.0.0.1:1/x/*")}) {  // no server on that port
    TztdbDir dir;
    // A missing folder and an unreachable server look just like a pattern without matches: 0, and
    // no search to end.
    EXPECT_EQ(dir.FindFirst(pattern), 0) << pattern;
    EXPECT_EQ(dir.FindNext(), 0) << pattern;
    EXPECT_EQ(dir.FindEnd(), 0) << pattern;
  }
  // A new FindFirst that matches nothing ends the search before it.
  TztdbDir dir;
  ASSERT_EQ(dir.FindFirst(tmp.path() + "/*"), 1);
  // The search begun on the line before is dropped although this one finds nothing, so FindEnd has
  // nothing to close.
  EXPECT_EQ(dir.FindFirst(tmp.path() + "/*.dat"), 0);
  EXPECT_EQ(dir.FindEnd(), 0);
}

TEST(TztdbDir, EntryCarriesTimesAndFullSize) {
  test::TempDir tmp;
  const std::string big = tmp.File("big.dat");
  test::WriteAll(big, {});
  // More than 32 bits can hold, so a size cut to its low half would come back as 1 GiB.
  constexpr uint64_t kFiveGiB = 5ULL << 30;
  std::filesystem::resize_file(big, kFiveGiB);  // sparse
  // The write time carries 5000000 ns, which is 50000 units of 100 ns, the amount added in the
  // check below. A listing that kept whole seconds only would lose it.
  ASSERT_TRUE(SetTimes(big, 1000000000, 0, 1200000000, 5000000));

  TztdbDir dir;
  // A full name without wildcards is a search with a single entry, so the FindNext at the end
  // finds no more.
  ASSERT_EQ(dir.FindFirst(big), 1);
  EXPECT_EQ(dir.FileName, "big.dat");
  EXPECT_EQ(dir.FileSize, kFiveGiB);
  EXPECT_EQ(dir.LastAccessTime, kUnixEpochIn1601Units + 1000000000ULL * kUnitsPerSecond);
  EXPECT_EQ(dir.LastWriteTime,
            kUnixEpochIn1601Units + 1200000000ULL * kUnitsPerSecond + 50000);
  // SetTimes does not set the creation time, so the test can only ask that it lies after 1970.
  EXPECT_GT(dir.CreationTime, kUnixEpochIn1601Units);
  EXPECT_EQ(dir.FindNext(), 0);
}

}  // namespace
}  // namespace zt
