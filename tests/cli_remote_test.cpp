// ztdb on databases that a real dbsrv serves on the loopback: every command
// answers on a remote name as it answers on a local one, with the same
// files behind it; a rebuild is refused before anything changes; and
// writers racing to add the same values under a unique key, locally,
// remotely or both, file each value once and leave no record outside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dbsrv_process.h"
#include "test_util.h"
#include "ztdb_runner.h"

namespace zt {
namespace {

using test::TempDir;
using test::Ztdb;
using Outcome = test::ZtdbOutcome;

// A command line whose arguments may name a database as "@NAME": the folder
// under test is put in front.
struct Step {
  std::vector<std::string> args;
  std::string input;
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

Outcome RunStep(const Step& step, const std::string& prefix) {
  std::vector<std::string> args;
  for (const std::string& a : step.args) args.push_back(a[0] == '@' ? prefix + a.substr(1) : a);
  return Ztdb(args, step.input);
}

// The files of a folder, name to bytes.
std::map<std::string, std::vector<uint8_t>> FilesIn(const std::string& folder) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files[entry.path().filename().string()] = test::ReadAll(entry.path().string());
  }
  return files;
}

class RemoteZtdb : public test::DbsrvFixture {
 protected:
  std::string Local() const { return local_.path() + "/"; }
  std::string Remote() const { return Address(""); }

  // Runs every step on the local folder and on the served one; the answers
  // must match, with the remote name read as the local one, and so must the
  // files after each step.
  void ExpectSameAnswers(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      std::string line;
      for (const std::string& a : step.args) line += a + " ";
      SCOPED_TRACE(line);
      const Outcome local = RunStep(step, Local());
      const Outcome remote = RunStep(step, Remote());
      EXPECT_EQ(Replace(remote.out, Remote(), Local()), local.out);
      // A local open that fails can say which file and why; a server says
      // only its status code: the same code, then.
      const std::string remote_err = Replace(remote.err, Remote(), Local());
      if (local.code == 0 || remote_err == local.err) {
        EXPECT_EQ(remote_err, local.err);
      } else {
        const std::string code = local.err.substr(local.err.find(" -") + 1, 3);
        EXPECT_NE(remote_err.find(code), std::string::npos) << remote_err << " vs " << local.err;
      }
      EXPECT_EQ(remote.code, local.code);
      EXPECT_EQ(FilesIn(root_.path()), FilesIn(local_.path()));
    }
  }

  TempDir local_;
};

// The commands on a database whose ID field is a key of the given kind:
// refusals, a duplicate, a slot freed and taken again, a re-create, removal.
std::vector<Step> KeyedSteps(const std::string& kind) {
  const std::vector<std::string> fields = {"ID:5:1:" + kind, "NAME:4:8", ":3:1"};
  std::vector<std::string> create = {"create", "@K"};
  create.insert(create.end(), fields.begin(), fields.end());
  std::vector<std::string> force = create;
  force.push_back("--force");
  return {
      {create, ""},
      {create, ""},  // exists: refused without --force
      {{"schema", "@K"}, ""},
      {{"path", "@K"}, ""},
      {{"add", "@K"}, "3\tc\n1\ta\n2\tb\n"},
      {{"add", "@K"}, "4\td\n1\tagain\n5\te\n"},  // a unique key stops at line 2
      {{"dump", "@K"}, ""},
      {{"dump", "@K", "--key", "ID", "--reverse"}, ""},
      {{"find", "@K", "--key", "ID", "1"}, ""},
      {{"find", "@K", "--key", "ID", "--op", "greater", "1"}, ""},
      {{"count", "@K"}, ""},
      {{"delete", "@K", "2"}, ""},
      {{"delete", "@K", "2"}, ""},   // already deleted
      {{"delete", "@K", "99"}, ""},  // no such record
      {{"find", "@K", "--key", "ID", "1"}, ""},
      {{"dump", "@K", "--deleted"}, ""},
      {{"count", "@K"}, ""},
      {{"add", "@K"}, "7\tq\n"},  // takes the freed slot
      {{"dump", "@K", "--key", "ID"}, ""},
      {force, ""},
      {{"count", "@K"}, ""},
      {{"rm", "@K"}, ""},
      {{"path", "@K"}, ""},
      {{"count", "@K"}, ""},  // gone
  };
}

TEST_F(RemoteZtdb, EveryCommandAnswersAsOnALocalDatabase) {
  struct Case {
    const char* what;
    const char* kind;
  } cases[] = {
      {"tree", "1"}, {"unique tree", "0x81"}, {"hash", "2"}, {"unique hash", "0x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectSameAnswers(KeyedSteps(c.kind));
  }
}

// A parent with a list field and its list database: what the commands do
// with lists, and their refusals (a list record is added and deleted only
// through its parent).
TEST_F(RemoteZtdb, ListDatabasesAnswerAsLocalOnes) {
  ExpectSameAnswers({
      {{"create", "@P", "ID:5:1:1", "KIDS:13:1:3", ":3:1"}, ""},
      {{"create", "@C", "LINK:15:1", "V:5:1:1", ":3:1"}, ""},
      {{"schema", "@P"}, ""},
      {{"schema", "@C"}, ""},
      {{"path", "@C"}, ""},
      {{"add", "@P"}, "1\t0,0,0\n2\t0,0,0\n"},
      {{"add", "@C"}, "0,0,0,0,0\t5\n"},
      {{"dump", "@P"}, ""},
      {{"dump", "@C"}, ""},
      {{"find", "@C", "--key", "V", "5"}, ""},
      {{"count", "@C"}, ""},
      {{"delete", "@C", "1"}, ""},
      {{"delete", "@P", "1"}, ""},
      {{"count", "@P"}, ""},
      {{"rm", "@C"}, ""},
      {{"rm", "@P"}, ""},
  });
}

TEST_F(RemoteZtdb, RebuildIsRefusedBeforeAnythingChanges) {
  const std::string db = Address("K");
  ASSERT_EQ(Ztdb({"create", db, "ID:5:1:0x81", "H:4:8:2", ":3:1"}).code, 0);
  ASSERT_EQ(Ztdb({"add", db}, "1\ta\n2\tb\n").code, 0);
  ASSERT_EQ(Ztdb({"delete", db, "1"}).code, 0);
  const auto before = FilesIn(root_.path());
  const std::vector<std::vector<std::string>> options = {
      {"--key", "ID"}, {"--key", "H"}, {"--all-keys"}, {"--delete-list"}, {"--key", "NOPE"}};
  for (const auto& option : options) {
    std::vector<std::string> args = {"rebuild", db};
    args.insert(args.end(), option.begin(), option.end());
    Outcome r = Ztdb(args);
    EXPECT_EQ(r.code, 1) << option[0];
    EXPECT_EQ(r.out, "") << option[0];
    EXPECT_EQ(r.err, "ztdb: -50 Command not supported: " + db +
                         " is on a dbsrv server; rebuild it on the server's machine\n")
        << option[0];
    EXPECT_EQ(FilesIn(root_.path()), before) << option[0];
  }
}

// ---- Writers racing on unique values ---------------------------------------

constexpr int kValues = 40;

// Adds ID 1..kValues, one command each, as a writer would; a value the key
// refuses (-34: the other writer filed it) is passed over. 0, or 1 for any
// other failure.
int AddEveryValue(const std::string& db, int writer) {
  for (int v = 1; v <= kValues; ++v) {
    const std::string id = std::to_string(v);
    Outcome r = Ztdb({"add", db}, id + "\tw" + std::to_string(writer) + "\n");
    if (r.code != 0 && r.err.find("-34 ") == std::string::npos) {
      std::fprintf(stderr, "writer %d on %s, %s: %s", writer, db.c_str(), id.c_str(), r.err.c_str());
      return 1;
    }
  }
  return 0;
}

// A writer of AddEveryValue in its own process: db, writer.
ZT_CHILD_BODY(AddEveryValueElsewhere) { return AddEveryValue(args.at(0), std::stoi(args.at(1))); }

// The dump lines (without the header) of args.
std::vector<std::string> DumpLines(const std::vector<std::string>& args) {
  Outcome r = Ztdb(args);
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string IdOf(const std::string& line) {
  const size_t a = line.find('\t');
  return line.substr(a + 1, line.find('\t', a + 1) - a - 1);
}

// Each value in exactly one live record, every slot live, and the key
// finding each value's record and nothing else.
void ExpectEachValueOnce(const std::string& db, bool tree) {
  const std::vector<std::string> records = DumpLines({"dump", db});
  std::set<std::string> ids;
  for (const std::string& line : records) ids.insert(IdOf(line));
  EXPECT_EQ(records.size(), static_cast<size_t>(kValues));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kValues));
  Outcome count = Ztdb({"count", db});
  EXPECT_EQ(count.out, "slots\t" + std::to_string(kValues) + "\nlive\t" +
                           std::to_string(kValues) + "\n");
  EXPECT_EQ(count.err, "") << "a slot outside both the records and the delete list";
  if (tree) {
    std::vector<std::string> keyed = DumpLines({"dump", db, "--key", "ID"});
    std::vector<std::string> sorted = records;
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
      return std::stoi(IdOf(a)) < std::stoi(IdOf(b));
    });
    EXPECT_EQ(keyed, sorted);
    return;
  }
  for (const std::string& line : records) {
    EXPECT_EQ(DumpLines({"find", db, "--key", "ID", IdOf(line)}),
              std::vector<std::string>{line});
  }
}

TEST_F(RemoteZtdb, WritersRacingOnUniqueValuesFileEachOnce) {
  const std::string local = root_.File("U");
  const std::string remote = Address("U");
  struct Case {
    const char* what;
    const char* kind;
    std::string first, second;
  } cases[] = {
      {"tree, local", "0x81", local, local},     {"tree, remote", "0x81", remote, remote},
      {"tree, both", "0x81", local, remote},     {"hash, local", "0x82", local, local},
      {"hash, remote", "0x82", remote, remote},  {"hash, both", "0x82", local, remote},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Ztdb({"create", local, std::string("ID:5:1:") + c.kind, "W:4:4", ":3:1", "--force"})
                  .code,
              0);
    EXPECT_TRUE(test::RunConcurrently("AddEveryValueElsewhere",
                                      {{c.first, "0"}, {c.second, "1"}}));
    ExpectEachValueOnce(local, std::string(c.kind) == "0x81");
  }
}

}  // namespace
}  // namespace zt
