// A parent database with a list field and its child list database, on real
// files in a temporary folder, for the list-key and list-rebuild tests.
//
// PARENT: ID (long), KIDS (list field over CHILD), status (type 12, or 3).
// CHILD:  LINK (type 15), VALUE (long, the order field when one is used),
//         TAG (long, tree key), status (type 3).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/Database.h"
#include "core/Dbtypes.h"
#include "keys/Dblist.h"
#include "test_util.h"

namespace zt::test {

constexpr int32_t kParentList = 1;  // PARENT's list field
constexpr int32_t kChildValue = 1;  // CHILD's order field
constexpr int32_t kChildTag = 2;    // CHILD's tree key

struct ParentDb {
  explicit ParentDb(const std::string& childPath, int32_t statusType = TYPE_REC_INFO_EX) {
    EXPECT_EQ(db.AddField(KIND_NONE, &id, TYPE_LONG, 1, "ID", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_LIST, anchor, TYPE_LIST, 1, "KIDS", childPath), DB_OK);
    EXPECT_EQ(db.AddField(KIND_NONE, status, statusType, 1, "", ""), DB_OK);
  }
  int32_t id = 0;
  uint8_t anchor[LIST_SIZE] = {};
  uint8_t status[REC_INFO_EX_SIZE] = {};
  TztDatabase db;
};

struct ChildDb {
  // TAG is a tree key, or a hash key of one bucket, where every value meets.
  explicit ChildDb(uint32_t tagKind = KIND_TREE) {
    EXPECT_EQ(db.AddField(KIND_NONE, link, TYPE_LINK, 1, "LINK", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_NONE, &value, TYPE_LONG, 1, "VALUE", ""), DB_OK);
    EXPECT_EQ(db.AddField(tagKind, &tag, TYPE_LONG, 1, "TAG", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_NONE, &status, TYPE_REC_INFO, 1, "", ""), DB_OK);
    if (tagKind == KIND_HASH) {
      EXPECT_EQ(db.SetBucketCount(kChildTag, 1), DB_OK);
    }
  }
  uint8_t link[LINK_SIZE] = {};
  int32_t value = 0;
  int32_t tag = 0;
  uint8_t status = 0;
  TztDatabase db;
};

// Both databases created empty and bound with the given options.
class ListFixture {
 public:
  explicit ListFixture(uint32_t options = LIST_ADD_AT_END, int32_t orderField = 0,
                       int32_t parentStatus = TYPE_REC_INFO_EX, uint32_t tagKind = KIND_TREE)
      : childPath_(dir_.File("CHILD")), parentPath_(dir_.File("PARENT")),
        parent_(childPath_, parentStatus), child_(tagKind) {
    // The catalogue keeps the binding, for the rebuild tools that read it.
    EXPECT_EQ(parent_.db.SetListInfo(kParentList, static_cast<int32_t>(options), orderField),
              DB_OK);
    EXPECT_EQ(parent_.db.Create(parentPath_), DB_OK);
    EXPECT_EQ(child_.db.Create(childPath_), DB_OK);
    Bind(options, orderField);
  }

  void Bind(uint32_t options, int32_t orderField = 0) {
    ASSERT_EQ(child().BindList(&parent(), static_cast<int32_t>(options), orderField, kParentList),
              DB_OK);
  }

  // Closes both databases (the parent's close closes its child), and opens
  // and binds them again.
  void CloseAll() {
    parent().Close();
    child().Close();
  }
  void Reopen(uint32_t options, int32_t orderField = 0) {
    EXPECT_EQ(parent().Open(parentPath_), DB_OK);
    EXPECT_EQ(child().Open(childPath_), DB_OK);
    Bind(options, orderField);
  }

  TztDatabase& parent() { return parent_.db; }
  TztDatabase& child() { return child_.db; }
  ParentDb& p() { return parent_; }
  ChildDb& c() { return child_; }
  const std::string& parentPath() const { return parentPath_; }
  const std::string& childPath() const { return childPath_; }
  const TempDir& dir() const { return dir_; }

  // A new parent record; returns its number.
  int32_t AddParent(int32_t id) {
    parent().ClearRecord();
    parent_.id = id;
    EXPECT_EQ(parent().AddRecord(), DB_OK);
    return parent().CurrentRecord;
  }

  // Makes parent record p current (read from the file).
  int32_t SelectParent(int32_t p) {
    parent().SetCurrentRecord(p);
    return parent().GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0);
  }

  // A new entry under parent record p; returns AddRecord's status.
  int32_t AddEntry(int32_t p, int32_t value, int32_t tag = 0) {
    if (p != 0) {
      EXPECT_EQ(SelectParent(p), DB_OK);
    }
    child().ClearRecord();
    child_.value = value;
    child_.tag = tag;
    return child().AddRecord();
  }

  // The list of parent record p as stored: the entry numbers from the
  // anchor in the parent's file, walked forward, checked backward and
  // against the count.
  std::vector<uint32_t> Chain(int32_t p) {
    std::vector<uint8_t> file = ReadAll(parentPath_ + ".ztr");
    const TztDatabaseField* list = parent().Fields[kParentList].get();
    const size_t at = static_cast<size_t>(p) * parent().RecordSize + list->RecordOffset;
    const ListAnchor anchor = DecodeAnchor(&file[at]);
    std::vector<uint32_t> chain;
    uint32_t prev = 0;
    for (uint32_t e = anchor.firstEntry; e != 0 && chain.size() < 1000;) {
      ListLink link;
      EXPECT_EQ(ReadEntryLink(&child(), e, &link), DB_OK);
      EXPECT_EQ(link.prevEntry, prev) << "entry " << e;
      EXPECT_EQ(link.parentRecord, static_cast<uint32_t>(p)) << "entry " << e;
      chain.push_back(e);
      prev = e;
      e = link.nextEntry;
    }
    EXPECT_EQ(anchor.lastEntry, prev);
    EXPECT_EQ(anchor.entryCount, chain.size());
    return chain;
  }

  // The VALUE of each entry of the chain.
  std::vector<int32_t> Values(int32_t p) {
    std::vector<int32_t> values;
    for (uint32_t e : Chain(p)) values.push_back(ValueOf(e));
    return values;
  }

  int32_t ValueOf(uint32_t entry) {
    std::vector<uint8_t> file = ReadAll(childPath_ + ".ztl");
    const size_t at = entry * static_cast<size_t>(child().RecordSize) +
                      child().Fields[kChildValue]->RecordOffset;
    return static_cast<int32_t>(file[at] | file[at + 1] << 8 | file[at + 2] << 16 |
                                static_cast<uint32_t>(file[at + 3]) << 24);
  }

 private:
  TempDir dir_;
  std::string childPath_;
  std::string parentPath_;
  ParentDb parent_;
  ChildDb child_;
};

}  // namespace zt::test
