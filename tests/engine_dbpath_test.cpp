// Database names: resolution through the registry, base names, key file
// names, and the removal of a database's files from a real folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/Db.h"
#include "core/Dbpath.h"
#include "core/Dbtypes.h"
#include "platform/Platform.h"
#include "scoped_env.h"
#include "test_util.h"

namespace zt {
namespace {

using platform::Hive;

struct RegEntry {
  Hive hive;
  std::string key;
  std::string value;
  std::string data;
};

// The form of std::equal with both ends gives false for texts of different length, so neither is
// read past its end. The casts are needed because tolower is undefined for negative char values.
bool SameText(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The real platform with a registry held in memory.
class FakeRegistryEnv : public platform::EnvWrapper {
 public:
  // The base class is given the default environment to wrap. The registry lookup is overridden
  // here, so the tests keep working with real files.
  explicit FakeRegistryEnv(std::vector<RegEntry> entries)
      : EnvWrapper(platform::Env::Default()), entries_(std::move(entries)) {}

  bool ReadRegistryValue(Hive hive, const std::string& key,
                         const std::string& value, std::string* data) override {
    // The first matching entry wins. Without a match the output is left alone and false is
    // returned.
    for (const RegEntry& e : entries_) {
      if (e.hive == hive && SameText(e.key, key) && SameText(e.value, value)) {
        *data = e.data;
        return true;
      }
    }
    return false;
  }

 private:
  std::vector<RegEntry> entries_;
};

// Installs a registry for the scope of a test.
class ScopedRegistry {
 public:
  explicit ScopedRegistry(std::vector<RegEntry> entries)
      : env_(std::move(entries)) {
    // The global pointer refers to a member of this object, so env_ must be built first, which the
    // initializer list sees to.
    platform::SetCurrentEnv(&env_);
  }
  // Runs before env_ is destroyed, so the pointer never dangles. It clears the setting and does
  // not bring back an earlier one, so these scopes must not be nested.
  ~ScopedRegistry() { platform::SetCurrentEnv(nullptr); }

 private:
  FakeRegistryEnv env_;
};

std::string PathsKey(const std::string& application) {
  return "Software\\Morlake\\" + application + "\\Paths";
}

// Machine and User build the same key and differ only in the hive, which lets the tables set one
// against the other.
RegEntry Machine(const std::string& app, const std::string& value,
                 const std::string& data) {
  return {Hive::kLocalMachine, PathsKey(app), value, data};
}

RegEntry User(const std::string& app, const std::string& value,
              const std::string& data) {
  return {Hive::kCurrentUser, PathsKey(app), value, data};
}

// The limit is 259 characters, and it applies to the name going in and to the path coming out. In
// the last row the folder takes 14 characters, which leaves room for 245 of the 300. An
// application with nothing registered drops out and the bare name remains.
TEST(ResolvePath, NamesAndApplicationForms) {
  ScopedRegistry reg({Machine("SALES", "Server", "D:\\Data\\Sales\\"),
                      Machine("A", "Server", "/srv/a")});
  const std::string x300(300, 'x');
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"SALES:ORDERS", "D:\\Data\\Sales\\ORDERS"},
      {"sales:ORDERS", "D:\\Data\\Sales\\ORDERS"},
      {"SALES:", "D:\\Data\\Sales\\"},
      {"STOCK:ORDERS", "ORDERS"},  // nothing registered: relative
      {":ORDERS", "ORDERS"},
      {"A:B:C", "/srv/a/C"},  // application to the first ':', rest after the last
      {"ORDERS", "ORDERS"},
      {"D:\\Data\\ORDERS", "D:\\Data\\ORDERS"},
      {"/srv/data/ORDERS", "/srv/data/ORDERS"},
      {"ztdb://srv:7492/D:\\Data\\ORDERS", "ztdb://srv:7492/D:\\Data\\ORDERS"},
      {"ztdb://srv:7492/data/ORDERS", "ztdb://srv:7492/data/ORDERS"},
      {"ztdb://srv:7492/data/SALES:ORDERS", "ORDERS"},  // an application form
      {"/srv/" + x300, ("/srv/" + x300).substr(0, 259)},
      // Cut first: the ':' past the 259th character is never seen.
      {x300 + ":ORDERS", x300.substr(0, 259)},
      {"SALES:" + x300, ("D:\\Data\\Sales\\" + x300).substr(0, 259)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolvePath(c.name), c.want) << c.name;
  }
}

TEST(LookupDataFolder, OrderOfLookupAndTrailingSeparator) {
  // 260 characters, one more than can be read. The value counts as missing and the lookup moves on
  // to the user's entry.
  const std::string tooLong = "/" + std::string(259, 'l');
  // The lookup goes from the machine's value to the user's, then to the user's DataPath, but that
  // last step only for Server, which is also what an empty value name means. An empty machine
  // value is passed over, while an empty user value ends the search with an empty result. The
  // separator added follows the folder and not the slashes of a remote address, and a folder
  // without one gets a backslash.
  struct Case {
    const char* label;
    std::vector<RegEntry> registry;
    const char* valueName;
    const char* want;
  } cases[] = {
      {"nothing registered", {}, "", ""},
      {"'\\' appended", {Machine("S", "Server", "D:\\Data")}, "", "D:\\Data\\"},
      {"ends in '\\'", {Machine("S", "Server", "D:\\Data\\")}, "", "D:\\Data\\"},
      {"'/' appended", {Machine("S", "Server", "/srv/data")}, "", "/srv/data/"},
      {"ends in '/'", {Machine("S", "Server", "/srv/data/")}, "", "/srv/data/"},
      {"no separator", {Machine("S", "Server", "data")}, "", "data\\"},
      {"remote, Windows folder",
       {Machine("S", "Server", "ztdb://srv:7492/D:\\Data")}, "",
       "ztdb://srv:7492/D:\\Data\\"},
      {"remote, POSIX folder", {Machine("S", "Server", "ztdb://srv:7492/data")},
       "", "ztdb://srv:7492/data/"},
      {"machine before user",
       {User("S", "Server", "/user"), Machine("S", "Server", "/machine")},
       "Server", "/machine/"},
      {"empty machine value", {Machine("S", "Server", ""), User("S", "Server", "/user")},
       "", "/user/"},
      {"user DataPath for \"\"", {User("S", "DataPath", "/user")}, "", "/user/"},
      {"user DataPath for Server", {User("S", "DataPath", "/user")}, "Server",
       "/user/"},
      {"user DataPath not for others", {User("S", "DataPath", "/user")}, "Backup",
       ""},
      {"machine DataPath never", {Machine("S", "DataPath", "/machine")}, "", ""},
      {"user Server before DataPath",
       {User("S", "DataPath", "/data"), User("S", "Server", "/server")}, "",
       "/server/"},
      {"empty user Server is found",
       {User("S", "Server", ""), User("S", "DataPath", "/data")}, "", ""},
      {"another value", {Machine("S", "Backup", "/backup")}, "Backup", "/backup/"},
      {"text to the first zero",
       {Machine("S", "Server", std::string("/srv\0junk", 9))}, "", "/srv/"},
      {"too long to read", {Machine("S", "Server", tooLong), User("S", "Server", "/u")},
       "", "/u/"},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so no entry of one case can be found by the next.
    ScopedRegistry reg(c.registry);
    EXPECT_EQ(LookupDataFolder("S", c.valueName), c.want) << c.label;
  }
}

// Goes through the platform's own registry reading, with no entries held in memory. SALES is in
// both files, and the machine's folder must win.
TEST(LookupDataFolder, ReadsTheRegistryFiles) {
  test::RegistryFolder reg;  // the real registry, read from its files
  reg.WriteMachine(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Morlake\\SALES\\Paths]\n"
      "\"Server\"=\"/srv/data/sales\"\n");
  reg.WriteUser(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_CURRENT_USER\\Software\\Morlake\\SALES\\Paths]\n"
      "\"Server\"=\"/home/ann/sales\"\n"
      "[HKEY_CURRENT_USER\\Software\\Morlake\\NOTES\\Paths]\n"
      "\"DataPath\"=\"D:\\\\Notes\"\n");
  EXPECT_EQ(ResolvePath("SALES:ORDERS"), "/srv/data/sales/ORDERS");
  EXPECT_EQ(ResolvePath("notes:TODO"), "D:\\Notes\\TODO");
  EXPECT_EQ(ResolvePath("OTHER:TODO"), "TODO");
}

// The last component starts after the last '\\', '/' or ':', and everything from its first dot on
// is dropped, so ORD.ERS.ZTR gives ORD. A path that ends in a separator has an empty base name.
TEST(BaseNameOf, LastComponentToItsFirstDot) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"D:\\Data\\ORDERS", "ORDERS"},
      {"/srv/data/ORDERS", "ORDERS"},
      {"SALES:ORDERS.ZTR", "ORDERS"},
      {"ztdb://srv:7492/D:\\Data\\ORDERS", "ORDERS"},
      {"ztdb://srv:7492/data/ORDERS", "ORDERS"},
      {"ORD.ERS.ZTR", "ORD"},
      {"ORDERS", "ORDERS"},
      {"/srv/data/", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BaseNameOf(c.path), c.want) << c.path;
  }
}

// Trees and hashes are numbered separately, in field order and from 1, so the hash at index 5 is
// h02 although it is the fourth field with a key. Flags such as KEY_UNIQUE do not change the kind.
// A list key returns the given name as it stands, without the path.
TEST(KeyFileNameOf, OrdinalsCountPerKind) {
  const std::vector<uint32_t> kinds = {KIND_NONE, KIND_TREE | KEY_UNIQUE,
                                       KIND_HASH, KIND_TREE | KEY_NOT_NULL,
                                       KIND_LIST, KIND_HASH};
  const std::string p = "/srv/data/ORDERS";
  const char* want[] = {"", "/srv/data/ORDERS.t01", "/srv/data/ORDERS.h01",
                        "/srv/data/ORDERS.t02", "LINES", "/srv/data/ORDERS.h02"};
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(KeyFileNameOf(p, kinds, i, "LINES"), want[i]) << "field " << i;
  }
  EXPECT_EQ(KeyFileNameOf(p, kinds, 4, ""), "");  // a list key without a name
  // An index past the last field gives an empty name and not an error.
  EXPECT_EQ(KeyFileNameOf(p, kinds, kinds.size(), "LINES"), "");
  // Twelve hashes, index 11: the ordinal is written in decimal.
  EXPECT_EQ(KeyFileNameOf(p, std::vector<uint32_t>(12, KIND_HASH), 11, ""),
            "/srv/data/ORDERS.h12");
}

// A folder of database files for the removal tests.
class RemoveDatabaseTest : public ::testing::Test {
 protected:
  void Make(std::initializer_list<const char*> names) {
    for (const char* n : names) test::WriteAll(dir_.File(n), {1, 2, 3});
  }
  // Collects the names exactly as they are spelled on disk, so the comparisons notice a change of
  // case. The set makes them independent of listing order.
  std::set<std::string> Left() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.insert(e.path().filename().string());
    }
    return names;
  }
  test::TempDir dir_;
};

TEST_F(RemoveDatabaseTest, RemovesItsFilesInAnyCaseAndNothingElse) {
  // ORDERS.BAK sorts first, so an unrelated file is listed before the rest.
  Make({"ORDERS.BAK", "ORDERS.ZTR", "orders.t01", "Orders.h12", "ORDERS.zt",
        "ORDERS.ZTX", "orders.ztl", "ORDERS.T1", "ORDERS.T100", "ORDERS.TXT",
        "ORDERS", "ORDERS.ZTR.OLD", "ORDERSX.ZTR"});
  // Six of the thirteen belong to the database: the four with ZTR, zt, ZTX and ztl, and the two
  // key files with exactly two digits. T1 and T100 have too few and too many, and ORDERSX has
  // another base name.
  EXPECT_EQ(ListDatabaseFiles(dir_.path() + "/ORDERS").size(), 6u);
  EXPECT_EQ(RemoveDatabase(dir_.path() + "/ORDERS"), DB_OK);
  EXPECT_EQ(Left(), (std::set<std::string>{"ORDERS.BAK", "ORDERS.T1",
                                           "ORDERS.T100", "ORDERS.TXT", "ORDERS",
                                           "ORDERS.ZTR.OLD", "ORDERSX.ZTR"}));
}

TEST_F(RemoveDatabaseTest, NamesInOtherFormsFindTheSameFiles) {
  ScopedRegistry reg({Machine("SALES", "Server", dir_.path())});
  const std::string cases[] = {"SALES:orders", dir_.path() + "\\ORDERS",
                               dir_.path() + "/Orders"};
  for (const std::string& name : cases) {
    // Each pass removes the files, so they are made again for the next form of the name.
    Make({"ORDERS.ZTR", "orders.t01"});
    EXPECT_EQ(RemoveDatabase(name), DB_OK) << name;
    EXPECT_EQ(Left(), std::set<std::string>{}) << name;
  }
}

// A missing folder counts as nothing to remove, just like a folder without matching files.
TEST_F(RemoveDatabaseTest, NothingToRemoveIsSuccess) {
  Make({"OTHER.ZTR"});
  EXPECT_EQ(RemoveDatabase(dir_.path() + "/ORDERS"), DB_OK);
  EXPECT_EQ(RemoveDatabase(dir_.path() + "/missing/ORDERS"), DB_OK);
  EXPECT_EQ(Left(), std::set<std::string>{"OTHER.ZTR"});
}

// Handed on as a search pattern, each of these names would match ORDERS.ZTR. They must be taken as
// literal names that no file bears, so the call succeeds and deletes nothing.
TEST_F(RemoveDatabaseTest, WildcardsInTheNameNeverReachOtherDatabases) {
  Make({"ORDERS.ZTR", "ORDERS.t01", "OTHER.ZTR"});
  for (const char* name : {"/ORD*", "/*", "/?RDERS", "/ORDERS*"}) {
    EXPECT_EQ(RemoveDatabase(dir_.path() + name), DB_OK) << name;
  }
  EXPECT_EQ(Left(), (std::set<std::string>{"ORDERS.ZTR", "ORDERS.t01", "OTHER.ZTR"}));
}

TEST_F(RemoveDatabaseTest, StopsAtTheFirstFileThatCannotBeDeleted) {
  // Listed in name order: ORDERS.ZTR, Orders.h12, orders.t01.
  Make({"ORDERS.ZTR", "Orders.h12", "orders.t01"});
  Tztdb held;
  // Holding the middle file splits the list: the one before it is already deleted when the error
  // comes, and the one after it is never reached.
  ASSERT_EQ(held.Open(dir_.File("Orders.h12")), DB_OK);
  EXPECT_EQ(RemoveDatabase(dir_.path() + "/ORDERS"), DB_CANT_OPEN);
  // The deletion is not undone after a failure. Calling again once the file is free finishes the
  // job.
  EXPECT_EQ(Left(), (std::set<std::string>{"Orders.h12", "orders.t01"}));
  held.Close();
  EXPECT_EQ(RemoveDatabase(dir_.path() + "/ORDERS"), DB_OK);
  EXPECT_EQ(Left(), std::set<std::string>{});
}

TEST(RemoveDatabase, RemoteNameGoesToTheServer) {
  // Nothing listens on port 1 of the loopback: the connect's code comes back.
  EXPECT_EQ(RemoveDatabase("ztdb://127.0.0.1:1/data/ORDERS"), DB_CONNECT_FAILED);
}

}  // namespace
}  // namespace zt
