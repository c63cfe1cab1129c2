// The list rebuild through RebuildKey: lists rebuilt from the links their
// entries carry, orphans, serials and parked entries, the free list, the
// parent cut to whole records, progress, and aborts and failures that must
// leave both files exactly as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/Database.h"
#include "core/Dbmain.h"
#include "core/Dbpath.h"
#include "base/Dbstatus.h"
#include "database/Dbjournal.h"
#include "core/Dbtypes.h"
#include "rebuild/Rebuild.h"
#include "keys/Dblist.h"
#include "list_fixture.h"
#include "FaultEnv.h"
#include "platform/Platform.h"
#include "test_util.h"

namespace zt {
namespace {

namespace fs = std::filesystem;
using test::kChildValue;
using test::kParentList;
using test::ListFixture;
using test::ReadAll;
using test::TempDir;
using test::WriteAll;
using E = std::vector<uint32_t>;

// The temporary folder moved into a test's own folder, so that the parking
// table's files can be looked for.
class TempFolderEnv : public platform::EnvWrapper {
 public:
  explicit TempFolderEnv(std::string folder)
      : EnvWrapper(platform::Env::Default()), folder_(std::move(folder) + "/") {}
  std::string TempFolder() override { return folder_; }

 private:
  std::string folder_;
};

class UseEnv {
 public:
  explicit UseEnv(platform::Env* env) { platform::SetCurrentEnv(env); }
  ~UseEnv() { platform::SetCurrentEnv(nullptr); }
};

struct Files {
  std::vector<uint8_t> parent;
  std::vector<uint8_t> child;
  bool operator==(const Files& o) const { return parent == o.parent && child == o.child; }
};

struct Progress {
  std::vector<std::string> errors;
  std::vector<std::string> stages;
  std::vector<uint32_t> ranges;
  std::vector<uint32_t> positions;
};

// Another process's writers' lock, as a running rebuild holds it: the
// database's path, its record file.
ZT_CHILD_BODY(HoldRebuildLock) {
  static RebuildGuard guard;  // held until the process ends
  return guard.Lock(ResolvePath(args.at(0)), args.at(1)) == DB_OK ? 0 : 1;
}

class ListRebuild : public ::testing::Test {
 protected:
  ListRebuild() : env_(temp_.path()), use_(&env_) {}

  Files Snapshot() {
    return {ReadAll(f_->parentPath() + ".ztr"), ReadAll(f_->childPath() + ".ztl")};
  }
  void Put(const Files& files) {
    WriteAll(f_->parentPath() + ".ztr", files.parent);
    WriteAll(f_->childPath() + ".ztl", files.child);
  }

  // Rebuilds the list key with the databases closed, then opens them again.
  int32_t Rebuild(uint32_t options, int32_t orderField = 0) {
    f_->CloseAll();
    TztDatabase db;
    EXPECT_EQ(db.OpenCatalogue(f_->parentPath()), DB_OK);
    db.OnRebuildStage = [&](std::string s) {
      progress_.stages.push_back(s);
      if (onStage_) onStage_(&db, s);
    };
    db.OnRebuildRange = [&](uint32_t r) { progress_.ranges.push_back(r); };
    db.OnRebuildError = [&](std::string e) { progress_.errors.push_back(e); };
    db.OnRebuildPosition = [&](uint32_t p) {
      progress_.positions.push_back(p);
      if (onPosition_) onPosition_(&db, p);
    };
    const int32_t result = RebuildKey(&db, f_->parentPath(), kParentList,
                                      static_cast<int32_t>(options), orderField, rebuild_);
    EXPECT_FALSE(db.IsOpen);
    f_->Reopen(options, orderField);
    return result;
  }

  // Overwrites words of entry e's link.
  void SetLink(uint32_t e, uint32_t parent, uint32_t serial) {
    ListLink link;
    ASSERT_EQ(ReadEntryLink(&f_->child(), e, &link), DB_OK);
    link.parentRecord = parent;
    link.parentSerial = serial;
    ASSERT_EQ(WriteEntryLink(&f_->child(), e, link), DB_OK);
  }
  ListLink LinkOf(uint32_t e) {
    ListLink link;
    EXPECT_EQ(ReadEntryLink(&f_->child(), e, &link), DB_OK);
    return link;
  }
  // The deleted flag of a record of either database, set in its file.
  void MarkDeleted(TztDatabase& db, const std::string& file, uint32_t record) {
    std::vector<uint8_t> bytes = ReadAll(file);
    bytes[record * db.RecordSize + db.Fields[db.FieldCount - 1]->RecordOffset] |= RECORD_DELETED;
    WriteAll(file, bytes);
  }
  bool ChildDeleted(uint32_t e) {
    std::vector<uint8_t> bytes = ReadAll(f_->childPath() + ".ztl");
    return bytes[(e + 1) * f_->child().RecordSize - 1] & RECORD_DELETED;
  }
  ListHeader Header() {
    ListHeader h;
    EXPECT_EQ(ReadListHeader(&f_->child(), &h), DB_OK);
    return h;
  }
  bool TempFolderEmpty() { return fs::is_empty(temp_.path()); }
  bool NoWorkFile() { return !test::Exists(f_->parentPath() + LIST_BACKUP_EXTENSION); }

  // Three parents (serials 1..3) and these entries under them:
  //   1 A, 2 parked (serial 2 -> B), 3 parked (serial 3 -> C, deleted),
  //   4 parked (serial 77, no parent), 5 no parent and no serial,
  //   6 A with a stale serial, 7 deleted, 8 C (deleted but there).
  void MakeMixed() {
    f_ = std::make_unique<ListFixture>(LIST_ADD_AT_END);
    for (int32_t id : {1, 2, 3}) f_->AddParent(id);
    for (int32_t v = 1; v <= 8; ++v) ASSERT_EQ(f_->AddEntry(1, v), DB_OK);
    SetLink(2, 9, 2);
    SetLink(3, 0, 3);
    SetLink(4, 50, 77);
    SetLink(5, 0, LIST_NO_SERIAL);
    SetLink(6, 1, 42);
    SetLink(8, 3, 3);
    f_->CloseAll();
    MarkDeleted(f_->parent(), f_->parentPath() + ".ztr", 3);
    MarkDeleted(f_->child(), f_->childPath() + ".ztl", 7);
    f_->Reopen(LIST_ADD_AT_END);
  }

  TempDir temp_;
  TempFolderEnv env_;
  UseEnv use_;
  std::unique_ptr<ListFixture> f_;
  Progress progress_;
  std::function<void(TztDatabase*, const std::string&)> onStage_;
  std::function<void(TztDatabase*, uint32_t)> onPosition_;
  RebuildOptions rebuild_;  // the default method unless a test says otherwise
};

// Lists built entry by entry come back byte for byte from their links after
// every anchor and the neighbour words were spoilt.
TEST_F(ListRebuild, RebuildsTheListsTheEntriesWereLinkedInto) {
  struct Case {
    uint32_t options;
    int32_t order;
  } cases[] = {
      {LIST_ADD_AT_END, 0},
      {LIST_ADD_AT_FRONT, 0},
      {LIST_ADD_AT_END, kChildValue},
      {LIST_ADD_AT_FRONT, kChildValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.options << " " << c.order);
    f_ = std::make_unique<ListFixture>(c.options, c.order);
    for (int32_t id : {1, 2, 3}) f_->AddParent(id);
    const int32_t values[] = {5, 3, 9, 7, 7, 1, 4, 8, 2, 6, 5, 0};
    for (int32_t i = 0; i < 12; ++i) ASSERT_EQ(f_->AddEntry(1 + i % 3, values[i]), DB_OK);
    f_->CloseAll();
    const Files built = Snapshot();
    Files spoilt = built;
    const int32_t anchorAt = f_->parent().Fields[kParentList]->RecordOffset;
    for (int32_t p = 1; p <= 3; ++p) {
      std::fill_n(&spoilt.parent[p * f_->parent().RecordSize + anchorAt], LIST_SIZE, 0xA5);
    }
    for (int32_t e = 1; e <= 12; ++e) {
      std::fill_n(&spoilt.child[e * f_->child().RecordSize + LINK_NEXT_ENTRY_AT], 8, 0x5A);
    }
    Put(spoilt);
    f_->Reopen(c.options, c.order);
    progress_ = {};
    EXPECT_EQ(Rebuild(c.options, c.order), DB_OK);
    f_->CloseAll();
    EXPECT_TRUE(Snapshot() == built);
    EXPECT_TRUE(NoWorkFile());
    EXPECT_TRUE(TempFolderEmpty());
  }
}

TEST_F(ListRebuild, ReportsItsStagesOnOneScale) {
  MakeMixed();
  ASSERT_EQ(Rebuild(LIST_ADD_AT_END), DB_OK);
  EXPECT_EQ(progress_.stages, std::vector<std::string>({STAGE_CLEARING_LISTS,
                                                        STAGE_ADDING_LIST_RECORDS,
                                                        STAGE_ADDING_LIST_RECORDS}));
  EXPECT_EQ(progress_.ranges, std::vector<uint32_t>({1000}));
  // Four parent slots and nine child slots: each step a third of the scale.
  const std::vector<uint32_t> expected = {166, 250, 333,                      // records 1..3
                                          407, 444, 481, 518, 555, 592, 629, 666,  // entries 1..8
                                          750, 833, 917, 1000};
  EXPECT_EQ(progress_.positions, expected);
}

TEST_F(ListRebuild, EmptyChildZeroesEveryAnchor) {
  f_ = std::make_unique<ListFixture>(LIST_ADD_AT_END);
  for (int32_t id : {1, 2}) f_->AddParent(id);
  ASSERT_EQ(f_->AddEntry(1, 4), DB_OK);
  f_->CloseAll();
  Files files = Snapshot();
  files.child.resize(static_cast<size_t>(f_->child().RecordSize));  // slot 0 alone
  files.child[0] = 9;  // a stale free-list header
  Put(files);
  f_->Reopen(LIST_ADD_AT_END);
  ASSERT_EQ(Rebuild(LIST_ADD_AT_END), DB_OK);
  EXPECT_EQ(f_->Chain(1), E());
  EXPECT_EQ(f_->Chain(2), E());
  EXPECT_EQ(Header().freeFirst, 0u);
  EXPECT_EQ(progress_.positions.back(), 1000u);
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(ListRebuild, PlacesOrphansParkedEntriesAndDeletedOnes) {
  MakeMixed();
  ASSERT_EQ(Rebuild(LIST_ADD_AT_END), DB_OK);
  EXPECT_EQ(f_->Chain(1), E({1, 6}));
  EXPECT_EQ(LinkOf(6).parentSerial, 1u);  // took its parent's serial
  EXPECT_EQ(f_->Chain(2), E({2}));        // found by its serial
  EXPECT_EQ(f_->Chain(3), E({8}));        // a deleted parent still there
  // Entry 3's parent is deleted: freed in front of entry 7, freed first.
  const ListHeader h = Header();
  EXPECT_EQ(h.freeFirst, 3u);
  EXPECT_EQ(h.freeLast, 3u);
  EXPECT_EQ(h.freeCount, 2u);
  EXPECT_EQ(LinkOf(3).nextEntry, 7u);
  EXPECT_EQ(LinkOf(7).prevEntry, 3u);
  EXPECT_TRUE(ChildDeleted(3));
  // Entry 4 found no parent: deleted, not freed. Entry 5 carried nothing to
  // go by: left alone.
  EXPECT_TRUE(ChildDeleted(4));
  EXPECT_FALSE(ChildDeleted(5));
  EXPECT_EQ(LinkOf(5).parentSerial, LIST_NO_SERIAL);
  EXPECT_EQ(f_->child().LiveRecordCount(), 6);
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(ListRebuild, WithoutSerialsOrphansAreLeftAlone) {
  f_ = std::make_unique<ListFixture>(LIST_ADD_AT_END, 0, TYPE_REC_INFO);
  f_->AddParent(1);
  for (int32_t v = 1; v <= 3; ++v) ASSERT_EQ(f_->AddEntry(1, v), DB_OK);
  SetLink(2, 0, 0);
  SetLink(3, 9, 0);
  const ListLink before = LinkOf(3);
  ASSERT_EQ(Rebuild(LIST_ADD_AT_END), DB_OK);
  EXPECT_EQ(f_->Chain(1), E({1}));
  EXPECT_FALSE(ChildDeleted(2));
  EXPECT_FALSE(ChildDeleted(3));
  EXPECT_EQ(Header().freeCount, 0u);
  EXPECT_EQ(LinkOf(3).nextEntry, before.nextEntry);
}

TEST_F(ListRebuild, DeletedEntriesChainInDescendingOrder) {
  f_ = std::make_unique<ListFixture>(LIST_ADD_AT_END);
  f_->AddParent(1);
  for (int32_t v = 1; v <= 5; ++v) ASSERT_EQ(f_->AddEntry(1, v), DB_OK);
  f_->CloseAll();
  for (uint32_t e : {2u, 3u, 5u}) MarkDeleted(f_->child(), f_->childPath() + ".ztl", e);
  f_->Reopen(LIST_ADD_AT_END);
  ASSERT_EQ(Rebuild(LIST_ADD_AT_END), DB_OK);
  EXPECT_EQ(f_->Chain(1), E({1, 4}));
  const ListHeader h = Header();
  EXPECT_EQ(h.freeFirst, 5u);
  EXPECT_EQ(h.freeLast, 0u);
  EXPECT_EQ(h.freeCount, 3u);
  EXPECT_EQ(LinkOf(5).nextEntry, 3u);
  EXPECT_EQ(LinkOf(3).nextEntry, 2u);
  EXPECT_EQ(LinkOf(2).nextEntry, 0u);
  // The next entry with reuse takes the highest freed slot.
  f_->Bind(LIST_ADD_AT_END | LIST_REUSE_FREED);
  ASSERT_EQ(f_->AddEntry(1, 6), DB_OK);
  EXPECT_EQ(f_->child().CurrentRecord, 5);
}

TEST_F(ListRebuild, ParentCutToWholeRecords) {
  f_ = std::make_unique<ListFixture>(LIST_ADD_AT_END);
  f_->AddParent(1);
  ASSERT_EQ(f_->AddEntry(1, 1), DB_OK);
  f_->CloseAll();
  Files files = Snapshot();
  const size_t whole = files.parent.size();
  files.parent.insert(files.parent.end(), {1, 2, 3});
  Put(files);
  f_->Reopen(LIST_ADD_AT_END);
  ASSERT_EQ(Rebuild(LIST_ADD_AT_END), DB_OK);
  f_->CloseAll();
  EXPECT_EQ(ReadAll(f_->parentPath() + ".ztr").size(), whole);
}

TEST_F(ListRebuild, RefusesWithoutChangingAnything) {
  MakeMixed();
  f_->CloseAll();
  const Files before = Snapshot();
  f_->Reopen(LIST_ADD_AT_END);
  EXPECT_EQ(Rebuild(0), DB_NO_RESULT);
  EXPECT_EQ(Rebuild(LIST_ADD_AT_END | LIST_ADD_AT_FRONT), DB_NO_RESULT);
  f_->CloseAll();
  fs::remove(f_->childPath() + ".zt");  // the child's catalogue is gone
  TztDatabase db;
  ASSERT_EQ(db.OpenCatalogue(f_->parentPath()), DB_OK);
  std::string error;
  db.OnRebuildError = [&](std::string e) { error = e; };
  EXPECT_EQ(RebuildKey(&db, f_->parentPath(), kParentList, LIST_ADD_AT_END, 0),
            DB_FORMAT_MISMATCH);
  EXPECT_EQ(error, "The catalogue of list database " + f_->childPath() + " cannot be read");
  EXPECT_TRUE(Snapshot() == before);
  EXPECT_EQ(progress_.errors, std::vector<std::string>({
                                  "List options 0x0 add at neither end of the list",
                                  "List options 0x3 add at both ends of the list",
                              }));
}

// Every file of a folder, by name.
std::map<std::string, std::vector<uint8_t>> FolderFiles(const std::string& folder) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().string()] = ReadAll(entry.path().string());
  }
  return files;
}

// A parent and a child on catalogues that may not fit a list, made with
// AddField: PARENT: ID, KIDS (kind 3, listType x listCount), status of type
// 12, three records; CHILD: LINK (linkType x linkCount), VALUE, status of
// type 3, and three entries written as raw slots that name parent record 1,
// with VALUE 1, 2, 3, and no list built yet.
struct Shape {
  int32_t listType = TYPE_LIST;
  int32_t listCount = 1;
  int32_t linkType = TYPE_LINK;
  int32_t linkCount = 1;
};

void MakeShape(const TempDir& dir, const Shape& shape) {
  uint8_t values[4][64] = {};
  TztDatabase parent;
  ASSERT_EQ(parent.AddField(KIND_NONE, values[0], TYPE_LONG, 1, "ID", ""), DB_OK);
  ASSERT_EQ(parent.AddField(KIND_LIST, values[1], shape.listType, shape.listCount, "KIDS",
                            dir.File("CHILD")),
            DB_OK);
  ASSERT_EQ(parent.AddField(KIND_NONE, values[2], TYPE_REC_INFO_EX, 1, "", ""), DB_OK);
  ASSERT_EQ(parent.Create(dir.File("PARENT")), DB_OK);
  for (int32_t i = 0; i < 3; ++i) ASSERT_EQ(parent.AddRecord(), DB_OK);
  parent.Close();

  TztDatabase child;
  ASSERT_EQ(child.AddField(KIND_NONE, values[0], shape.linkType, shape.linkCount, "LINK", ""),
            DB_OK);
  ASSERT_EQ(child.AddField(KIND_NONE, values[1], TYPE_LONG, 1, "VALUE", ""), DB_OK);
  ASSERT_EQ(child.AddField(KIND_NONE, values[2], TYPE_REC_INFO, 1, "", ""), DB_OK);
  ASSERT_EQ(child.Create(dir.File("CHILD")), DB_OK);
  const std::string file = child.RecordFile->Name();
  const auto size = static_cast<size_t>(child.RecordSize);
  const auto valueAt = static_cast<size_t>(child.Fields[1]->RecordOffset);
  child.Close();
  std::vector<uint8_t> slots(4 * size, 0);
  for (uint8_t r = 1; r <= 3; ++r) {
    slots[r * size] = 1;  // ParentRecord
    slots[r * size + valueAt] = r;
  }
  WriteAll(file, slots);
}

// Catalogues that do not fit a list are refused with a code and a text
// that says what is wrong, before any file changes; a sound one, ordered by
// VALUE, then builds its list.
TEST_F(ListRebuild, CataloguesThatDoNotFitAreRefusedUntouched) {
  constexpr uint32_t kEnd = LIST_ADD_AT_END;
  const Shape sound;
  struct Case {
    const char* what;
    Shape shape;
    uint32_t options;
    int32_t orderField;
    int32_t code;
    const char* error;
  } cases[] = {
      {"order field past the child's", sound, kEnd, 3, DB_NOT_A_FIELD,
       "List order field 3 is not a field of CHILD (1 to 2, or 0 for none)"},
      {"negative order field", sound, kEnd, -1, DB_NOT_A_FIELD,
       "List order field -1 is not a field of CHILD (1 to 2, or 0 for none)"},
      {"huge order field", sound, kEnd, INT32_MAX, DB_NOT_A_FIELD,
       "List order field 2147483647 is not a field of CHILD (1 to 2, or 0 for none)"},
      {"list field of type 5", {TYPE_LONG, 1}, kEnd, 0, DB_FORMAT_MISMATCH,
       "List field 1 (KIDS) is of type 5, not a list"},
      {"list field of 2 bytes", {TYPE_SHORT_RAW, 1}, kEnd, 0, DB_FORMAT_MISMATCH,
       "List field 1 (KIDS) is of type 1, not a list"},
      {"list field of two anchors", {TYPE_LIST, 2}, kEnd, 0, DB_FORMAT_MISMATCH,
       "List field 1 (KIDS) holds 24 bytes, not the 12 of a list"},
      {"child without a link", {TYPE_LIST, 1, TYPE_LONG_RAW, 1}, kEnd, 0, DB_FORMAT_MISMATCH,
       "List database CHILD: its first field 0 (LINK) is of type 2, not a link"},
      {"child with two links", {TYPE_LIST, 1, TYPE_LINK, 2}, kEnd, 0, DB_FORMAT_MISMATCH,
       "List database CHILD: its first field 0 (LINK) holds 40 bytes, not the 20 of a link"},
      {"neither end", sound, 0, 1, DB_NO_RESULT,
       "List options 0x0 add at neither end of the list"},
      {"both ends", sound, kEnd | LIST_ADD_AT_FRONT, 1, DB_NO_RESULT,
       "List options 0x3 add at both ends of the list"},
      {"sound", sound, kEnd, 1, DB_OK, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MakeShape(dir, c.shape);
    const auto before = FolderFiles(dir.path());
    TztDatabase db;
    ASSERT_EQ(db.OpenCatalogue(dir.File("PARENT")), DB_OK);
    std::vector<std::string> errors;
    db.OnRebuildError = [&](std::string e) { errors.push_back(e); };
    EXPECT_EQ(RebuildKey(&db, dir.File("PARENT"), 1, static_cast<int32_t>(c.options),
                         c.orderField, rebuild_),
              c.code);
    EXPECT_TRUE(TempFolderEmpty());
    if (c.error == nullptr) {
      EXPECT_TRUE(errors.empty());
      // Ordered by VALUE, highest first.
      const std::vector<uint8_t> parent = ReadAll(dir.File("PARENT") + ".ztr");
      const ListAnchor anchor =
          DecodeAnchor(&parent[db.RecordSize + db.Fields[1]->RecordOffset]);
      EXPECT_EQ(anchor.firstEntry, 3u);
      EXPECT_EQ(anchor.lastEntry, 1u);
      EXPECT_EQ(anchor.entryCount, 3u);
      continue;
    }
    EXPECT_EQ(errors, std::vector<std::string>({c.error}));
    EXPECT_TRUE(FolderFiles(dir.path()) == before);
  }
}

// A list rebuild while another process holds the writers' lock of the
// parent or of the child (as a running rebuild does) is refused untouched;
// once the lock is gone it runs.
TEST_F(ListRebuild, SecondRebuildAtOnceIsRefused) {
  MakeMixed();
  f_->CloseAll();
  const Files before = Snapshot();
  const std::string held[][2] = {
      {f_->parentPath(), f_->parentPath() + ".ztr"},
      {f_->childPath(), f_->childPath() + ".ztl"},
  };
  f_->Reopen(LIST_ADD_AT_END);
  for (const auto& files : held) {
    SCOPED_TRACE(files[1]);
    progress_.errors.clear();
    test::ChildHolder other("HoldRebuildLock", {files[0], files[1]});
    ASSERT_EQ(other.status(), 0);
    EXPECT_EQ(Rebuild(LIST_ADD_AT_END), DB_CANT_OPEN);
    EXPECT_EQ(progress_.errors, std::vector<std::string>({ERROR_REBUILD_BUSY}));
    f_->CloseAll();
    EXPECT_TRUE(Snapshot() == before);
    EXPECT_TRUE(NoWorkFile());
    f_->Reopen(LIST_ADD_AT_END);
    other.Release();
  }
  ASSERT_EQ(Rebuild(LIST_ADD_AT_END), DB_OK);
  EXPECT_EQ(f_->Chain(1), E({1, 6}));
  EXPECT_EQ(f_->Chain(2), E({2}));
  EXPECT_EQ(f_->Chain(3), E({8}));
}

// A list key has one stage whatever the method: the tables of aborts and
// failures run under both, so that a method that reached the list stage
// differently would show.
class ListRebuildMethods : public ListRebuild,
                           public ::testing::WithParamInterface<RebuildMethod> {
 protected:
  ListRebuildMethods() { rebuild_.method = GetParam(); }
};

// An abort at any moment, also in the middle of a step, puts both files
// back as they were.
TEST_P(ListRebuildMethods, AbortPutsTheListsBack) {
  const uint32_t moments[] = {166, 250, 333, 444, 629, 666, 750, 917};
  for (uint32_t at : moments) {
    SCOPED_TRACE(at);
    MakeMixed();
    f_->CloseAll();
    const Files before = Snapshot();
    f_->Reopen(LIST_ADD_AT_END);
    onPosition_ = [at](TztDatabase* db, uint32_t p) {
      if (p == at) AbortRebuild(db);
    };
    EXPECT_EQ(Rebuild(LIST_ADD_AT_END), DB_ABORTED);
    f_->CloseAll();
    EXPECT_TRUE(Snapshot() == before);
    EXPECT_TRUE(NoWorkFile());
    EXPECT_TRUE(TempFolderEmpty());
  }
  // At the start of the second pass over the parked entries.
  MakeMixed();
  f_->CloseAll();
  const Files before = Snapshot();
  f_->Reopen(LIST_ADD_AT_END);
  int32_t addingStages = 0;
  onPosition_ = nullptr;
  onStage_ = [&](TztDatabase* db, const std::string& s) {
    if (s == STAGE_ADDING_LIST_RECORDS && ++addingStages == 2) AbortRebuild(db);
  };
  EXPECT_EQ(Rebuild(LIST_ADD_AT_END), DB_ABORTED);
  f_->CloseAll();
  EXPECT_TRUE(Snapshot() == before);
}

// Every file operation of the rebuild failed in turn, once: the rebuild
// either succeeds with the lists a clean run gives, or fails and leaves both
// files as they were.
TEST_P(ListRebuildMethods, FailuresLeaveTheFilesAsTheyWere) {
  MakeMixed();
  f_->CloseAll();
  const Files before = Snapshot();
  f_->Reopen(LIST_ADD_AT_END);
  ASSERT_EQ(Rebuild(LIST_ADD_AT_END), DB_OK);
  f_->CloseAll();
  const Files rebuilt = Snapshot();

  platform::FaultEnv faults(&env_);
  UseEnv use(&faults);
  int32_t restored = 0;  // failures after the lists were changed
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    Put(before);
    TztDatabase db;
    ASSERT_EQ(db.OpenCatalogue(f_->parentPath()), DB_OK);
    faults.FailAt(n, platform::FaultEnv::Mode::kOnce);
    const int32_t result =
        RebuildKey(&db, f_->parentPath(), kParentList, LIST_ADD_AT_END, 0, rebuild_);
    const bool hit = faults.Hit();
    faults.Disarm();
    if (result == DB_OK) {
      EXPECT_TRUE(Snapshot() == rebuilt);
    } else {
      restored += result == DB_ABORTED;
      EXPECT_TRUE(Snapshot() == before) << result;
    }
    fs::remove(f_->parentPath() + LIST_BACKUP_EXTENSION);
    for (const auto& entry : fs::directory_iterator(temp_.path())) fs::remove(entry.path());
    if (!hit) break;
    ASSERT_LT(n, 20000u);
  }
  // Fewer than one per operation: a fault met once by a lock or a transfer
  // is tried again, and only the others reach the lists.
  EXPECT_GT(restored, 5);
}

INSTANTIATE_TEST_SUITE_P(BothMethods, ListRebuildMethods,
                         ::testing::Values(RebuildMethod::kStepwise, RebuildMethod::kBulk),
                         [](const auto& info) {
                           return info.param == RebuildMethod::kBulk ? "Bulk" : "Stepwise";
                         });

}  // namespace
}  // namespace zt
