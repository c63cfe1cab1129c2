// The rebuild job: databases and keys it takes, the boxes it shows, how it
// ends, and how the window cancels it.
#include <gtest/gtest.h>

#include <QTest>

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>
#include <cstdio>

#include "core/Database.h"
#include "base/Dbstatus.h"
#include "base/Endian.h"
#include "core/Dbtypes.h"
#include "database/Dbjournal.h"
#include "rebuild/Rebuild.h"
#include "list_fixture.h"
#include "platform/Platform.h"
#include "tool_fixture.h"

namespace zt::test {
namespace {

// A data folder registered as SALES; the window has chosen it.
class Job : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteApplications(registry_, {{"SALES", data_.path().c_str()}});
  }
  void Database(const std::string& name, const std::vector<FieldDef>& fields) {
    WriteDatabase(data_.path(), name, fields);
  }
  void ChooseApplication(TestForm& form) {
    form.pApplication->setCurrentIndex(0);
    ASSERT_TRUE(form.pDatabases->isEnabled());
  }
  // Starts a job on the first key of the first database.
  void StartFirstKey(TestForm& form) {
    ChooseApplication(form);
    form.pDatabases->setCurrentIndex(0);
    form.pKeys->setCurrentIndex(0);
    form.pTovrin->click();
  }
  // The box the job shows when key field of database fails: what the engine
  // says about that key.
  QString FailureText(const std::string& database, int32_t field,
                      const char* key) {
    TztDatabase probe;
    std::string path = data_.File(database);
    EXPECT_EQ(probe.OpenCatalogue(path), DB_OK);
    int32_t r = RebuildKey(&probe, path, field, 0, 0);
    EXPECT_NE(r, DB_OK) << "the fixture needs a key that fails";
    return QString::asprintf("Can not tovrin database %s field %d (%s)\n%d %s",
                             database.c_str(), field, key, r,
                             StatusMessage(r).c_str());
  }
  // The window once a job has ended by itself.
  static void ExpectEnded(TestForm& form) {
    EXPECT_FALSE(form.Running());
    EXPECT_EQ(form.pStatus->text(), "Tovrin complete");
    EXPECT_EQ(form.pCancel->text(), "&Close");
    EXPECT_TRUE(form.pTovrin->isEnabled());
    EXPECT_TRUE(form.pDatabases->isEnabled());
    EXPECT_TRUE(form.pKeys->isEnabled());
    EXPECT_FALSE(form.pApplication->isEnabled());
    EXPECT_FALSE(form.pTimerClock->isActive());
  }

  TempDir data_;
  RegistryFolder registry_;
};

// A base name longer than 8 characters cannot be opened, so each of its
// keys fails, whatever the rebuild.
const char kFailing[] = "ACCOUNTING";

TEST_F(Job, AFailingKeyShowsOneBoxAndStopsTheJob) {
  Database(kFailing, {{KIND_TREE, TYPE_LONG, 1, "ID"}, {KIND_HASH, TYPE_LONG, 1, "NO"}});
  Database("BRAVO", {{KIND_TREE, TYPE_LONG, 1, "ID"}});
  QString expected = FailureText(kFailing, 0, "ID");
  TestForm form;
  ChooseApplication(form);
  form.pAllDatabases->click();
  form.pAllKeys->click();
  form.pTovrin->click();
  ASSERT_TRUE(form.Running());
  ASSERT_TRUE(form.WaitForIdle());
  ASSERT_EQ(form.boxes.size(), 1u);
  EXPECT_EQ(form.boxes[0].text, expected);
  EXPECT_EQ(form.boxes[0].caption, "Database Error");
  EXPECT_EQ(form.boxes[0].icon, QMessageBox::Critical);
  ExpectEnded(form);
  // The next database was not touched.
  EXPECT_FALSE(Exists(data_.File("BRAVO.ztr")));
}

TEST_F(Job, AnUnfinishedRebuildLeftByAKilledProcessIsUndoneAndShown) {
  Database("ALPHA", {{KIND_TREE, TYPE_LONG, 1, "ID"}});
  const std::string path = data_.File("ALPHA");
  const std::string key = data_.File("ALPHA.t01");
  {
    TztDatabase db;
    ASSERT_EQ(db.OpenCatalogue(path), DB_OK);
    ASSERT_EQ(db.Open(path), DB_OK);
  }
  {
    // A rebuild that wrote its journal and a partial key file, then died.
    RebuildGuard guard;
    ASSERT_EQ(guard.Lock(path, path + ".ztr"), DB_OK);
    ASSERT_EQ(guard.BeginKey(key, ""), DB_OK);
    std::FILE* partial = std::fopen(key.c_str(), "wb");
    ASSERT_NE(partial, nullptr);
    std::fputs("partial", partial);
    std::fclose(partial);
  }
  TestForm form;
  StartFirstKey(form);
  ASSERT_TRUE(form.WaitForIdle());
  ASSERT_EQ(form.boxes.size(), 1u);
  EXPECT_EQ(form.boxes[0].text,
            "An unfinished rebuild of ALPHA.t01 was undone: its partial key file was removed");
  EXPECT_EQ(form.boxes[0].caption, "Tovrin Error");
  EXPECT_EQ(form.boxes[0].icon, QMessageBox::Information);
  ExpectEnded(form);
  EXPECT_FALSE(Exists(path + ".rbj"));
  TztDatabase db;
  ASSERT_EQ(db.OpenCatalogue(path), DB_OK);
  ASSERT_EQ(db.Open(path), DB_OK);
  EXPECT_TRUE(db.RecoveryNote.empty());
}

// The catalogue was readable when the key was chosen and is not when the
// job starts: the chosen key fails like any other.
TEST_F(Job, AnUnreadableCatalogueFailsTheChosenKey) {
  Database("ALPHA", {{KIND_TREE, TYPE_LONG, 1, "ID"}});
  Database("BRAVO", {{KIND_TREE, TYPE_LONG, 1, "ID"}});
  TestForm form;
  ChooseApplication(form);
  form.pDatabases->setCurrentIndex(0);
  form.pKeys->setCurrentIndex(0);
  form.pAllDatabases->click();
  WriteAll(data_.File("ALPHA.zt"), {1, 2, 3});
  form.pTovrin->click();
  ASSERT_TRUE(form.WaitForIdle());
  ASSERT_FALSE(form.boxes.empty());
  const Box& last = form.boxes.back();
  EXPECT_EQ(last.caption, "Database Error");
  EXPECT_EQ(last.icon, QMessageBox::Critical);
  EXPECT_TRUE(last.text.startsWith("Can not tovrin database ALPHA field 0 ()\n-28 "))
      << last.text.toStdString();
  ExpectEnded(form);
  // The job stopped there.
  EXPECT_FALSE(Exists(data_.File("BRAVO.ztr")));
}

TEST_F(Job, EveryDatabaseTakesTheKeyAtTheChosenPosition) {
  // ALPHA has no second key; BRAVOBRAVO lists ALPHA (field 1) before BETA
  // (field 0).
  Database("ALPHA", {{KIND_TREE, TYPE_LONG, 1, "KEY"}});
  Database("BRAVOBRAVO", {{KIND_TREE, TYPE_LONG, 1, "BETA"}, {KIND_HASH, TYPE_LONG, 1, "ALPHA"}});
  QString expected = FailureText("BRAVOBRAVO", 0, "BETA");
  TestForm form;
  ChooseApplication(form);
  form.pDatabases->setCurrentIndex(1);
  form.pKeys->setCurrentIndex(1);
  form.pAllDatabases->click();
  form.pTovrin->click();
  ASSERT_TRUE(form.WaitForIdle());
  ASSERT_EQ(form.boxes.size(), 1u);
  EXPECT_EQ(form.boxes[0].text, expected);
  ExpectEnded(form);
}

TEST_F(Job, AnEmptyRangeEndsAtOnce) {
  Database("ALPHA", {{KIND_TREE, TYPE_LONG, 1, "KEY"}});
  TempDir empty;
  WriteApplications(registry_, {{"SALES", data_.path().c_str()},
                                {"EMPTY", empty.path().c_str()}});
  TestForm form;
  ChooseApplication(form);
  form.pAllDatabases->click();
  form.pAllKeys->click();
  // A folder without databases leaves the button as it was: all databases
  // of none.
  form.pApplication->setCurrentIndex(1);
  ASSERT_EQ(form.pDatabases->count(), 0);
  ASSERT_TRUE(form.pTovrin->isEnabled());
  form.pTovrin->click();
  ASSERT_TRUE(form.WaitForIdle());
  EXPECT_TRUE(form.boxes.empty());
  ExpectEnded(form);
}

TEST_F(Job, TheWindowStaysWhileAJobRunsAndKeysDoNotRestartIt) {
  Database(kFailing, {{KIND_TREE, TYPE_LONG, 1, "ID"}, {KIND_HASH, TYPE_LONG, 1, "NO"}});
  TestForm form;
  form.show();
  ChooseApplication(form);
  form.pDatabases->setCurrentIndex(0);
  form.pKeys->setCurrentIndex(0);
  form.pTovrin->click();
  // The job has not been served yet: it waits for this thread.
  EXPECT_EQ(form.pCancel->text(), "&Cancel");
  EXPECT_TRUE(form.pTimerClock->isActive());
  EXPECT_FALSE(form.close());
  EXPECT_TRUE(form.isVisible());
  form.pKeys->setCurrentIndex(1);
  EXPECT_FALSE(form.pTovrin->isEnabled());
  form.pTovrin->click();  // does nothing while the job runs
  ASSERT_TRUE(form.WaitForIdle());
  EXPECT_EQ(form.boxes.size(), 1u);
  ExpectEnded(form);
  EXPECT_TRUE(form.close());
}

TEST_F(Job, CancelWhileTheJobWaitsForTheWindowRestoresTheControls) {
  Database(kFailing, {{KIND_TREE, TYPE_LONG, 1, "ID"}});
  for (bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Esc" : "click");
    TestForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    ChooseApplication(form);
    form.pAllDatabases->click();
    form.pAllKeys->click();
    form.pStatus->setText("before");
    form.pTovrin->click();
    // The job's first call onto this thread is still waiting: the cancel
    // must serve it while it waits for the job to end.
    if (escape) {
      QTest::keyClick(&form, Qt::Key_Escape);
    } else {
      form.pCancel->click();
    }
    EXPECT_FALSE(form.Running());
    EXPECT_EQ(form.pCancel->text(), "&Close");
    EXPECT_TRUE(form.pTovrin->isEnabled());
    EXPECT_TRUE(form.pDatabases->isEnabled());
    EXPECT_TRUE(form.pKeys->isEnabled());
    EXPECT_FALSE(form.pTimerClock->isActive());
    // Asked to stop before its first database, the job touched nothing.
    EXPECT_EQ(form.pStatus->text(), "before");
    EXPECT_TRUE(form.boxes.empty());
    // The window is ready for the next job, which runs to its end.
    form.pTovrin->click();
    ASSERT_TRUE(form.WaitForIdle());
    EXPECT_EQ(form.boxes.size(), 1u);
    ExpectEnded(form);
  }
}

// ORDERS: ID (tree), NOTE, NAME (hash), status; records with ID i and NAME
// "N" + i.
struct Orders {
  int32_t id = 0;
  char note[20] = {};
  char name[20] = {};
  uint8_t status = 0;

  void Declare(TztDatabase& db) {
    ASSERT_EQ(db.AddField(KIND_TREE | KEY_UNIQUE, &id, TYPE_LONG, 1, "ID", ""), DB_OK);
    ASSERT_EQ(db.AddField(KIND_NONE, note, TYPE_STRING, 20, "NOTE", ""), DB_OK);
    ASSERT_EQ(db.AddField(KIND_HASH, name, TYPE_STRING, 20, "NAME", ""), DB_OK);
    ASSERT_EQ(db.AddField(KIND_NONE, &status, TYPE_REC_INFO, 1, "", ""), DB_OK);
  }
  void Set(int32_t i) {
    id = i;
    std::snprintf(name, sizeof name, "N%d", static_cast<int>(i));
  }
};

TEST_F(Job, AllKeysOfAllDatabasesEndInTovrinComplete) {
  const std::string orders = data_.File("ORDERS");
  {
    Orders v;
    TztDatabase db;
    v.Declare(db);
    ASSERT_EQ(db.Create(orders), DB_OK);
    for (int32_t i = 1; i <= 300; ++i) {
      v.Set(i);
      ASSERT_EQ(db.AddRecord(), DB_OK) << i;
    }
    ASSERT_EQ(db.Close(), DB_OK);
  }
  // Lose both indexes: the job must build them again from the records.
  std::remove((orders + ".t01").c_str());
  std::remove((orders + ".h01").c_str());
  Database("STOCK", {{KIND_TREE, TYPE_STRING, 10, ""}});

  TestForm form;
  ChooseApplication(form);
  QStringList shown;
  QObject::connect(form.pStatus, &QLineEdit::textChanged,
                   [&](const QString& text) { shown << text; });
  form.pAllDatabases->click();
  form.pAllKeys->click();
  form.pTovrin->click();
  ASSERT_TRUE(form.WaitForIdle());
  EXPECT_TRUE(form.boxes.empty());
  ExpectEnded(form);
  for (const char* stage : {"Creating Tree", "Building hash table", "Rebuilding Delete List"}) {
    EXPECT_TRUE(shown.contains(stage)) << stage;
  }
  EXPECT_TRUE(Exists(data_.File("STOCK.t01")));

  Orders v;
  TztDatabase db;
  v.Declare(db);
  ASSERT_EQ(db.Open(orders), DB_OK);
  v.Set(150);
  ASSERT_EQ(db.GetRecord(0, KEY_EQUAL, 0), DB_OK);
  EXPECT_STREQ(v.name, "N150");
  v.Set(77);
  v.id = 0;
  ASSERT_EQ(db.GetRecord(2, KEY_EQUAL, 0), DB_OK);
  EXPECT_EQ(v.id, 77);
}

// Holds the worker in the middle of a key rebuild: creating the key file
// waits until the job has been asked to stop.
class HoldingEnv : public platform::EnvWrapper {
 public:
  explicit HoldingEnv(std::string keyFile)
      : EnvWrapper(platform::Env::Default()), key_file_(std::move(keyFile)) {
    platform::SetCurrentEnv(this);
  }
  ~HoldingEnv() override { platform::SetCurrentEnv(nullptr); }

  platform::Error OpenFile(const std::string& name, uint32_t access,
                           uint32_t share, platform::Disposition disposition,
                           std::unique_ptr<platform::File>* file) override {
    TTovrinThread* job = TTovrinThread::Current();
    if (disposition == platform::Disposition::kCreateAlways && name == key_file_ &&
        job != nullptr) {
      held = true;
      while (!job->Terminated()) target()->SleepMs(1);
    }
    return target()->OpenFile(name, access, share, disposition, file);
  }

  std::atomic<bool> held{false};

 private:
  std::string key_file_;
};

TEST_F(Job, CancelDuringARebuildAbortsItAndRestoresTheControls) {
  Database("ORDERS", {{KIND_TREE, TYPE_LONG, 1, "ID"}, {KIND_HASH, TYPE_LONG, 1, "NO"}});
  Database("STOCK", {{KIND_TREE, TYPE_LONG, 1, "ID"}});
  HoldingEnv env(data_.File("ORDERS.t01"));
  TestForm form;
  ChooseApplication(form);
  form.pAllDatabases->click();
  form.pAllKeys->click();
  form.pTovrin->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return env.held.load(); }, 20000));
  form.pCancel->click();
  EXPECT_FALSE(form.Running());
  EXPECT_EQ(form.pStatus->text(), "Tovrin aborted");
  EXPECT_TRUE(form.boxes.empty());
  EXPECT_EQ(form.pCancel->text(), "&Close");
  EXPECT_TRUE(form.pTovrin->isEnabled());
  EXPECT_TRUE(form.pDatabases->isEnabled());
  EXPECT_TRUE(form.pKeys->isEnabled());
  EXPECT_FALSE(form.pTimerClock->isActive());
  // The next database was not started.
  EXPECT_FALSE(Exists(data_.File("STOCK.ztr")));
}

// A list key is rebuilt with the other keys: its stages show, and the lists
// come back from the links the entries carry.
TEST_F(Job, AListKeyIsRebuiltWithTheOtherKeys) {
  ListFixture f;  // PARENT with a list key over CHILD, which has a tree key
  for (int32_t id : {1, 2}) f.AddParent(id);
  for (int32_t i = 1; i <= 6; ++i) ASSERT_EQ(f.AddEntry(1 + i % 2, i, i), DB_OK);
  const std::vector<uint32_t> first = f.Chain(1);
  const std::vector<uint32_t> second = f.Chain(2);
  f.CloseAll();
  std::vector<uint8_t> parent = ReadAll(f.parentPath() + ".ztr");
  const int32_t anchorAt = f.parent().Fields[kParentList]->RecordOffset;
  for (int32_t p : {1, 2}) {
    std::fill_n(&parent[p * f.parent().RecordSize + anchorAt], LIST_SIZE, 0);
  }
  WriteAll(f.parentPath() + ".ztr", parent);
  WriteApplications(registry_, {{"SALES", f.dir().path().c_str()}});

  TestForm form;
  ChooseApplication(form);
  QStringList shown;
  QObject::connect(form.pStatus, &QLineEdit::textChanged,
                   [&](const QString& text) { shown << text; });
  form.pAllDatabases->click();
  form.pAllKeys->click();
  form.pTovrin->click();
  ASSERT_TRUE(form.WaitForIdle());
  EXPECT_TRUE(form.boxes.empty());
  ExpectEnded(form);
  for (const char* stage : {"Clearing parent list pointers", "Adding List Records"}) {
    EXPECT_TRUE(shown.contains(stage)) << stage;
  }
  f.Reopen(LIST_ADD_AT_END);
  EXPECT_EQ(f.Chain(1), first);
  EXPECT_EQ(f.Chain(2), second);
}

// The memory setting in the registry: read when a job starts, and given to
// every key's rebuild. A budget of 1M is smaller than a rebuild's buffers,
// so the tree key is sorted in runs in the temporary folder; without the
// setting the small key is sorted in memory.
// Counts the run files a rebuild past its memory budget opens, waiting
// delayMs at each (so that the window has time to show what the sort posts
// meanwhile).
class CountingRuns : public platform::EnvWrapper {
 public:
  explicit CountingRuns(uint32_t delayMs = 0)
      : EnvWrapper(platform::Env::Default()), delay_ms_(delayMs) {
    platform::SetCurrentEnv(this);
  }
  ~CountingRuns() override { platform::SetCurrentEnv(nullptr); }
  platform::Error OpenFile(const std::string& name, uint32_t access, uint32_t share,
                           platform::Disposition disposition,
                           std::unique_ptr<platform::File>* file) override {
    if (name.find(REBUILD_RUN_PREFIX) != std::string::npos) {
      ++runs;
      if (delay_ms_ > 0) SleepMs(delay_ms_);
    }
    return EnvWrapper::OpenFile(name, access, share, disposition, file);
  }
  std::atomic<uint32_t> runs{0};

 private:
  uint32_t delay_ms_;
};

TEST_F(Job, TheMemorySettingReachesEveryRebuild) {
  const auto setting = [&](const char* value) {
    registry_.WriteUser(std::string("Windows Registry Editor Version 5.00\n\n"
                                    "[HKEY_CURRENT_USER\\Software\\Morlake\\Tovrin]\n"
                                    "\"Memory\"=\"") + value + "\"\n");
  };
  EXPECT_EQ(ReadTovrinSettings().memoryBudget, REBUILD_MEMORY_DEFAULT);
  for (const auto& [text, bytes] : std::vector<std::pair<const char*, uint64_t>>{
           {"64M", uint64_t{64} << 20}, {"2g", uint64_t{2} << 30},
           {"512K", REBUILD_MEMORY_DEFAULT}, {"lots", REBUILD_MEMORY_DEFAULT}}) {
    setting(text);
    EXPECT_EQ(ReadTovrinSettings().memoryBudget, bytes) << text;
  }

  Database("ALPHA", {{KIND_TREE, TYPE_LONG, 1, "ID"}});
  // Slot 0 and three records of ID and status.
  WriteAll(data_.File("ALPHA.ztr"), {0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0});
  for (const char* value : {"256M", "1M"}) {
    SCOPED_TRACE(value);
    setting(value);
    CountingRuns counting;
    TestForm form;
    StartFirstKey(form);
    ASSERT_TRUE(form.WaitForIdle());
    ExpectEnded(form);
    EXPECT_TRUE(form.boxes.empty());
    if (std::string(value) == "1M") {
      EXPECT_GT(counting.runs.load(), 0u);
    } else {
      EXPECT_EQ(counting.runs.load(), 0u);
    }
  }
}

// On a large key the bar moves while "Ordering Nodes" works, instead of
// standing still until the stage ends.
TEST_F(Job, TheBarMovesDuringOrderingNodes) {
  registry_.WriteUser(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_CURRENT_USER\\Software\\Morlake\\Tovrin]\n\"Memory\"=\"1M\"\n");
  Database("BIG", {{KIND_TREE, TYPE_LONG, 1, "ID"}});
  // Slot 0 and 300,000 records of ID and status, the ids scattered.
  constexpr uint32_t kRecords = 300000;
  constexpr uint32_t kSlot = 5;
  std::vector<uint8_t> records(size_t{kSlot} * (kRecords + 1));
  for (uint32_t i = 1; i <= kRecords; ++i) {
    Store32(records.data() + size_t{kSlot} * i, (i * 7919u) % kRecords + 1);
  }
  WriteAll(data_.File("BIG.ztr"), records);

  CountingRuns slow(10);
  TestForm form;
  QString stage;
  std::vector<int> shown;
  QObject::connect(form.pStatus, &QLineEdit::textChanged,
                   [&](const QString& text) { stage = text; });
  QObject::connect(form.pProgressBar, &QProgressBar::valueChanged, [&](int value) {
    if (stage == "Ordering Nodes") shown.push_back(value);
  });
  StartFirstKey(form);
  ASSERT_TRUE(form.WaitForIdle());
  ExpectEnded(form);
  EXPECT_TRUE(form.boxes.empty());
  std::sort(shown.begin(), shown.end());
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  EXPECT_GE(shown.size(), 3u);
}

}  // namespace
}  // namespace zt::test
