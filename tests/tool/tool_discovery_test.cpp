// Discovery: applications from the registry, the databases of a data folder
// that have keys, and the keys of a database.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/Database.h"
#include "core/Dbtypes.h"
#include "dbsrv_process.h"
#include "tool_fixture.h"

namespace zt::test {
namespace {

// The vector's range constructor turns each literal into a QString, so an expected list compares
// with Items() in one EXPECT_EQ.
std::vector<QString> Texts(std::initializer_list<const char*> texts) {
  return std::vector<QString>(texts.begin(), texts.end());
}

// The expected order is that of the registry text, not the alphabet: ZETA stands before ALPHA.
// NOPATHS has its "Server" outside a Paths key and NOSERVER has Paths without "Server", so both
// are left out. EMPTY is listed because the value exists, even though it holds nothing. MINE is
// registered for the user only and does not appear.
TEST(TovrinDiscovery, ListsApplicationsWithAServerInRegistryOrder) {
  RegistryFolder registry;
  registry.WriteMachine(
      "REGEDIT4\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Morlake\\ZETA\\Paths]\n\"Server\"=\"/z\"\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Morlake\\NOPATHS]\n\"Server\"=\"/n\"\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Morlake\\ALPHA\\Paths]\n\"Server\"=\"/a\"\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Morlake\\NOSERVER\\Paths]\n\"DataPath\"=\"/d\"\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Morlake\\EMPTY\\Paths]\n\"Server\"=\"\"\n");
  registry.WriteUser(
      "[HKEY_CURRENT_USER\\Software\\Morlake\\MINE\\Paths]\n\"Server\"=\"/m\"\n");
  // The list is checked right after construction, so the registry has to be written before the
  // form is built.
  TestForm form;
  EXPECT_EQ(Items(form.pApplication), Texts({"ZETA", "ALPHA", "EMPTY"}));
  EXPECT_EQ(form.pApplication->currentIndex(), -1);
  EXPECT_FALSE(form.pDatabases->isEnabled());
}

TEST(TovrinDiscovery, NoApplicationsWithoutTheMakersKey) {
  RegistryFolder registry;
  registry.WriteMachine("[HKEY_LOCAL_MACHINE\\Software\\Other\\X\\Paths]\n\"Server\"=\"/x\"\n");
  TestForm form;
  EXPECT_EQ(form.pApplication->count(), 0);
}

TEST(TovrinDiscovery, DataFolderLosesOneTrailingSeparator) {
  RegistryFolder registry;
  WriteApplications(registry, {{"WIN", "D:\\Data\\"},
                               {"TWICE", "D:\\Data\\\\"},
                               {"PLAIN", "D:\\Data"},
                               {"POSIX", "/srv/data/"},
                               {"EMPTY", ""},
                               {"NONE", nullptr}});
  TestForm form;
  const struct {
    const char* application;
    const char* folder;
  } cases[] = {
      {"WIN", "D:\\Data"},   {"win", "D:\\Data"},     {"TWICE", "D:\\Data\\"},
      {"PLAIN", "D:\\Data"}, {"POSIX", "/srv/data"},  {"EMPTY", ""},
      {"NONE", ""},          {"MISSING", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form.GetDataFolder(c.application), c.folder) << c.application;
  }
}

// A data folder registered as SALES, with a second, empty one as SPARE and
// one without a "Server" value as VOID.
class DataFolder : public ::testing::Test {
 protected:
  // The order here fixes the indexes the tests pass to setCurrentIndex: 0 is SALES, 1 SPARE, 2
  // VOID. SALES is registered with a trailing slash, so FDataFolder equals folder() only once that
  // slash is stripped. VOID gets an empty "Server" value, which keeps it in the list.
  void SetUp() override {
    WriteApplications(registry_, {{"SALES", (data_.path() + "/").c_str()},
                                  {"SPARE", spare_.path().c_str()},
                                  {"VOID", ""}});
  }
  const std::string& folder() const { return data_.path(); }
  void Junk(const char* name) { WriteAll(data_.File(name), {1, 2, 3}); }
  // The window after choosing an application whose folder offers nothing.
  static void ExpectNoChoice(TestForm& form) {
    EXPECT_EQ(form.pDatabases->count(), 0);
    EXPECT_TRUE(form.FDataFolder.empty());
    for (QWidget* w : std::initializer_list<QWidget*>{form.pDatabases, form.pAllDatabases,
                                                      form.pStatus, form.pAllKeys}) {
      EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    }
  }

  TempDir data_;
  TempDir spare_;
  RegistryFolder registry_;
};

// One tree key is enough for a database to be offered.
const std::vector<FieldDef> kOneKey = {{KIND_TREE, TYPE_LONG, 1, "ID"}};

TEST_F(DataFolder, ListsDatabasesWithKeysByTheirNameBeforeTheFirstDot) {
  WriteDatabase(folder(), "ORDERS", kOneKey);
  WriteDatabase(folder(), "ORDERS.V2", kOneKey);
  WriteDatabase(folder(), "customer", kOneKey);
  WriteDatabase(folder(), "ARCHIVE.V2", kOneKey);  // no ARCHIVE.zt beside it
  WriteDatabase(folder(), "NOTES", {{KIND_NONE, TYPE_STRING, 40, "TEXT"}});
  Junk("ORDERS.ztr");
  Junk("ORDERS.t01");
  Junk("BROKEN.zt");
  std::filesystem::create_directory(data_.File("FOLDER.zt"));

  TestForm form;
  form.pApplication->setCurrentIndex(0);
  EXPECT_EQ(Items(form.pDatabases), Texts({"customer", "ORDERS"}));
  EXPECT_EQ(form.pDatabases->currentIndex(), -1);
  EXPECT_EQ(form.FDataFolder, folder());
  for (QWidget* w : std::initializer_list<QWidget*>{
           form.pDatabaseLabel, form.pDatabases, form.pAllDatabases,
           form.pKeyLabel, form.pKeys, form.pAllKeys, form.pTimerLabel,
           form.pTimer, form.pStatusLabel, form.pStatus}) {
    EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  }
  // Choosing an application alone does not allow a start, and the broken catalogue and the folder
  // named like one are passed over without a message box.
  EXPECT_FALSE(form.pTovrin->isEnabled());
  EXPECT_TRUE(form.boxes.empty());
}

// SPARE does hold a database, but one without a key. SALES is chosen first so that the controls
// are enabled and disabling them is a visible change.
TEST_F(DataFolder, AFolderWithoutKeysDisablesTheChoice) {
  WriteDatabase(folder(), "ORDERS", kOneKey);
  WriteDatabase(spare_.path(), "NOTES", {{KIND_NONE, TYPE_STRING, 40, "TEXT"}});
  TestForm form;
  form.pApplication->setCurrentIndex(0);
  ASSERT_TRUE(form.pDatabases->isEnabled());
  form.pApplication->setCurrentIndex(1);
  ExpectNoChoice(form);
}

// Unlike a folder without keys, which clears the list and FDataFolder, an empty "Server" leaves
// both as SALES set them.
TEST_F(DataFolder, AnEmptyServerDisablesTheChoiceAndChangesNothingElse) {
  WriteDatabase(folder(), "ORDERS", kOneKey);
  TestForm form;
  form.pApplication->setCurrentIndex(0);
  form.pApplication->setCurrentIndex(2);
  EXPECT_FALSE(form.pDatabases->isEnabled());
  EXPECT_FALSE(form.pTimerLabel->isEnabled());
  EXPECT_EQ(Items(form.pDatabases), Texts({"ORDERS"}));
  EXPECT_EQ(form.FDataFolder, folder());
}

// Unnamed keys are numbered within their kind, and flags such as KEY_UNIQUE do not change the
// kind. Field 1 is the first tree key and shows its name, so field 5 becomes "Tree 2". Field 4 has
// no key and is missing from the list.
TEST_F(DataFolder, KeysAreLabelledSortedAndCarryTheirFieldIndex) {
  WriteDatabase(folder(), "MIXED",
                {{KIND_HASH, TYPE_STRING, 10, ""},                  // 0
                 {KIND_TREE | KEY_UNIQUE, TYPE_LONG, 1, "Code"},    // 1
                 {KIND_HASH | KEY_SKIP_NULL, TYPE_LONG, 1, ""},     // 2
                 {KIND_LIST, TYPE_LIST, 1, "", "CHILD"},            // 3
                 {KIND_NONE, TYPE_STRING, 10, "NOTE"},              // 4
                 {KIND_TREE, TYPE_SHORT, 1, ""}});                  // 5
  TestForm form;
  form.pApplication->setCurrentIndex(0);
  form.pDatabases->setCurrentIndex(0);
  // The named tree key counts among the tree keys: the unnamed one is the
  // second.
  EXPECT_EQ(Items(form.pKeys), Texts({"Code", "Hash 1", "Hash 2", "List 1", "Tree 2"}));
  // Sorting separates an entry's position from its field, so the item data holds the field index:
  // "Code" comes first but is field 1, and "Hash 1" is field 0.
  EXPECT_EQ(ItemData(form.pKeys), (std::vector<int>{1, 0, 2, 3, 5}));
}

TEST_F(DataFolder, AnUnreadableCatalogueShowsABoxAndKeepsTheKeys) {
  WriteDatabase(folder(), "ORDERS", {{KIND_TREE, TYPE_LONG, 1, "ID"},
                                     {KIND_HASH, TYPE_STRING, 9, "NAME"}});
  TestForm form;
  form.pApplication->setCurrentIndex(0);
  form.FillKeys("ORDERS");
  ASSERT_EQ(form.pKeys->count(), 2);
  // Called directly because no database named GONE exists to be chosen. Afterwards the list still
  // shows the keys of ORDERS while FDatabase has no fields, so the two no longer describe the same
  // database.
  form.FillKeys("GONE");
  ASSERT_EQ(form.boxes.size(), 1u);
  EXPECT_EQ(form.boxes[0].text, "Can not open database GONE");
  EXPECT_EQ(form.boxes[0].caption, "Tovrin Error");
  EXPECT_EQ(form.boxes[0].icon, QMessageBox::Information);
  EXPECT_EQ(Items(form.pKeys), Texts({"ID", "NAME"}));
  ASSERT_NE(form.FDatabase, nullptr);
  EXPECT_EQ(form.FDatabase->FieldCount, 0);
}

// The file search cannot read a server's folder, even one a running dbsrv
// serves with databases in it: the choice is disabled as for any folder
// without databases, and no job can start on it.
TEST_F(DataFolder, AServersAddressDisablesTheChoice) {
  // Declared before the server, so the folder is removed only after the server object is
  // destroyed.
  TempDir served;
  WriteDatabase(served.path(), "ORDERS", kOneKey);
  DbsrvProcess server(served.path());
  ASSERT_NE(server.port(), 0) << "dbsrv did not start";
  // The address is known only once the server runs, so the applications are registered again here,
  // before the form is built.
  WriteApplications(registry_, {{"SALES", folder().c_str()},
                                {"REMOTE", server.Address("").c_str()}});
  WriteDatabase(folder(), "ORDERS", kOneKey);
  TestForm form;
  form.pApplication->setCurrentIndex(0);
  ASSERT_TRUE(form.pDatabases->isEnabled());
  form.pApplication->setCurrentIndex(1);
  ExpectNoChoice(form);
  EXPECT_FALSE(form.pTovrin->isEnabled());
  EXPECT_TRUE(form.boxes.empty());
}

}  // namespace
}  // namespace zt::test
