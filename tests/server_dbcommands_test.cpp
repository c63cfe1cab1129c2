// dbsrv's database commands without sockets: requests fed to a session as
// payload bytes, replies read back as the client reads them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Dbcommands.h"
#include "base/Dbstatus.h"
#include "core/Dbmain.h"
#include "core/Dbtypes.h"
#include "Session.h"
#include "Wireio.h"
#include "remote/Dbwire.h"
#include "test_util.h"

namespace zt::server {
namespace {

using namespace wire;
using test::TempDir;

// Request payload bytes.
class Payload {
 public:
  Payload& Long(int32_t v) {
    out_.Long(v);
    return *this;
  }
  // Writes a length followed by the characters, so a text carries its own size and needs no
  // separate Long before it.
  Payload& Text(const std::string& s) {
    out_.Counted(s);
    return *this;
  }
  // Appends the bytes as they are, with no length in front. Where the format wants a size, the
  // caller writes it first with Long, as RawValues does.
  Payload& Raw(const void* p, size_t n) {
    out_.Bytes(p, n);
    return *this;
  }
  const std::vector<uint8_t>& data() const { return out_.Data(); }

 private:
  // Requests are built with the same writer that Call hands to the session for its replies, so
  // both directions share one encoding of longs and counted texts.
  ReplyWriter out_;
};

// One field of a record as the create request describes it. Definition sends the members in the
// order in which they are declared here, so the aggregate initialisers in the tests read like the
// payload.
struct FieldDef {
  uint32_t kind;
  int32_t type;
  int32_t count;
  int32_t buckets;
  std::string name;
};

// ID (long, tree key), NAME (text of 8, hash key), status.
// A parent whose field 1 anchors a list.
const std::vector<FieldDef> kListParent = {
    {KIND_NONE, TYPE_LONG, 1, 0, "ID"},
    {KIND_LIST, TYPE_LIST, 1, 0, "KIDS"},
    {KIND_NONE, TYPE_REC_INFO, 1, 0, ""},
};

// The status field must come last: a definition that ends with another field is refused with
// DB_FORMAT_MISMATCH.
const std::vector<FieldDef> kCustomer = {
    {KIND_TREE | KEY_UNIQUE, TYPE_LONG, 1, 0, "ID"},
    {KIND_HASH, TYPE_STRING, 8, 7, "NAME"},
    {KIND_NONE, TYPE_REC_INFO, 1, 0, ""},
};
// ID takes 4 bytes, NAME 8 and the status 1, 13 in all. The server compares the declared record
// size with the sum of the fields, so this must change along with kCustomer.
constexpr int32_t kCustomerSize = 4 + 8 + 1;

// Appends the definition block: record size, a zero, field count and client id, then for each
// field its four numbers, its name and an empty second text. The client id is the number that
// later names this database in record-state blocks.
Payload& Definition(Payload& p, int32_t recordSize, const std::vector<FieldDef>& fields,
                    int32_t clientId = 9) {
  p.Long(recordSize).Long(0).Long(static_cast<int32_t>(fields.size())).Long(clientId);
  for (const FieldDef& f : fields) {
    p.Long(static_cast<int32_t>(f.kind)).Long(f.type).Long(f.count).Long(f.buckets);
    p.Text(f.name).Text("");
  }
  return p;
}

Payload CreateRequest(const std::string& path, int32_t recordSize = kCustomerSize,
                      const std::vector<FieldDef>& fields = kCustomer, int32_t clientId = 9) {
  Payload p;
  p.Long(0).Text(path);
  Definition(p, recordSize, fields, clientId);
  return p;
}

// Values of the customer record: ID, NAME, status.
Payload Values(int32_t id, const std::string& name) {
  // The two kinds of value are framed differently. ID and status are raw, a size and then that
  // many bytes, while NAME is only a counted text. Values(7, "EVA") therefore gives 4, 7, 3, the
  // letters EVA, 1 and one zero byte.
  Payload p;
  p.Long(4).Long(id).Text(name).Long(1);
  const uint8_t status = 0;
  p.Raw(&status, 1);
  return p;
}

// Reads a reply from front to back, each call taking the next value, so a test must read in wire
// order. The reader is built over the buffer that bytes_ owns, which is why bytes_ has to be
// declared before in_: members are initialised in declaration order.
class Reply {
 public:
  explicit Reply(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)), in_(bytes_.data(), bytes_.size()) {}
  // A reply that ends too early records a failure but does not stop the test, because EXPECT lets
  // the caller go on.
  int32_t Long() {
    int32_t v = 0;
    EXPECT_TRUE(in_.ReadLong(&v));
    return v;
  }
  std::string Text() {
    std::string s;
    EXPECT_TRUE(in_.ReadString(&s));
    return s;
  }
  // Take gives null when fewer than n bytes are left; that is recorded as a failure and answered
  // with an empty vector, so no bytes are copied from a null pointer.
  std::vector<uint8_t> Raw(size_t n) {
    const uint8_t* p = in_.Take(n);
    EXPECT_NE(p, nullptr);
    return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(p, p + n);
  }
  // Tests compare this with 0 after the last read to show that the reply carries nothing beyond
  // its expected shape.
  size_t Remaining() const { return in_.Remaining(); }

 private:
  std::vector<uint8_t> bytes_;
  PayloadReader in_;
};

int32_t SizeOf(const FieldDef& f) { return UnitSize(f.type) * f.count; }

// One block of a record-state reply, read with the catalogue of the object
// it names: text as its characters, other values as their raw bytes.
struct Block {
  // A value left empty means the server did not send that field, which is how the binding test
  // tells a partial block from a whole one.
  int32_t id = 0;
  int32_t currentRecord = 0;
  int32_t lastStatus = 0;
  int32_t listOrdinal = 0;
  int32_t listEntry = 0;
  std::vector<std::vector<uint8_t>> values;  // by field index
};

// Reads blocks until the closing 0; catalogues maps a client id to its
// fields.
std::vector<Block> ReadRecordState(Reply& r,
                                   const std::map<int32_t, std::vector<FieldDef>>& catalogues) {
  std::vector<Block> blocks;
  // Each block is five longs (id, record, status, list ordinal, list entry) followed by pairs of
  // field index and value up to kEndOfFields.
  for (int32_t id = r.Long(); id != kEndOfBlocks; id = r.Long()) {
    Block b;
    b.id = id;
    b.currentRecord = r.Long();
    b.lastStatus = r.Long();
    b.listOrdinal = r.Long();
    b.listEntry = r.Long();
    // The block names only the client id, so the layout has to come from the caller. An id missing
    // from the map makes at() throw and fails the test, as does a field index outside the
    // catalogue.
    const std::vector<FieldDef>& fields = catalogues.at(id);
    // Sized to the whole catalogue up front, so fields absent from the block stay as empty vectors
    // at their own index.
    b.values.resize(fields.size());
    for (int32_t index = r.Long(); index != kEndOfFields; index = r.Long()) {
      const FieldDef& f = fields.at(static_cast<size_t>(index));
      // Only texts carry a length in a reply. Other values arrive as bare bytes whose number
      // follows from the catalogue, so a wrong type or count there would shift all later reads.
      if (f.type == TYPE_STRING || f.type == TYPE_ISTRING) {
        const std::string text = r.Text();
        b.values[static_cast<size_t>(index)].assign(text.begin(), text.end());
      } else {
        b.values[static_cast<size_t>(index)] = r.Raw(static_cast<size_t>(SizeOf(f)));
      }
    }
    blocks.push_back(std::move(b));
    // Ends the loop at a reply that stops right after a block, without trying to read another id.
    if (r.Remaining() == 0) break;
  }
  return blocks;
}

std::vector<uint8_t> LongBytes(int32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// Raw values of the given sizes, all zero but the first word.
Payload RawValues(const std::vector<int32_t>& sizes, int32_t first) {
  // Each value gets its size in front, including the status byte. RawValues({4, 12, 1}, 5) gives
  // 4, the long 5, 12, twelve zero bytes, 1 and one zero byte. It suits records without text
  // fields, since a text is sent in the other form.
  Payload p;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> bytes(static_cast<size_t>(sizes[i]));
    // The size check keeps the four-byte copy inside the buffer when the first value is shorter
    // than a long.
    if (i == 0 && bytes.size() >= 4) std::memcpy(bytes.data(), &first, 4);
    p.Long(sizes[i]).Raw(bytes.data(), bytes.size());
  }
  return p;
}

// Sessions made by NewSession share one DatabaseTable, as connections of one server do, so a
// handle created in one can be bound from another. Tests hold their sessions as locals, which end
// before the fixture's members. root_ is declared first and so is destroyed last, after the table
// and the configuration that names its path.
class DbCommands : public ::testing::Test {
 protected:
  DbCommands() { config_.root = root_.path(); }

  std::unique_ptr<Session> NewSession() { return std::make_unique<Session>(config_, table_); }

  // Runs one request through Session::Handle with a fresh reader and writer, so nothing but the
  // session and the table carries over between calls. The flag starts as false and is passed on
  // only when the caller asks whether the connection is to end.
  Reply Call(Session& s, int32_t command, const Payload& p, bool* close = nullptr) {
    PayloadReader in(p.data().data(), p.data().size());
    ReplyWriter out;
    bool closed = false;
    s.Handle(command, in, out, &closed);
    if (close != nullptr) *close = closed;
    return Reply(out.Data());
  }

  // Creates the customer database; returns its handle.
  int32_t Create(Session& s, const std::string& path, int32_t clientId = 9) {
    // The reply is a status and then the handle; a refused create sends -1 in the handle's place.
    Reply r = Call(s, CMD_DB_CREATE, CreateRequest(path, kCustomerSize, kCustomer, clientId));
    EXPECT_EQ(r.Long(), DB_OK);
    return r.Long();
  }

  TempDir root_;
  Config config_;
  DatabaseTable table_;
};

TEST_F(DbCommands, HostileDefinitionsGiveAStatusAndNoFiles) {
  const FieldDef status{KIND_NONE, TYPE_REC_INFO, 1, 0, ""};
  const FieldDef id{KIND_NONE, TYPE_LONG, 1, 0, "ID"};
  std::vector<FieldDef> manyTrees;
  // The record size of this case is 100 * 4 + 1 = 401, so the sizes add up and only the number of
  // keys is left to refuse.
  for (int i = 0; i < 100; ++i) manyTrees.push_back({KIND_TREE, TYPE_LONG, 1, 0, "K"});
  manyTrees.push_back(status);
  struct Case {
    const char* what;
    int32_t recordSize;
    std::vector<FieldDef> fields;
    int32_t clientId;
    int32_t expected;
  };
  // Many cases use a record size that fits their fields, so that a check of the sum alone would
  // not catch them. In "huge count", 0x40000000 longs of 4 bytes make 2^32, which wraps to 0 in 32
  // bits; with the status byte that equals the declared size of 1. Client id 0 is refused because
  // a 0 in the place of an id ends the list of blocks.
  const Case cases[] = {
      {"record size 0", 0, {status}, 9, DB_FORMAT_MISMATCH},
      {"sizes do not add up", 9, {id, status}, 9, DB_FORMAT_MISMATCH},
      {"record size past the limit", 0x7fffffff, {id, status}, 9, DB_FORMAT_MISMATCH},
      {"no fields", 1, {}, 9, DB_FORMAT_MISMATCH},
      {"last field is no status field", 4, {id}, 9, DB_FORMAT_MISMATCH},
      {"type past the table", 2, {{KIND_NONE, 25, 1, 0, "X"}, status}, 9, DB_FORMAT_MISMATCH},
      {"negative type", 2, {{KIND_NONE, -1, 1, 0, "X"}, status}, 9, DB_FORMAT_MISMATCH},
      {"count 0", 1, {{KIND_NONE, TYPE_STRING, 0, 0, "X"}, status}, 9, DB_FORMAT_MISMATCH},
      {"negative count", 1, {{KIND_NONE, TYPE_LONG, -4, 0, "X"}, status}, 9, DB_FORMAT_MISMATCH},
      {"huge count", 1, {{KIND_NONE, TYPE_LONG, 0x40000000, 0, "X"}, status}, 9,
       DB_FORMAT_MISMATCH},
      {"fixed type counted twice", 37, {{KIND_NONE, TYPE_DATE, 2, 0, "D"}, status}, 9,
       DB_FORMAT_MISMATCH},
      {"key kind 5", 5, {{5, TYPE_LONG, 1, 0, "X"}, status}, 9, DB_FORMAT_MISMATCH},
      {"unknown kind bit", 5, {{0x10000 | KIND_TREE, TYPE_LONG, 1, 0, "X"}, status}, 9,
       DB_FORMAT_MISMATCH},
      {"bucket count past the limit", 5, {{KIND_HASH, TYPE_LONG, 1, 1 << 30, "X"}, status}, 9,
       DB_FORMAT_MISMATCH},
      {"100 tree keys", 401, manyTrees, 9, DB_FORMAT_MISMATCH},
      {"client id 0", 5, {id, status}, 0, DB_FORMAT_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new session for each case, so that no earlier refusal can influence the next one.
    auto s = NewSession();
    Reply r = Call(*s, CMD_DB_CREATE, CreateRequest("BAD", c.recordSize, c.fields, c.clientId));
    EXPECT_EQ(r.Long(), c.expected);
    EXPECT_EQ(r.Long(), -1);
    // The definition has to be refused before any file is made; a failed create must not leave a
    // partial database behind.
    EXPECT_FALSE(test::Exists(root_.File("BAD.zt")));
    EXPECT_FALSE(test::Exists(root_.File("BAD.ztr")));
  }
}

TEST_F(DbCommands, TruncatedAndOversizedDefinitionBlocks) {
  struct Case {
    const char* what;
    Payload payload;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing", Payload()});
  cases.push_back({"no definition", Payload().Long(0).Text("BAD")});
  // A field count far beyond what the payload holds is refused before
  // anything is allocated for it.
  cases.push_back({"billion fields", Payload().Long(0).Text("BAD").Long(5).Long(0)
                                         .Long(1000000000).Long(9)});
  // The longs after the path are record size 1, 0, one field and client id 9, then the field's
  // kind 0, type 3, count 1 and buckets 0. The last long stands where the name's length belongs,
  // and no characters follow it.
  cases.push_back({"name longer than the payload",
                   Payload().Long(0).Text("BAD").Long(1).Long(0).Long(1).Long(9)
                       .Long(0).Long(3).Long(1).Long(0).Long(0x7ffffff0)});
  // The same block with -5 as the name's length, which would turn into a huge number if taken as
  // unsigned. The closing 0 is the length of the second text.
  cases.push_back({"negative name length",
                   Payload().Long(0).Text("BAD").Long(1).Long(0).Long(1).Long(9)
                       .Long(0).Long(3).Long(1).Long(0).Long(-5).Long(0)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = NewSession();
    Reply r = Call(*s, CMD_DB_CREATE, c.payload);
    // Only failure is required here, not a particular status; the shape of the answer, a status
    // and -1 with nothing after it, is fixed.
    EXPECT_NE(r.Long(), DB_OK);
    EXPECT_EQ(r.Long(), -1);
    EXPECT_EQ(r.Remaining(), 0u);
  }
}

TEST_F(DbCommands, PathsOutsideTheRootAreRefused) {
  auto s = NewSession();
  // In the second path the first ".." only cancels "a" and the next one climbs above the root, so
  // looking at the start of the path is not enough. On Windows "C:BAD" is relative to a drive's
  // current folder. Drop takes a path of its own and so is tried with each one too.
  for (const char* path : {"../BAD", "a/../../BAD", "C:BAD"}) {
    SCOPED_TRACE(path);
    Reply r = Call(*s, CMD_DB_CREATE, CreateRequest(path));
    EXPECT_EQ(r.Long(), DB_CANT_OPEN);
    EXPECT_EQ(r.Long(), -1);
    EXPECT_EQ(Call(*s, CMD_DB_DROP, Payload().Text(path)).Long(), DB_CANT_OPEN);
  }
}

TEST_F(DbCommands, RecordCommandsBeforeAnOpenAnswerInTheirShape) {
  auto s = NewSession();
  // All five commands get the same payload, whatever they expect. With no database open the client
  // still needs a status and an end marker, since it reads the reply by the command's shape.
  for (int32_t command : {CMD_DB_CLEAR, CMD_DB_ADD, CMD_DB_UPDATE, CMD_DB_GET, CMD_DB_DELETE}) {
    Reply r = Call(*s, command, Values(1, "A"));
    EXPECT_EQ(r.Long(), DB_CANT_OPEN);
    EXPECT_EQ(r.Long(), kEndOfBlocks);
    EXPECT_EQ(r.Remaining(), 0u);
  }
  // These commands answer with a single long. For the count and the saved position there is no
  // status to carry the failure, so 0 stands for none.
  EXPECT_EQ(Call(*s, CMD_DB_LIVE_COUNT, Payload()).Long(), 0);
  EXPECT_EQ(Call(*s, CMD_DB_STORE_SAVE, Values(1, "A")).Long(), 0);
  EXPECT_EQ(Call(*s, CMD_DB_SET_RECORD, Payload().Long(3)).Long(), DB_CANT_OPEN);
  bool close = false;
  // Closing with nothing open still succeeds and still ends the connection.
  EXPECT_EQ(Call(*s, CMD_DB_CLOSE, Payload(), &close).Long(), DB_OK);
  EXPECT_TRUE(close);
}

TEST_F(DbCommands, AddAnswersTheStatusAndTheWholeRecordState) {
  auto s = NewSession();
  // An id other than the default 9 shows that the block carries the number this client chose.
  const int32_t handle = Create(*s, "CUST", 41);
  EXPECT_GT(handle, 0);
  Reply r = Call(*s, CMD_DB_ADD, Values(7, "EVA"));
  EXPECT_EQ(r.Long(), DB_OK);
  std::vector<Block> blocks = ReadRecordState(r, {{41, kCustomer}});
  EXPECT_EQ(r.Remaining(), 0u);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].id, 41);
  // Record numbers start at 1, so the first add makes record 1 current.
  EXPECT_EQ(blocks[0].currentRecord, 1);
  EXPECT_EQ(blocks[0].lastStatus, DB_OK);
  EXPECT_EQ(blocks[0].values[0], LongBytes(7));
  // The text comes back with its three characters, not padded to the field's 8 bytes.
  EXPECT_EQ(blocks[0].values[1], std::vector<uint8_t>({'E', 'V', 'A'}));
  EXPECT_EQ(blocks[0].values[2], std::vector<uint8_t>({0}));
  // A miss reports the position as it was.
  Reply miss = Call(*s, CMD_DB_GET, Payload().Long(0).Long(KEY_EQUAL).Long(0).Raw(
                                        Values(8, "").data().data(), Values(8, "").data().size()));
  // Only ID 7 exists, so the search for 8 fails, yet a block still follows the status.
  EXPECT_NE(miss.Long(), DB_OK);
  blocks = ReadRecordState(miss, {{41, kCustomer}});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].currentRecord, 1);
}

TEST_F(DbCommands, DeleteAnswersTheRecordAsItNowIs) {
  auto s = NewSession();
  Create(*s, "CUST", 41);
  ASSERT_EQ(Call(*s, CMD_DB_ADD, Values(7, "EVA")).Long(), DB_OK);
  // An empty payload is a cut request. It gets DB_READ_ERROR and no blocks, and it deletes
  // nothing, since the complete request that follows succeeds.
  Reply cut = Call(*s, CMD_DB_DELETE, Payload());
  EXPECT_EQ(cut.Long(), DB_READ_ERROR);
  EXPECT_EQ(cut.Long(), kEndOfBlocks);
  Reply r = Call(*s, CMD_DB_DELETE, Payload().Long(1));
  EXPECT_EQ(r.Long(), DB_OK);
  std::vector<Block> blocks = ReadRecordState(r, {{41, kCustomer}});
  ASSERT_EQ(blocks.size(), 1u);
  // The deleted record stays current and its status byte becomes RECORD_DELETED, while the live
  // count falls to 0. The second delete therefore meets the mark and reports DB_RECORD_DELETED.
  EXPECT_EQ(blocks[0].currentRecord, 1);
  EXPECT_EQ(blocks[0].values[2], std::vector<uint8_t>({RECORD_DELETED}));
  EXPECT_EQ(Call(*s, CMD_DB_LIVE_COUNT, Payload()).Long(), 0);
  Reply again = Call(*s, CMD_DB_DELETE, Payload().Long(1));
  EXPECT_EQ(again.Long(), DB_RECORD_DELETED);
}

TEST_F(DbCommands, BadRecordValuesChangeNothing) {
  auto s = NewSession();
  Create(*s, "CUST");
  ASSERT_EQ(Call(*s, CMD_DB_ADD, Values(7, "EVA")).Long(), DB_OK);
  struct Case {
    const char* what;
    Payload payload;
    int32_t expected;
  };
  const uint8_t zero = 0;
  std::vector<Case> cases;
  // Eight characters do not fit a text field of count 8, so the longest name it can take is
  // shorter than its count.
  cases.push_back({"text longer than its field", Values(8, "ABCDEFGH"), DB_TEXT_TOO_LONG});
  // The ID field holds 4 bytes but the request announces 8 and supplies them, so the payload is
  // consistent in itself and only the comparison with the field's size can refuse it.
  cases.push_back({"raw value of another size",
                   Payload().Long(8).Long(8).Long(0).Text("A").Long(1).Raw(&zero, 1),
                   DB_FORMAT_MISMATCH});
  // Ends after the name, leaving out the status value.
  cases.push_back({"short block", Payload().Long(4).Long(8).Text("A"), DB_READ_ERROR});
  cases.push_back({"text length past the payload",
                   Payload().Long(4).Long(8).Long(0x7fffffff), DB_READ_ERROR});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = Call(*s, CMD_DB_ADD, c.payload);
    EXPECT_EQ(r.Long(), c.expected);
    EXPECT_EQ(r.Long(), kEndOfBlocks);
    EXPECT_EQ(r.Remaining(), 0u);
  }
  // The one good record is still the only one: none of the refused adds stored anything.
  EXPECT_EQ(Call(*s, CMD_DB_LIVE_COUNT, Payload()).Long(), 1);
}

TEST_F(DbCommands, PositionsAreKeptPerDatabaseUpToALimit) {
  auto s = NewSession();
  Create(*s, "CUST");
  ASSERT_EQ(Call(*s, CMD_DB_ADD, Values(7, "EVA")).Long(), DB_OK);
  std::vector<int32_t> ids;
  // Fills the limit exactly. The save after the loop must then answer 0, and releasing one
  // position makes room for one more.
  for (size_t i = 0; i < kMaxStoresPerDatabase; ++i) {
    ids.push_back(Call(*s, CMD_DB_STORE_SAVE, Values(7, "EVA")).Long());
    EXPECT_NE(ids.back(), 0);
  }
  EXPECT_EQ(Call(*s, CMD_DB_STORE_SAVE, Values(7, "EVA")).Long(), 0);
  EXPECT_EQ(Call(*s, CMD_DB_STORE_RELEASE, Payload().Long(ids[0])).Long(), 0);
  EXPECT_NE(Call(*s, CMD_DB_STORE_SAVE, Values(7, "EVA")).Long(), 0);
  Reply restored = Call(*s, CMD_DB_STORE_RESTORE, Payload().Long(ids[1]));
  EXPECT_EQ(restored.Long(), DB_OK);
  // After the status comes the client id, 9 by default in Create, and then the record number.
  EXPECT_EQ(restored.Long(), 9);
  EXPECT_EQ(restored.Long(), 1);  // the record current at the save
  // A store is used once; an unknown id restores nothing.
  Reply again = Call(*s, CMD_DB_STORE_RESTORE, Payload().Long(ids[1]));
  EXPECT_EQ(again.Long(), DB_UNKNOWN_COMMAND);
}

TEST_F(DbCommands, BindingNeedsAnOpenParentAndNoCycle) {
  const std::vector<FieldDef>& parentFields = kListParent;
  const std::vector<FieldDef> childFields = {
      {KIND_NONE, TYPE_LINK, 1, 0, "LINK"},
      {KIND_LIST, TYPE_LIST, 1, 0, "MORE"},
      {KIND_NONE, TYPE_REC_INFO, 1, 0, ""},
  };
  auto ps = NewSession();
  auto cs = NewSession();
  // 17 is 4 for ID, 12 for the list anchor and 1 for the status. The child's 33 is 20 for the
  // link, 12 for its own list anchor and 1 for the status.
  Reply pr = Call(*ps, CMD_DB_CREATE, CreateRequest("PARENT", 17, parentFields, 1));
  ASSERT_EQ(pr.Long(), DB_OK);
  const int32_t parent = pr.Long();
  Reply cr = Call(*cs, CMD_DB_CREATE, CreateRequest("CHILD", 33, childFields, 2));
  ASSERT_EQ(cr.Long(), DB_OK);
  const int32_t child = cr.Long();
  auto bind = [&](Session& s, int32_t handle, int32_t field) {
    // The first long is the parent's handle and the last is the index of the parent's field that
    // anchors the list.
    return Call(s, CMD_DB_BIND_PARENT, Payload().Long(handle).Long(1).Long(0).Long(field)).Long();
  };
  // Flipping bits of a real handle gives a number that is certain to differ from it.
  EXPECT_EQ(bind(*cs, parent ^ 0x5a5a, 1), kUnknownParentStatus);
  EXPECT_EQ(bind(*cs, child, 1), kUnknownParentStatus);  // itself
  // Field 0 is the plain ID and cannot anchor a list; index 3 below is one past the parent's last
  // field.
  EXPECT_EQ(bind(*cs, parent, 0), DB_NOT_A_FIELD);
  EXPECT_EQ(bind(*cs, parent, 3), DB_NOT_A_FIELD);
  EXPECT_EQ(bind(*cs, parent, 1), DB_OK);
  // Field 1 of the child is a list as well, so it is the cycle and not the kind of field that gets
  // this binding refused.
  EXPECT_EQ(bind(*ps, child, 1), DB_NOT_A_FIELD);  // the parent below its own child
  // A record operation of the child reports the parent only with what it
  // changed there: the anchor of the list, not the other fields.
  ASSERT_EQ(Call(*ps, CMD_DB_ADD, RawValues({4, 12, 1}, 5)).Long(), DB_OK);
  Reply cleared = Call(*cs, CMD_DB_CLEAR, Payload());
  EXPECT_EQ(cleared.Long(), DB_OK);
  // Clearing the child's record leaves the parent untouched, so only the child's own block is
  // sent.
  EXPECT_EQ(ReadRecordState(cleared, {{1, parentFields}, {2, childFields}}).size(), 1u);
  Reply r = Call(*cs, CMD_DB_ADD, RawValues({20, 12, 1}, 0));
  EXPECT_EQ(r.Long(), DB_OK);
  std::vector<Block> blocks = ReadRecordState(r, {{1, parentFields}, {2, childFields}});
  EXPECT_EQ(r.Remaining(), 0u);
  ASSERT_EQ(blocks.size(), 2u);
  // The database that was asked comes first, the parent it changed after it.
  EXPECT_EQ(blocks[0].id, 2);
  EXPECT_EQ(blocks[0].values[0].size(), 20u);
  EXPECT_EQ(blocks[0].values[2].size(), 1u);
  EXPECT_EQ(blocks[1].id, 1);
  EXPECT_EQ(blocks[1].currentRecord, 1);
  EXPECT_TRUE(blocks[1].values[0].empty());
  EXPECT_EQ(blocks[1].values[1].size(), 12u);
  EXPECT_TRUE(blocks[1].values[2].empty());
  // The parent's session ends: the child is unbound, not closed.
  ps.reset();
  EXPECT_EQ(table_.Find(parent), nullptr);
  // The child goes on answering after its parent is gone from the table, for counting as well as
  // for positioning.
  EXPECT_EQ(Call(*cs, CMD_DB_LIVE_COUNT, Payload()).Long(), 1);  // the entry added above
  EXPECT_EQ(Call(*cs, CMD_DB_SET_RECORD, Payload().Long(0)).Long(), DB_OK);
}

// A parent and its list child on two connections, used at once from three
// threads (adds to the list, reads of the parent, bindings made again): the
// per-database locks must keep them apart without deadlock.
TEST_F(DbCommands, BoundDatabasesOnTwoConnectionsAtOnce) {
  const std::vector<FieldDef>& parentFields = kListParent;
  const std::vector<FieldDef> childFields = {
      {KIND_NONE, TYPE_LINK, 1, 0, "LINK"},
      {KIND_TREE, TYPE_LONG, 1, 0, "VALUE"},
      {KIND_NONE, TYPE_REC_INFO, 1, 0, ""},
  };
  auto ps = NewSession();
  auto cs = NewSession();
  auto other = NewSession();
  Reply pr = Call(*ps, CMD_DB_CREATE, CreateRequest("PARENT", 17, parentFields, 1));
  ASSERT_EQ(pr.Long(), DB_OK);
  const int32_t parent = pr.Long();
  // 25 is 20 for the link, 4 for VALUE and 1 for the status.
  ASSERT_EQ(Call(*cs, CMD_DB_CREATE, CreateRequest("CHILD", 25, childFields, 2)).Long(), DB_OK);
  ASSERT_EQ(Call(*other, CMD_DB_CREATE, CreateRequest("OTHER", 25, childFields, 3)).Long(),
            DB_OK);
  // One payload serves both children: each asks for the same field 1 of the same parent, so a
  // successful bind takes the field from the sibling.
  const Payload bind = Payload().Long(parent).Long(1).Long(0).Long(1);
  ASSERT_EQ(Call(*cs, CMD_DB_BIND_PARENT, bind).Long(), DB_OK);
  // Records exist before the threads start, so each read of the first or last one must succeed
  // whatever the other threads are doing.
  for (int32_t id = 1; id <= 3; ++id) {
    ASSERT_EQ(Call(*ps, CMD_DB_ADD, RawValues({4, 12, 1}, id)).Long(), DB_OK);
  }
  constexpr int kRounds = 150;
  std::atomic<int> added{0};
  // This thread and the binding thread both send requests through cs, so one session is also
  // entered from two threads at once.
  std::thread adds([&] {
    for (int i = 0; i < kRounds; ++i) {
      // A failed add is not an error here, because the field may belong to the other child at that
      // moment; only successes are counted.
      if (Call(*cs, CMD_DB_ADD, RawValues({20, 4, 1}, 0)).Long() == DB_OK) ++added;
    }
  });
  std::thread reads([&] {
    for (int i = 0; i < kRounds; ++i) {
      Payload get = Payload().Long(-1).Long(i % 2 == 0 ? KEY_FIRST : KEY_LAST).Long(0);
      Payload values = RawValues({4, 12, 1}, 0);
      get.Raw(values.data().data(), values.data().size());
      EXPECT_EQ(Call(*ps, CMD_DB_GET, get).Long(), DB_OK);
    }
  });
  std::thread binds([&] {
    // Another child takes the list field over and gives it back.
    for (int i = 0; i < kRounds / 3; ++i) {
      EXPECT_EQ(Call(*other, CMD_DB_BIND_PARENT, bind).Long(), DB_OK);
      // Each round ends with cs holding the field again, so adds can succeed between rounds and
      // after the last one.
      EXPECT_EQ(Call(*cs, CMD_DB_BIND_PARENT, bind).Long(), DB_OK);
    }
  });
  adds.join();
  reads.join();
  binds.join();
  // Adds made while the other child held the field fail with -37; the rest
  // all stand.
  EXPECT_GT(added.load(), 0);
  // Had an add reported success without storing its record, or stored one while reporting failure,
  // the two numbers would differ.
  EXPECT_EQ(Call(*cs, CMD_DB_LIVE_COUNT, Payload()).Long(), added.load());
}

TEST_F(DbCommands, ClosingEndsTheConnectionAndFreesTheHandle) {
  auto s = NewSession();
  const int32_t handle = Create(*s, "CUST");
  // Shows that the handle was registered, so that its absence after the close means something.
  ASSERT_NE(table_.Find(handle), nullptr);
  bool close = false;
  EXPECT_EQ(Call(*s, CMD_DB_CLOSE, Payload(), &close).Long(), DB_OK);
  EXPECT_TRUE(close);
  EXPECT_EQ(table_.Find(handle), nullptr);
  // A session that ends without a close closes its database.
  auto t = NewSession();
  // The name is used again after the close, and create accepts it although the first database was
  // closed and not dropped.
  const int32_t other = Create(*t, "CUST");
  t.reset();
  EXPECT_EQ(table_.Find(other), nullptr);
}

TEST_F(DbCommands, DropRemovesTheDatabaseBelowTheRoot) {
  {
    auto s = NewSession();
    Create(*s, "CUST");
  }
  // The session above has ended and its files remain: ending a session closes the database but
  // does not remove it.
  ASSERT_TRUE(test::Exists(root_.File("CUST.ztr")));
  auto s = NewSession();
  // Drop works by path from a session that has opened nothing.
  EXPECT_EQ(Call(*s, CMD_DB_DROP, Payload().Text("CUST")).Long(), DB_OK);
  EXPECT_FALSE(test::Exists(root_.File("CUST.ztr")));
  EXPECT_FALSE(test::Exists(root_.File("CUST.t01")));
}

}  // namespace
}  // namespace zt::server
