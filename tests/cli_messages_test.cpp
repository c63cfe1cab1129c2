// What ztdb says when the command line or the database is not what it
// expects: APPLICATION:DATABASE names whose application is not registered
// touch nothing, usage errors exit 2 with the usage line, and failures name
// the file and the reason; output that cannot be written fails the command.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Ztdb.h"
#include "base/Dbstatus.h"
#include "core/Db.h"
#include "dbsrv_process.h"
#include "scoped_env.h"
#include "test_util.h"
#include "ztdb_runner.h"

namespace zt {
namespace {

using test::TempDir;
using test::Ztdb;
using test::ZtdbOk;
using Outcome = test::ZtdbOutcome;

const std::vector<std::string> kFields = {"ID:long:1:0x81", "NAME:string:16:2", ":recinfo:1"};

void MakeOrders(const std::string& name) {
  std::vector<std::string> args = {"create", name};
  args.insert(args.end(), kFields.begin(), kFields.end());
  ZtdbOk(args);
  ZtdbOk({"add", name}, "1\tone\n2\ttwo\n");
}

// The working folder of the process for one test.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Every file of a folder with its bytes.
std::vector<std::pair<std::string, std::vector<uint8_t>>> Snapshot(const std::string& dir) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files.emplace_back(entry.path().filename().string(), test::ReadAll(entry.path().string()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The engine reads a name of an application it does not know as the bare
// database in the current folder; every command refuses it instead.
TEST(CliMessages, UnregisteredApplicationTouchesNothing) {
  TempDir cwd;
  test::RegistryFolder registry;
  registry.WriteMachine("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Morlake\\DEMO\\Paths]\n"
                        "\"Server\"=\"" + cwd.path() + "\"\n");
  ScopedCwd here(cwd.path());
  MakeOrders("ORDERS");
  const auto before = Snapshot(cwd.path());
  const std::string typo = "DEMOO:ORDERS";
  const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
      {{"rm", typo}, ""},
      {{"count", typo}, ""},
      {{"dump", typo}, ""},
      {{"find", typo, "1", "--key", "ID"}, ""},
      {{"schema", typo}, ""},
      {{"path", typo}, ""},
      {{"verify", typo}, ""},
      {{"stat", typo}, ""},
      {{"add", typo}, "3\tthree\n"},
      {{"delete", typo, "1"}, ""},
      {{"update", typo, "1", "NAME=x"}, ""},
      {{"load", typo}, "3\tthree\n"},
      {{"rebuild", typo, "--all-keys"}, ""},
      {{"create", typo, "--force", "ID:long:1", ":recinfo:1"}, ""},
  };
  for (const auto& [args, input] : commands) {
    const Outcome r = Ztdb(args, input);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err, "ztdb: application DEMOO is not registered: see README, The registry\n")
        << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
  EXPECT_EQ(Snapshot(cwd.path()), before);
  // The registered name still reaches the same database.
  EXPECT_EQ(ZtdbOk({"count", "DEMO:ORDERS"}), "slots\t2\nlive\t2\n");
}

TEST(CliMessages, RmOfAMissingDatabaseFails) {
  TempDir dir;
  const Outcome r = Ztdb({"rm", dir.File("NOPE")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("ztdb: " + dir.File("NOPE") + ": no such database", 0), 0u) << r.err;
}

TEST(CliMessages, UsageErrorsExitTwoWithTheUsageLine) {
  TempDir dir;
  const std::string db = dir.File("ORDERS");
  MakeOrders(db);
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"help", "frobnicate"},
      {"count"},                                  // missing argument
      {"dump", db, "--bogus"},                    // unknown option
      {"dump", db, "--format", "xml"},            // bad option value
      {"dump", db, "--wait", "abc"},
      {"verify", db, "--max-faults", "-1"},
      {"update", db, "2", "NAME"},                // an assignment without '='
      {"update", db, "x", "NAME=a"},              // a record number that is none
      {"delete", db, "0x"},
      {"rebuild", db, "--memory", "10Q"},
      {"rebuild", db},                            // nothing to do
      {"verify", db, "--memory", "1K"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    const Outcome r = Ztdb(args);
    EXPECT_EQ(r.code, 2) << shown << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("ztdb: ", 0), 0u) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find("\nUsage: "), std::string::npos) << shown << "\n" << r.err;
    // Short and to the point: no 300-digit ranges.
    EXPECT_LT(r.err.size(), 400u) << shown << "\n" << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }
  EXPECT_EQ(Ztdb({"count", db}).code, 0);  // nothing was changed on the way
  EXPECT_NE(Ztdb({"dump", db, "--wait", "abc"}).err.find("\"abc\" is not a number of milliseconds"),
            std::string::npos);
}

TEST(CliMessages, HelpAndVersion) {
  const Outcome help = Ztdb({"help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Usage: ztdb"), std::string::npos);
  EXPECT_NE(help.out.find("create"), std::string::npos);

  const Outcome create = Ztdb({"help", "create"});
  EXPECT_EQ(create.code, 0);
  EXPECT_EQ(create.out, Ztdb({"create", "--help"}).out);
  EXPECT_NE(create.out.find("  5  long "), std::string::npos) << create.out;
  EXPECT_NE(create.out.find(" 22  double "), std::string::npos) << create.out;

  for (const char* flag : {"-V", "--version"}) {
    const Outcome v = Ztdb({flag});
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out.rfind("ztdb ", 0), 0u) << v.out;
  }
  // The defaults the help shows are the ones the commands use and the
  // README documents.
  for (const char* command : {"verify", "rebuild"}) {
    const std::string text = Ztdb({"help", command}).out;
    EXPECT_NE(text.find("256M"), std::string::npos) << text;
    EXPECT_EQ(text.find("64M]"), std::string::npos) << text;
  }
}

// A file that is there but is not what its name says, a name given with
// its extension, a folder or a file that is missing: the message names the
// file, says why, and keeps the status code.
TEST(CliMessages, OpenFailuresSayWhatAndWhere) {
  TempDir dir;
  const std::string db = dir.File("ORDERS");
  MakeOrders(db);
  const std::string format = db + ".zt";
  const auto format_bytes = test::ReadAll(format);
  const std::string cant_open = std::to_string(DB_CANT_OPEN) + " " + StatusMessage(DB_CANT_OPEN);

  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string name;
    std::string expected;  // the start of stderr
  };
  const std::vector<Case> cases = {
      {"empty format file", [&] { test::WriteAll(format, {}); }, db,
       "ztdb: " + format + ": not a database file ("},
      {"format file of noise", [&] { test::WriteAll(format, {0xde, 0xad, 0xbe, 0xef, 1, 2, 3}); }, db,
       "ztdb: " + format + ": not a database file ("},
      {"name with its extension", [] {}, format,
       "ztdb: " + format + ".zt: no such file (" + cant_open + "); name the database without "
       "the extension: " + db + "\n"},
      {"missing folder", [] {}, dir.File("nowhere/ORDERS"),
       "ztdb: " + dir.File("nowhere/ORDERS.zt") + ": no such folder (" + cant_open + ")\n"},
      {"folder for a database", [&] { std::filesystem::create_directory(dir.File("F.zt")); },
       dir.File("F"), "ztdb: " + dir.File("F.zt") + ": is a folder, not a file (" + cant_open + ")\n"},
      {"missing record file", [&] { std::filesystem::remove(db + ".ztr"); }, db,
       "ztdb: " + db + ".ztr: no such file (" + std::to_string(DB_FILE_NOT_FOUND) + " " +
           StatusMessage(DB_FILE_NOT_FOUND) + ")\n"},
  };
  for (const Case& c : cases) {
    const auto ztr = test::ReadAll(db + ".ztr");
    c.damage();
    for (const char* command : {"dump", "count", "schema"}) {
      if (std::string(c.what) == "missing record file" && std::string(command) == "schema") continue;
      const Outcome r = Ztdb({command, c.name});
      EXPECT_EQ(r.code, 1) << c.what << " " << command;
      EXPECT_EQ(r.err.substr(0, c.expected.size()), c.expected) << c.what << " " << command;
    }
    test::WriteAll(format, format_bytes);
    test::WriteAll(db + ".ztr", ztr);
  }
}

TEST(CliMessages, RemoteFailuresSayWhy) {
  TempDir root;
  test::DbsrvProcess server(root.path(), {"--client-key", "0x1234"});
  ASSERT_NE(server.port(), 0);
  MakeOrders(root.File("ORDERS"));
  const std::string wrong_key = server.Address("ORDERS");
  Outcome r = Ztdb({"count", wrong_key});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(": wrong client key"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.rfind("ztdb: " + wrong_key + ".zt: ", 0), 0u) << r.err;

  // Nothing listens on port 1 of the loopback.
  r = Ztdb({"dump", "ztdb://127.0.0.1:1/data/ORDERS"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("ztdb: ztdb://127.0.0.1:1/data/ORDERS.zt: connection refused (", 0), 0u)
      << r.err;
}

TEST(CliMessages, CreateRefusesAnExistingDatabaseUnlessForced) {
  TempDir dir;
  const std::string db = dir.File("ORDERS");
  MakeOrders(db);
  // A key file alone is enough to stop it: create would empty it.
  std::filesystem::remove(db + ".zt");
  std::filesystem::remove(db + ".ztr");
  std::vector<std::string> args = {"create", db};
  args.insert(args.end(), kFields.begin(), kFields.end());
  Outcome r = Ztdb(args);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(": the database exists already ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
  EXPECT_FALSE(test::Exists(db + ".zt"));

  args.push_back("--force");
  EXPECT_EQ(Ztdb(args).code, 0);
  EXPECT_EQ(ZtdbOk({"count", db}), "slots\t0\nlive\t0\n");
}

// A full disk loses no output silently.
TEST(CliMessages, OutputThatCannotBeWrittenFails) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  TempDir dir;
  const std::string db = dir.File("ORDERS");
  MakeOrders(db);
  std::ofstream full("/dev/full");
  std::istringstream in;
  std::ostringstream err;
  EXPECT_EQ(cli::RunZtdb({"ztdb", "dump", db}, in, full, err), 1);
  EXPECT_NE(err.str().find("ztdb: cannot write the output"), std::string::npos) << err.str();
}

TEST(CliMessages, LoadInputThatIsAFolderFails) {
  TempDir dir;
  const std::string db = dir.File("ORDERS");
  MakeOrders(db);
  const Outcome r = Ztdb({"load", db, "--input", dir.path()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ztdb: " + dir.path() + ": is a folder, not a file; nothing was loaded\n");
  EXPECT_EQ(Ztdb({"load", db, "--input", dir.File("none.tsv")}).code, 1);
}

// --quiet: the work is done, nothing is printed but errors.
TEST(CliMessages, QuietPrintsNothing) {
  TempDir dir;
  const std::string db = dir.File("ORDERS");
  MakeOrders(db);
  test::WriteAll(dir.File("more.tsv"), {'7', '\t', 's', '\n'});
  const std::vector<std::vector<std::string>> cases = {
      {"load", db, "--input", dir.File("more.tsv"), "--quiet"},
      {"rebuild", db, "--all-keys", "--quiet"},
      {"verify", db, "--quiet"},
  };
  for (const auto& args : cases) {
    const Outcome r = Ztdb(args);
    EXPECT_EQ(r.code, 0) << args[0] << r.err;
    EXPECT_EQ(r.out + r.err, "") << args[0];
  }
  EXPECT_EQ(ZtdbOk({"count", db}), "slots\t3\nlive\t3\n");
  // A fault still shows in the exit code.
  std::filesystem::resize_file(db + ".t01", 3);
  EXPECT_NE(Ztdb({"verify", db, "--quiet"}).code, 0);
}

}  // namespace
}  // namespace zt
