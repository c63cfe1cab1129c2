// The index check: clean databases of every key kind pass (as the engine
// and both rebuild methods write them); each kind of damage made on purpose
// in a key file, the delete list, a list's links or the format file is named
// with its file and record; and no damage of any word of a key file makes
// the check crash or hang.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/Endian.h"
#include "core/Database.h"
#include "core/Dbmain.h"
#include "core/Dbtypes.h"
#include "core/Formatfile.h"
#include "keys/Dblist.h"
#include "keys/Hashformat.h"
#include "keys/Treeformat.h"
#include "list_fixture.h"
#include "rebuild/Rebuild.h"
#include "rebuild/Verify.h"
#include "test_util.h"

namespace zt {
namespace {

using test::ReadAll;
using test::WriteAll;

constexpr int32_t kId = 0;    // tree key, unique
constexpr int32_t kCode = 1;  // tree key of texts, skips empty values
constexpr int32_t kHash = 2;  // hash key
constexpr uint32_t kBuckets = 7;
constexpr int32_t kIdSize = 4;
constexpr int32_t kCodeSize = 8;
constexpr int32_t kRecords = 8;
constexpr uint32_t kDeleted = 3;  // deleted through the engine

// DB: ID (long, unique tree key), CODE (text, tree key skipping empty
// values), H (long, hash key of 7 buckets), NAME, status. Records 1..8: ID
// 10 x i, CODE "c0"/"c1" by parity but empty for record 4, H = i; record 3
// deleted.
class Verify : public ::testing::Test {
 protected:
  void SetUp() override { Make(KEY_UNIQUE, 0); }

  // The values the catalogue's fields are bound to.
  struct Values {
    int32_t id = 0, h = 0;
    char code[kCodeSize] = {}, name[8] = {};
    uint8_t status = 0;
  };

  // Creates the database at path with the options of ID and H.
  static void Create(const std::string& path, Values* v, TztDatabase* db, uint32_t idOptions,
                     uint32_t hashOptions) {
    ASSERT_EQ(db->AddField(KIND_TREE | idOptions, &v->id, TYPE_LONG, 1, "ID", ""), DB_OK);
    ASSERT_EQ(db->AddField(KIND_TREE | KEY_SKIP_NULL, v->code, TYPE_STRING, kCodeSize, "CODE", ""),
              DB_OK);
    ASSERT_EQ(db->AddField(KIND_HASH | hashOptions, &v->h, TYPE_LONG, 1, "H", ""), DB_OK);
    ASSERT_EQ(db->AddField(KIND_NONE, v->name, TYPE_STRING, 8, "NAME", ""), DB_OK);
    ASSERT_EQ(db->AddField(KIND_NONE, &v->status, TYPE_REC_INFO, 1, "", ""), DB_OK);
    ASSERT_EQ(db->SetBucketCount(kHash, kBuckets), DB_OK);
    ASSERT_EQ(db->Create(path), DB_OK);
  }

  void Make(uint32_t idOptions, uint32_t hashOptions, bool duplicateIds = false) {
    TztDatabase db;
    Values v;
    Create(path_, &v, &db, idOptions, hashOptions);
    for (int32_t i = 1; i <= kRecords; ++i) {
      db.ClearRecord();
      v.id = duplicateIds && i == 7 ? 20 : 10 * i;
      v.h = duplicateIds && i == 7 ? 2 : i;
      std::memset(v.code, 0, sizeof v.code);
      if (i != 4) std::snprintf(v.code, sizeof v.code, "c%d", i % 2);
      ASSERT_EQ(db.AddRecord(), DB_OK);
    }
    db.SetCurrentRecord(kDeleted);
    ASSERT_EQ(db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0), DB_OK);
    ASSERT_EQ(db.DeleteRecord(), DB_OK);
    db.Close();
  }

  VerifyReport Check(std::vector<int32_t> keys = {}) {
    TztDatabase db;
    VerifyReport report;
    EXPECT_EQ(db.OpenCatalogue(path_), DB_OK);
    EXPECT_EQ(db.Open(path_, 0, OPEN_READ_ONLY), DB_OK);
    VerifyOptions options;
    options.keys = std::move(keys);
    EXPECT_EQ(VerifyDatabase(&db, options, &report), DB_OK);
    db.Close();
    return report;
  }

  std::string File(const char* extension) const { return path_ + extension; }

  // Offsets of every node of an undamaged tree file, root first.
  static std::vector<uint32_t> Nodes(const std::vector<uint8_t>& f, int32_t keySize) {
    std::vector<uint32_t> nodes, todo{TREE_ROOT};
    while (!todo.empty()) {
      const uint32_t n = todo.back();
      todo.pop_back();
      nodes.push_back(n);
      const TreeNode w = DecodeTreeNode(f.data() + n + keySize);
      if (w.left) todo.push_back(w.left);
      if (w.right) todo.push_back(w.right);
    }
    return nodes;
  }
  // The node whose key starts with the given bytes.
  static uint32_t NodeOf(const std::vector<uint8_t>& f, int32_t keySize, const void* key,
                         size_t n) {
    for (uint32_t node : Nodes(f, keySize)) {
      if (node != TREE_ROOT && std::memcmp(f.data() + node, key, n) == 0) return node;
    }
    ADD_FAILURE() << "no node for the key";
    return 0;
  }
  static uint32_t IdNode(const std::vector<uint8_t>& f, int32_t id) {
    uint8_t key[kIdSize];
    Store32(key, static_cast<uint32_t>(id));
    return NodeOf(f, kIdSize, key, sizeof key);
  }
  static uint32_t Word(const std::vector<uint8_t>& f, uint64_t at) { return Load32(f.data() + at); }
  static void SetWord(std::vector<uint8_t>* f, uint64_t at, uint32_t v) {
    Store32(f->data() + at, v);
  }

  // The first entry of the hash file whose record word is record.
  static uint32_t HashEntryOf(const std::vector<uint8_t>& f, uint32_t record) {
    const uint32_t start = HASH_NARROW_HEADER + HASH_SLOT_SIZE * kBuckets;
    for (uint32_t e = start; e + kIdSize + HASH_ENTRY_WORDS_SIZE <= f.size();
         e += kIdSize + HASH_ENTRY_WORDS_SIZE) {
      if (DecodeHashEntry(f.data() + e + kIdSize).record == record) return e;
    }
    ADD_FAILURE() << "no hash entry of record " << record;
    return 0;
  }

  test::TempDir dir_;
  std::string path_ = dir_.File("DB");
};

// Whether the report names a fault in file (by its extension) of record
// (0: any) whose text holds words.
bool Names(const VerifyReport& r, const std::string& extension, uint32_t record,
           const std::string& words, bool leftover = false) {
  for (const VerifyFault& f : r.faults) {
    if (f.file.size() >= extension.size() &&
        f.file.compare(f.file.size() - extension.size(), extension.size(), extension) == 0 &&
        (record == 0 || f.record == record) && f.what.find(words) != std::string::npos &&
        f.leftover == leftover) {
      return true;
    }
  }
  return false;
}

std::string Listing(const VerifyReport& r) {
  std::string text;
  for (const VerifyFault& f : r.faults) {
    text += f.file + " @" + std::to_string(f.offset) + " #" + std::to_string(f.record) + " " +
            f.what + "\n";
  }
  return text;
}

TEST_F(Verify, CleanAsWrittenAndAsRebuiltByEitherMethod) {
  VerifyReport report = Check();
  EXPECT_TRUE(report.Clean()) << Listing(report);
  EXPECT_EQ(report.records, 8u);
  EXPECT_EQ(report.live, 7u);
  EXPECT_EQ(report.checkedKeys, (std::vector<int32_t>{kId, kCode, kHash}));
  for (RebuildMethod method : {RebuildMethod::kBulk, RebuildMethod::kStepwise}) {
    TztDatabase db;
    ASSERT_EQ(db.OpenCatalogue(path_), DB_OK);
    RebuildOptions options;
    options.method = method;
    for (int32_t k : {kId, kCode, kHash})
      ASSERT_EQ(RebuildKey(&db, path_, k, 0, 0, options), DB_OK);
    RebuildDeleteList(&db, path_, options);
    report = Check();
    EXPECT_TRUE(report.Clean()) << Listing(report);
  }
}

TEST_F(Verify, TreeDamage) {
  const std::string t01 = File(".t01");
  const std::vector<uint8_t> clean = ReadAll(t01);
  struct Case {
    const char* name;
    void (*damage)(std::vector<uint8_t>*);
    uint32_t record;
    const char* words;
    bool leftover;
    const char* records = "";  // how a structural fault names the records involved
  };
  const Case cases[] = {
      {"node moved out of order", [](std::vector<uint8_t>* f) { SetWord(f, IdNode(*f, 50), 5); }, 0,
       "out of order", false, "files record 5); the other (node"},
      {"a live record missing",
       [](std::vector<uint8_t>* f) {
         const TreeNode w = DecodeTreeNode(f->data() + IdNode(*f, 20) + kIdSize);
         SetWord(f, w.head + TREE_LINK_RECORD, 0);
       },
       2, "missing", false},
      {"an entry past the end",
       [](std::vector<uint8_t>* f) {
         const TreeNode w = DecodeTreeNode(f->data() + IdNode(*f, 20) + kIdSize);
         SetWord(f, w.head + TREE_LINK_RECORD, 99);
       },
       99, "past the end of the record file", false},
      {"a deleted record left filed",
       [](std::vector<uint8_t>* f) {
         const TreeNode w = DecodeTreeNode(f->data() + IdNode(*f, 30) + kIdSize);
         SetWord(f, w.head + TREE_LINK_RECORD, kDeleted);
       },
       kDeleted, "deleted record 3", true},
      {"a child word past the end",
       [](std::vector<uint8_t>* f) {
         SetWord(f, IdNode(*f, 80) + kIdSize + TREE_NODE_RIGHT, 1u << 30);
       },
       0, "points past the end", false},
      {"a cycle of nodes",
       [](std::vector<uint8_t>* f) {
         SetWord(f, IdNode(*f, 80) + kIdSize + TREE_NODE_RIGHT, IdNode(*f, 10));
       },
       0, "met before", false, "files record 8); the node named (node"},
      {"a parent word that disagrees",
       [](std::vector<uint8_t>* f) { SetWord(f, IdNode(*f, 40) + kIdSize + TREE_NODE_PARENT, 7); },
       0, "parent word 7", false, "files record 4)"},
      {"a tail that is not the chain's end",
       [](std::vector<uint8_t>* f) { SetWord(f, IdNode(*f, 60) + kIdSize + TREE_NODE_TAIL, 0); }, 0,
       "disagree about an empty chain", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = clean;
    c.damage(&bytes);
    WriteAll(t01, bytes);
    const VerifyReport report = Check();
    EXPECT_TRUE(Names(report, ".t01", c.record, c.words, c.leftover)) << Listing(report);
    EXPECT_TRUE(Names(report, ".t01", c.record, c.records, c.leftover)) << Listing(report);
    EXPECT_EQ(report.faultyKeys, std::vector<int32_t>{kId}) << Listing(report);
  }
}

TEST_F(Verify, ChainsCutAndLooped) {
  const std::string t02 = File(".t02");
  const std::vector<uint8_t> clean = ReadAll(t02);
  const uint32_t node = NodeOf(clean, kCodeSize, "c0", 3);  // records 2, 6, 8
  const TreeNode w = DecodeTreeNode(clean.data() + node + kCodeSize);
  ASSERT_NE(w.head, w.tail);

  std::vector<uint8_t> cut = clean;
  SetWord(&cut, w.head + TREE_LINK_NEXT, static_cast<uint32_t>(clean.size()));
  WriteAll(t02, cut);
  VerifyReport report = Check();
  EXPECT_TRUE(Names(report, ".t02", 0, "chain cut")) << Listing(report);
  EXPECT_TRUE(Names(report, ".t02", 6, "missing")) << Listing(report);
  EXPECT_TRUE(Names(report, ".t02", 8, "missing")) << Listing(report);

  std::vector<uint8_t> loop = clean;
  SetWord(&loop, w.tail + TREE_LINK_NEXT, w.head);
  WriteAll(t02, loop);
  report = Check();
  EXPECT_TRUE(Names(report, ".t02", 0, "met before")) << Listing(report);
  EXPECT_EQ(report.faultyKeys, std::vector<int32_t>{kCode});
}

TEST_F(Verify, EmptyValueFiledUnderKeyThatSkipsThem) {
  // Record 4's CODE is empty: file it in the root's chain, whose key is empty.
  const std::string t02 = File(".t02");
  std::vector<uint8_t> bytes = ReadAll(t02);
  const TreeNode root = DecodeTreeNode(bytes.data() + kCodeSize);
  SetWord(&bytes, root.head + TREE_LINK_RECORD, 4);
  WriteAll(t02, bytes);
  const VerifyReport report = Check();
  EXPECT_TRUE(Names(report, ".t02", 4, "empty value")) << Listing(report);
}

TEST_F(Verify, HashDamage) {
  const std::string h01 = File(".h01");
  const std::vector<uint8_t> clean = ReadAll(h01);
  struct Case {
    const char* name;
    void (*damage)(std::vector<uint8_t>*);
    uint32_t record;
    const char* words;
  };
  const Case cases[] = {
      {"an entry in the wrong bucket",
       // H 5 lies in bucket 5; its entry now holds 6, whose bucket is 6.
       [](std::vector<uint8_t>* f) { SetWord(f, HashEntryOf(*f, 5), 6); }, 5, "hashes to bucket 6"},
      {"a header of 0", [](std::vector<uint8_t>* f) { (*f)[0] = 0; }, 0, "header holds 0"},
      {"a chain cut",
       [](std::vector<uint8_t>* f) {
         SetWord(f, HASH_NARROW_HEADER + HASH_SLOT_SIZE * 2 + HASH_SLOT_HEAD_AT, 1u << 20);
       },
       0, "chain cut"},
      {"a chain into the table",
       [](std::vector<uint8_t>* f) {
         SetWord(f, HASH_NARROW_HEADER + HASH_SLOT_SIZE * 2 + HASH_SLOT_HEAD_AT, 4);
       },
       0, "header or slot table"},
      {"a chain that loops",
       [](std::vector<uint8_t>* f) {
         const uint32_t e = HashEntryOf(*f, 2);
         SetWord(f, e + kIdSize + HASH_ENTRY_NEXT_AT, e);
       },
       0, "met before"},
      {"an entry past the end of the records",
       [](std::vector<uint8_t>* f) {
         SetWord(f, HashEntryOf(*f, 6) + kIdSize + HASH_ENTRY_RECORD_AT, 500);
       },
       6, "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = clean;
    c.damage(&bytes);
    WriteAll(h01, bytes);
    const VerifyReport report = Check();
    EXPECT_TRUE(Names(report, ".h01", c.record, c.words)) << Listing(report);
    EXPECT_EQ(report.faultyKeys, std::vector<int32_t>{kHash}) << Listing(report);
  }
}

TEST_F(Verify, ValueHeldTwiceUnderUniqueKeys) {
  // Record 7 holds ID 20 and H 2 as record 2 does; the catalogue then made
  // both keys unique (the kind word is the only change of the format file).
  Make(0, 0, true);
  const std::string uniquePath = dir_.File("UNIQ");
  {
    TztDatabase db;
    Values v;
    Create(uniquePath, &v, &db, KEY_UNIQUE, KEY_UNIQUE);
  }
  EXPECT_TRUE(Check().Clean());
  WriteAll(File(".zt"), ReadAll(uniquePath + ".zt"));
  const VerifyReport report = Check();
  EXPECT_TRUE(Names(report, ".t01", 7, "unique key")) << Listing(report);
  EXPECT_TRUE(Names(report, ".h01", 0, "unique key")) << Listing(report);
  EXPECT_EQ(report.faultyKeys, (std::vector<int32_t>{kId, kHash}));
}

TEST_F(Verify, DeleteListAndStoppedWriters) {
  const std::string ztx = File(".ztx");
  struct Case {
    const char* name;
    std::vector<uint8_t> list;
    uint32_t record;
    const char* words;
    bool leftover;
  };
  auto entries = [](std::vector<uint32_t> records) {
    std::vector<uint8_t> bytes(records.size() * DELETE_ENTRY_SIZE);
    for (size_t i = 0; i < records.size(); ++i) EncodeDeleteEntry(records[i], &bytes[i * 4]);
    return bytes;
  };
  const Case cases[] = {
      {"a live record listed", entries({3, 5}), 5, "live record 5", false},
      {"a record listed twice", entries({3, 3}), 3, "twice", false},
      {"past the end", entries({3, 40}), 40, "past the end", false},
      {"a cut write", {3, 0, 0, 0, 1}, 0, "not a multiple", false},
      {"a deleted slot not listed", {}, 3, "not in the delete list", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(ztx, c.list);
    const VerifyReport report = Check();
    EXPECT_TRUE(Names(report, ".ztx", c.record, c.words, c.leftover)) << Listing(report);
    EXPECT_TRUE(report.deleteListFaulty);
    EXPECT_TRUE(report.faultyKeys.empty()) << Listing(report);
  }
}

TEST_F(Verify, AddStoppedBeforeItsMarkWasCleared) {
  // What an add killed after filing its keys leaves: a slot marked deleted,
  // filed under every key, in no delete list.
  std::vector<uint8_t> records = ReadAll(File(".ztr"));
  TztDatabase db;
  ASSERT_EQ(db.OpenCatalogue(path_), DB_OK);
  const size_t size = static_cast<size_t>(db.RecordSize);
  records[6 * size + db.StatusField()->RecordOffset] |= RECORD_DELETED;
  WriteAll(File(".ztr"), records);
  const VerifyReport report = Check();
  for (const char* file : {".t01", ".t02", ".h01"}) {
    EXPECT_TRUE(Names(report, file, 6, "deleted record 6", true)) << file << Listing(report);
  }
  EXPECT_TRUE(Names(report, ".ztx", 6, "stopped writer", true)) << Listing(report);
}

TEST_F(Verify, StaleSignatureAndNamedKeysOnly) {
  std::vector<uint8_t> format = ReadAll(File(".zt"));
  format[FORMAT_SIGNATURE_AT] ^= 0x5a;
  WriteAll(File(".zt"), format);
  WriteAll(File(".ztx"), {});
  VerifyReport report = Check();
  EXPECT_TRUE(report.formatFaulty);
  EXPECT_TRUE(Names(report, ".zt", 0, "signature")) << Listing(report);
  // --key: the named keys only, neither the format file nor the delete list.
  report = Check({kCode});
  EXPECT_TRUE(report.Clean()) << Listing(report);
  EXPECT_EQ(report.checkedKeys, std::vector<int32_t>{kCode});
}

TEST_F(Verify, RefusesWhatIsNoKey) {
  TztDatabase db;
  ASSERT_EQ(db.OpenCatalogue(path_), DB_OK);
  VerifyReport report;
  EXPECT_EQ(VerifyDatabase(&db, {}, &report), DB_NOT_OPEN);
  ASSERT_EQ(db.Open(path_, 0, OPEN_READ_ONLY), DB_OK);
  VerifyOptions options;
  options.keys = {3};
  EXPECT_EQ(VerifyDatabase(&db, options, &report), DB_NOT_KEY_FIELD);
  options.keys = {9};
  EXPECT_EQ(VerifyDatabase(&db, options, &report), DB_NOT_A_FIELD);
}

// Every word of both key files set to values that point nowhere, back, into
// the middle of a node or past the end: the check ends, and names the key.
TEST_F(Verify, AnyWordOfAKeyFileDamaged) {
  for (const char* extension : {".t01", ".t02", ".h01"}) {
    const std::string file = File(extension);
    const std::vector<uint8_t> clean = ReadAll(file);
    for (size_t at = 0; at + 4 <= clean.size(); at += 4) {
      for (uint32_t value : {0u, 4u, static_cast<uint32_t>(at),
                             static_cast<uint32_t>(clean.size() - 2), 0xffffffffu}) {
        std::vector<uint8_t> bytes = clean;
        SetWord(&bytes, at, value);
        WriteAll(file, bytes);
        Check();
      }
    }
    WriteAll(file, {clean.begin(), clean.begin() + static_cast<long>(clean.size() / 2)});
    EXPECT_FALSE(Check().Clean()) << extension;
    WriteAll(file, clean);
  }
}

// The check within a budget: the same report in a budget too small for
// anything but the bitmaps (values read from the record file when asked
// for, key files through one block of 64 bytes) as in the default one, on
// every word of every key file and of the delete list damaged, and on a
// unique hash key holding a value twice; and the bytes it held stay in the
// budget.
class VerifyBudget : public Verify {
 protected:
  VerifyReport CheckWithin(uint64_t budget) {
    TztDatabase db;
    VerifyReport report;
    EXPECT_EQ(db.OpenCatalogue(path_), DB_OK);
    EXPECT_EQ(db.Open(path_, 0, OPEN_READ_ONLY), DB_OK);
    VerifyOptions options;
    options.memoryBudget = budget;
    EXPECT_EQ(VerifyDatabase(&db, options, &report), DB_OK);
    db.Close();
    return report;
  }

  static std::string Figures(const VerifyReport& r) {
    std::string text;
    for (const KeyFigures& f : r.figures) {
      text += std::to_string(f.field) + ":" + std::to_string(f.fileSize) + "," +
              std::to_string(f.entries) + "," + std::to_string(f.emptied) + "," +
              std::to_string(f.distinct) + "," + std::to_string(f.height) + "," +
              std::to_string(f.meanDepth) + "," + std::to_string(f.longestChain) + "," +
              std::to_string(f.buckets) + "," + std::to_string(f.emptyBuckets) + "," +
              std::to_string(f.meanChain) + "," + std::to_string(f.reclaimable) + ";";
    }
    return text;
  }

  // The default budget's report and the least budget's agree in full.
  void ExpectSameInTheLeast() {
    const VerifyReport wide = CheckWithin(VERIFY_MEMORY_DEFAULT);
    const VerifyReport least = CheckWithin(1);
    ASSERT_EQ(Listing(least), Listing(wide));
    EXPECT_EQ(least.faultCount, wide.faultCount);
    EXPECT_EQ(least.faultyKeys, wide.faultyKeys);
    EXPECT_EQ(least.deleteListFaulty, wide.deleteListFaulty);
    EXPECT_EQ(least.live, wide.live);
    EXPECT_EQ(least.deleteListEntries, wide.deleteListEntries);
    EXPECT_EQ(Figures(least), Figures(wide));
    for (size_t i = 0; i < wide.faults.size(); ++i) {
      EXPECT_EQ(least.faults[i].offset, wide.faults[i].offset) << i;
      EXPECT_EQ(least.faults[i].record, wide.faults[i].record) << i;
      EXPECT_EQ(least.faults[i].leftover, wide.faults[i].leftover) << i;
    }
  }
};

TEST_F(VerifyBudget, SameReportInTheLeastBudget) {
  for (const char* extension : {".t01", ".t02", ".h01", ".ztx"}) {
    SCOPED_TRACE(extension);
    const std::string file = File(extension);
    const std::vector<uint8_t> clean = ReadAll(file);
    for (size_t at = 0; at + 4 <= clean.size(); at += 4) {
      for (uint32_t value : {0u, 4u, static_cast<uint32_t>(at),
                             static_cast<uint32_t>(clean.size() - 2), 0xffffffffu}) {
        SCOPED_TRACE(std::to_string(at) + " := " + std::to_string(value));
        std::vector<uint8_t> bytes = clean;
        SetWord(&bytes, at, value);
        WriteAll(file, bytes);
        ExpectSameInTheLeast();
      }
    }
    WriteAll(file, clean);
  }
  // Values held twice under unique keys (the catalogue made both unique
  // after the adds, as a unique key would never take them).
  Make(0, 0, true);
  const std::string uniquePath = dir_.File("UNIQ");
  {
    TztDatabase db;
    Values v;
    Create(uniquePath, &v, &db, KEY_UNIQUE, KEY_UNIQUE);
  }
  WriteAll(File(".zt"), ReadAll(uniquePath + ".zt"));
  ASSERT_FALSE(CheckWithin(VERIFY_MEMORY_DEFAULT).Clean());
  ExpectSameInTheLeast();
}

// A database whose key files are many times a small budget: the check
// holds no more than the budget, and all of the files in the default one.
TEST_F(VerifyBudget, HeldBytesStayInTheBudget) {
  path_ = dir_.File("BIG");
  {
    TztDatabase db;
    int32_t id = 0;
    char code[kCodeSize] = {};
    uint8_t status = 0;
    ASSERT_EQ(db.AddField(KIND_TREE | KEY_UNIQUE, &id, TYPE_LONG, 1, "ID", ""), DB_OK);
    ASSERT_EQ(db.AddField(KIND_TREE, code, TYPE_STRING, kCodeSize, "CODE", ""), DB_OK);
    ASSERT_EQ(db.AddField(KIND_NONE, &status, TYPE_REC_INFO, 1, "", ""), DB_OK);
    ASSERT_EQ(db.Create(path_), DB_OK);
    for (int32_t i = 1; i <= 10000; ++i) {
      db.ClearRecord();
      id = i * 7919 % 10007;
      std::snprintf(code, sizeof code, "c%d", i % 1000);
      ASSERT_EQ(db.AddRecord(), DB_OK);
    }
    db.Close();
  }
  constexpr uint64_t kSmall = uint64_t{64} << 10;
  const uint64_t idFile = ReadAll(path_ + ".t01").size();
  ASSERT_GT(idFile, 4 * kSmall);
  const VerifyReport small = CheckWithin(kSmall);
  EXPECT_TRUE(small.Clean()) << Listing(small);
  EXPECT_EQ(small.live, 10000u);
  EXPECT_LE(small.memoryPeak, kSmall);
  const VerifyReport wide = CheckWithin(VERIFY_MEMORY_DEFAULT);
  EXPECT_TRUE(wide.Clean()) << Listing(wide);
  EXPECT_GT(wide.memoryPeak, idFile);
  EXPECT_LE(wide.memoryPeak, VERIFY_MEMORY_DEFAULT);
}

// ---- List keys ----------------------------------------------------------------------

class VerifyList : public ::testing::Test, public test::ListFixture {
 protected:
  // Parent records 1 and 2 with entries 1, 3 and 4, 5; entry 2 freed and
  // the lists rebuilt (freeing leaves an entry in its list until then).
  void SetUp() override {
    AddParent(1);
    AddParent(2);
    for (int32_t v : {1, 2, 3}) ASSERT_EQ(AddEntry(1, v), DB_OK);
    for (int32_t v : {4, 5}) ASSERT_EQ(AddEntry(2, v), DB_OK);
    ASSERT_EQ(SelectParent(1), DB_OK);
    child().SetCurrentRecord(2);
    ASSERT_EQ(child().GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, GET_DELETED), DB_OK);
    ASSERT_EQ(ListFreeRecord(&child()), DB_OK);
    CloseAll();
    TztDatabase db;
    ASSERT_EQ(db.OpenCatalogue(parentPath()), DB_OK);
    ASSERT_EQ(RebuildKey(&db, parentPath(), test::kParentList, LIST_ADD_AT_END, 0), DB_OK);
  }

  VerifyReport Check() {
    TztDatabase db;
    VerifyReport report;
    EXPECT_EQ(db.OpenCatalogue(parentPath()), DB_OK);
    EXPECT_EQ(db.Open(parentPath(), 0, OPEN_READ_ONLY), DB_OK);
    EXPECT_EQ(VerifyDatabase(&db, {}, &report), DB_OK);
    return report;
  }

  // Changes word at of entry e's link in the list file.
  void SetLinkWord(uint32_t e, int32_t at, uint32_t value) {
    std::vector<uint8_t> bytes = ReadAll(childPath() + LIST_RECORD_FILE_EXTENSION);
    Store32(bytes.data() + e * static_cast<uint32_t>(child().RecordSize) + at, value);
    WriteAll(childPath() + LIST_RECORD_FILE_EXTENSION, bytes);
  }
};

TEST_F(VerifyList, CleanAndEachBrokenLinkNamed) {
  VerifyReport report = Check();
  ASSERT_TRUE(report.Clean()) << Listing(report);
  const std::vector<uint8_t> clean = ReadAll(childPath() + LIST_RECORD_FILE_EXTENSION);
  struct Case {
    const char* name;
    uint32_t entry;
    int32_t at;
    uint32_t value;
    const char* file;  // the parent's record file for an anchor's fault
    const char* words;
  };
  const Case cases[] = {
      {"a next link cut", 1, LINK_NEXT_ENTRY_AT, 0, ".ztr", "ends at 1"},
      {"a previous link wrong", 3, LINK_PREV_ENTRY_AT, 4, ".ztl", "previous-entry word 4"},
      {"the wrong parent", 4, LINK_PARENT_RECORD_AT, 1, ".ztl", "names parent record 1"},
      {"the wrong parent serial", 5, LINK_PARENT_SERIAL_AT, 77, ".ztl", "parent serial 77"},
      {"a link into another list", 1, LINK_NEXT_ENTRY_AT, 4, ".ztr", "met again"},
      {"a link past the end", 3, LINK_NEXT_ENTRY_AT, 90, ".ztl", "past the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(childPath() + LIST_RECORD_FILE_EXTENSION, clean);
    SetLinkWord(c.entry, c.at, c.value);
    report = Check();
    EXPECT_TRUE(Names(report, c.file, 0, c.words)) << Listing(report);
    EXPECT_EQ(report.faultyKeys, std::vector<int32_t>{test::kParentList}) << Listing(report);
  }
}

TEST_F(VerifyList, FreeListHoldsOnlyFreedEntries) {
  std::vector<uint8_t> bytes = ReadAll(childPath() + LIST_RECORD_FILE_EXTENSION);
  Store32(bytes.data() + LIST_FREE_FIRST_AT, 4);  // a live entry, linked to parent 2
  WriteAll(childPath() + LIST_RECORD_FILE_EXTENSION, bytes);
  const VerifyReport report = Check();
  EXPECT_TRUE(Names(report, ".ztl", 4, "in the free list and in a parent's list"))
      << Listing(report);
}

// An ordered list (descending by VALUE) whose entry holds a value that no
// longer fits its place: verify names the entries, and the list rebuild
// that rebuild --faulty runs puts the list in order.
TEST(VerifyOrderedList, OutOfOrderNamedThenMendedByTheListRebuild) {
  test::ListFixture f(LIST_ADD_AT_END, test::kChildValue);
  f.AddParent(1);
  for (int32_t v : {70, 60, 50, 40}) ASSERT_EQ(f.AddEntry(1, v), DB_OK);
  ASSERT_EQ(f.Chain(1), (std::vector<uint32_t>{1, 2, 3, 4}));
  const auto size = static_cast<uint32_t>(f.child().RecordSize);
  const auto valueAt = static_cast<uint32_t>(f.child().Fields[test::kChildValue]->RecordOffset);
  f.CloseAll();
  auto verify = [&] {
    TztDatabase db;
    VerifyReport report;
    EXPECT_EQ(db.OpenCatalogue(f.parentPath()), DB_OK);
    EXPECT_EQ(db.Open(f.parentPath(), 0, OPEN_READ_ONLY), DB_OK);
    EXPECT_EQ(VerifyDatabase(&db, {}, &report), DB_OK);
    return report;
  };
  ASSERT_TRUE(verify().Clean());
  // Entry 3 now holds 80: the list reads 70 60 80 40.
  std::vector<uint8_t> bytes = ReadAll(f.childPath() + LIST_RECORD_FILE_EXTENSION);
  Store32(bytes.data() + 3 * size + valueAt, 80);
  WriteAll(f.childPath() + LIST_RECORD_FILE_EXTENSION, bytes);
  VerifyReport report = verify();
  EXPECT_TRUE(Names(report, ".ztl", 3, "parent record 1 is out of order: entry 3 orders above entry 2"))
      << Listing(report);
  EXPECT_EQ(report.faultyKeys, std::vector<int32_t>{test::kParentList}) << Listing(report);

  TztDatabase db;
  ASSERT_EQ(db.OpenCatalogue(f.parentPath()), DB_OK);
  ASSERT_EQ(RebuildKey(&db, f.parentPath(), test::kParentList, LIST_ADD_AT_END, test::kChildValue),
            DB_OK);
  report = verify();
  EXPECT_TRUE(report.Clean()) << Listing(report);
}

}  // namespace
}  // namespace zt
