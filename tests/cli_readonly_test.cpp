// The commands that only read work on a database the user may read but not
// write: a read-only folder of files owned by another user. Run as root, the
// commands run in a child process that has become `nobody`; run as anyone
// else, on files and a folder whose write permission is taken away.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Ztdb.h"
#include "test_util.h"
#include "ztdb_runner.h"

namespace zt {
namespace {

using test::TempDir;
using test::ZtdbOk;

// Exit code of the child when it could not become nobody.
constexpr int kNoOtherUser = 77;

// Every read-only command over database args[0], each of which must succeed
// and print what the reading user expects. Returns 0, or the number of the
// first command that failed (its output on stderr).
int RunReadOnlyCommands(const std::string& db) {
  const std::vector<std::vector<std::string>> commands = {
      {"schema", db},          {"dump", db},   {"dump", db, "--key", "ID", "--format", "json"},
      {"find", db, "2", "--key", "ID"},        {"find", db, "two", "--key", "NAME"},
      {"count", db},           {"verify", db}, {"stat", db},
      {"path", db},
  };
  for (size_t i = 0; i < commands.size(); ++i) {
    std::vector<std::string> args = {"ztdb"};
    args.insert(args.end(), commands[i].begin(), commands[i].end());
    std::istringstream in;
    std::ostringstream out, err;
    const int code = cli::RunZtdb(args, in, out, err);
    const bool found = commands[i][0] != "find" || out.str().find("two") != std::string::npos;
    if (code != 0 || !err.str().empty() || !found) {
      std::fprintf(stderr, "%s: exit %d\n%s%s", commands[i][0].c_str(), code, out.str().c_str(),
                   err.str().c_str());
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

ZT_CHILD_BODY(ReadOnlyAsNobody) {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
      setuid(nobody->pw_uid) != 0) {
    return kNoOtherUser;
  }
  // Setting the ids makes the process undumpable, which the leak checker's
  // walk over the threads needs.
  prctl(PR_SET_DUMPABLE, 1);
  return RunReadOnlyCommands(args[0]);
}

TEST(CliReadOnly, ReadingCommandsNeedNoWriteAccess) {
  TempDir dir;
  const std::string folder = dir.File("ro");
  std::filesystem::create_directory(folder);
  const std::string db = folder + "/ORDERS";
  ZtdbOk({"create", db, "ID:long:1:0x81", "NAME:string:16:2", ":recinfo:1"});
  ZtdbOk({"add", db}, "1\tone\n2\ttwo\n");
  // Readable by all, writable by none: the folder and every file in it.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ASSERT_EQ(chmod(entry.path().c_str(), 0444), 0);
  }
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const auto before = test::ReadAll(db + ".ztr");

  if (geteuid() == 0) {
    const int code = test::RunInChild("ReadOnlyAsNobody", {db});
    if (code == kNoOtherUser) GTEST_SKIP() << "root, but no user nobody to become";
    EXPECT_EQ(code, 0) << "command " << code << " failed as nobody (its output above)";
  } else {
    EXPECT_EQ(RunReadOnlyCommands(db), 0);
  }
  EXPECT_EQ(test::ReadAll(db + ".ztr"), before);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names.size(), 5u);  // nothing made: .zt .ztr .ztx .t01 .h01
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);  // for the folder's removal
}

}  // namespace
}  // namespace zt
