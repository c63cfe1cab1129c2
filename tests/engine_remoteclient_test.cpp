// The remote database client against a scripted server: the request blocks
// it sends, and what it makes of replies a real server never sends.
#include <gtest/gtest.h>

#include <cstring>

#include "core/Database.h"
#include "database/Dbstore.h"
#include "core/Dbtypes.h"
#include "database/Dbremote.h"
#include "remote/Dbwire.h"
#include "remote_fake_server.h"
#include "test_util.h"

namespace zt {
namespace {

using test::Bytes;
using test::FakeServer;
using namespace wire;

// An offset without four whole bytes behind it gives 0, so a payload that is too short fails a
// comparison instead of being read past its end. memcpy is used because the offset need not be
// aligned.
int32_t LongAt(const std::vector<uint8_t>& p, size_t at) {
  int32_t v = 0;
  if (at + 4 <= p.size()) std::memcpy(&v, p.data() + at, 4);
  return v;
}

// Reads the client object id out of an open request: options, mode, path,
// then record size, current record, field count and the id.
int32_t ClientIdOf(const std::vector<uint8_t>& openPayload) {
  // The path's length is at offset 8 and its text starts at 12. Three longs follow the text, so
  // for the nine characters of "data/CUST" the id is at 12 + 9 + 12 = 33.
  const size_t path = static_cast<size_t>(LongAt(openPayload, 8));
  return LongAt(openPayload, 12 + path + 12);
}

// ID (long, tree key), NAME (text of 8, hash key), CITY (text of 12), status.
struct Customer {
  int32_t id = 0;
  char name[8] = {};
  char city[12] = {};
  uint8_t status = 0;
  // The database keeps to the addresses of the members above. Being declared last it is destroyed
  // first, while those buffers still exist.
  TztDatabase db;

  // The order of the AddField calls sets the field indexes that the scripted replies use: id 0,
  // name 1, city 2, status 3. The bucket count is for index 1, the hash key. The sizes add up to a
  // record of 4 + 8 + 12 + 1 = 25 bytes.
  Customer() {
    db.AddField(KIND_TREE | KEY_UNIQUE, &id, TYPE_LONG, 1, "ID", "");
    db.AddField(KIND_HASH, name, TYPE_STRING, 8, "NAME", "");
    db.AddField(KIND_NONE, city, TYPE_STRING, 12, "CITY", "");
    db.AddField(KIND_NONE, &status, TYPE_REC_INFO, 1, "", "");
    db.SetBucketCount(1, 31);
  }
};

// A server that opens every database as handle 77 and answers the other
// commands through more.
class RemoteClientScripted : public ::testing::Test {
 protected:
  // Opening and closing are answered here, so a test scripts only the commands it is about. A
  // later call replaces the server of an earlier one.
  void Start(FakeServer::Script more) {
    server_ = std::make_unique<FakeServer>(
        [this, more](int32_t command,
                     const std::vector<uint8_t>& payload) -> std::optional<test::Reply> {
          if (command == CMD_DB_OPEN || command == CMD_DB_CREATE) {
            // The id is chosen by the client at open, so a reply that has to name the object can
            // only be put together from what the request carried.
            client_id_ = ClientIdOf(payload);
            // A successful open is answered with the status 0 and then the handle.
            return Bytes().Long(0).Long(77);
          }
          if (command == CMD_DB_CLOSE) return Bytes().Long(0);
          return more(command, payload);
        });
  }

  // The ASSERT macros need a function that returns void. A failure here leaves this helper, but
  // not the test that called it.
  void OpenCustomer(Customer* c) {
    ASSERT_EQ(c->db.Open(server_->Address("data/CUST")), DB_OK);
    ASSERT_TRUE(c->db.Connected);
    ASSERT_EQ(c->db.ServerHandle, 77);
    ASSERT_NE(c->db.ClientId, 0);
  }

  std::unique_ptr<FakeServer> server_;
  // The script sets this while the client in the test's thread waits for its reply, hence the
  // atomic.
  std::atomic<int32_t> client_id_{0};
};

TEST_F(RemoteClientScripted, OpenSendsOptionsModePathAndTheWholeCatalogue) {
  Start([](int32_t, const std::vector<uint8_t>&) { return std::nullopt; });
  Customer c;
  // A value other than zero makes the current record recognizable in the request.
  c.db.CurrentRecord = 5;
  ASSERT_EQ(c.db.Open(server_->Address("data/CUST"), 1, OPEN_READ_ONLY), DB_OK);
  std::vector<uint8_t> p = server_->LastPayload(CMD_DB_OPEN);
  Bytes expected;
  // The path goes without the prefix and the server's address: only what follows the first slash
  // reaches the server.
  expected.Long(1).Long(OPEN_READ_ONLY).Text("data/CUST");
  // Record size, current record, number of fields and client id come before the fields. Each field
  // is then kind, type, length, bucket count and two texts; the bucket count is 31 for NAME and 0
  // for the others.
  expected.Long(25).Long(5).Long(4).Long(c.db.ClientId);
  expected.Long(static_cast<int32_t>(KIND_TREE | KEY_UNIQUE)).Long(TYPE_LONG).Long(1).Long(0);
  expected.Text("ID").Text("");
  expected.Long(KIND_HASH).Long(TYPE_STRING).Long(8).Long(31).Text("NAME").Text("");
  expected.Long(KIND_NONE).Long(TYPE_STRING).Long(12).Long(0).Text("CITY").Text("");
  expected.Long(KIND_NONE).Long(TYPE_REC_INFO).Long(1).Long(0).Text("").Text("");
  EXPECT_EQ(p, expected.data());
  EXPECT_EQ(c.db.Close(), DB_OK);
  EXPECT_FALSE(c.db.Connected);
  EXPECT_EQ(c.db.ClientId, 0);
  // Close tells the server exactly once and also gives up the client id.
  EXPECT_EQ(server_->Count(CMD_DB_CLOSE), 1);
}

TEST_F(RemoteClientScripted, CreateSendsNoModeWord) {
  Start([](int32_t, const std::vector<uint8_t>&) { return std::nullopt; });
  Customer c;
  ASSERT_EQ(c.db.Create(server_->Address("CUST"), 0), DB_OK);
  // Without the mode word everything after the options sits four bytes earlier than in an open
  // request, so the text of the path starts at 8.
  std::vector<uint8_t> p = server_->LastPayload(CMD_DB_CREATE);
  EXPECT_EQ(LongAt(p, 0), 0);
  EXPECT_EQ(LongAt(p, 4), 4);  // the path's length follows the options word
  EXPECT_EQ(std::string(p.begin() + 8, p.begin() + 12), "CUST");
}

TEST_F(RemoteClientScripted, ClientIdsAreUniqueAmongOpenObjects) {
  Start([](int32_t, const std::vector<uint8_t>&) { return std::nullopt; });
  Customer a;
  Customer b;
  OpenCustomer(&a);
  OpenCustomer(&b);
  EXPECT_NE(a.db.ClientId, b.db.ClientId);
  // FindObject leads from an id back to its object, which is how a block in a reply finds its
  // target. An id stops leading anywhere once its object is closed.
  EXPECT_EQ(remote::FindObject(a.db.ClientId), &a.db);
  EXPECT_EQ(remote::FindObject(b.db.ClientId), &b.db);
  // Close sets ClientId to 0, so the id has to be copied before.
  const int32_t gone = a.db.ClientId;
  a.db.Close();
  EXPECT_EQ(remote::FindObject(gone), nullptr);
}

TEST_F(RemoteClientScripted, RecordValuesGoByTypeAndAnUnterminatedTextGoesEmpty) {
  // The second 0 is an empty record state: the server has nothing to change in the client's
  // object.
  Start([](int32_t, const std::vector<uint8_t>&) { return Bytes().Long(0).Long(0); });
  Customer c;
  OpenCustomer(&c);
  c.id = 42;
  // Eight characters leave no room for a terminator in a field of 8. Such a text is sent as an
  // empty one, not cut short and not read on into the next field.
  std::memcpy(c.name, "ABCDEFGH", 8);  // fills the field: no terminator
  std::strcpy(c.city, "Oslo");
  c.status = 0x80;
  ASSERT_EQ(c.db.AddRecord(), DB_OK);
  Bytes expected;
  expected.Long(4).Long(42).Text("").Text("Oslo").Long(1);
  expected.Raw(&c.status, 1);
  EXPECT_EQ(server_->LastPayload(CMD_DB_ADD), expected.data());
}

TEST_F(RemoteClientScripted, ABlockNamingSomeFieldsChangesOnlyThose) {
  // The reply is the status, then a block: object id, record 9, a word not checked here, list
  // ordinal 2 and list entry 3. Then come pairs of field index and value. An index of -1 ends the
  // fields, and an object id of 0 ends the blocks.
  Start([this](int32_t command, const std::vector<uint8_t>&) -> std::optional<test::Reply> {
    if (command != CMD_DB_GET) return std::nullopt;
    return Bytes().Long(0).Long(client_id_).Long(9).Long(0).Long(2).Long(3)
        .Long(2).Text("Bergen").Long(-1).Long(0);
  });
  Customer c;
  OpenCustomer(&c);
  c.id = 7;
  std::strcpy(c.name, "KARI");
  std::strcpy(c.city, "Oslo-sentrum");  // 12 characters: the terminator is gone too
  ASSERT_EQ(c.db.GetRecord(0, KEY_EQUAL, 0), DB_OK);
  EXPECT_EQ(c.db.CurrentRecord, 9);
  EXPECT_EQ(c.db.ListOrdinal, 2);
  EXPECT_EQ(c.db.ListEntry, 3);
  EXPECT_EQ(c.id, 7);
  EXPECT_STREQ(c.name, "KARI");
  // All 12 bytes are compared: the rest of the field must be zeroed, or the end of the longer old
  // text would remain behind "Bergen".
  EXPECT_EQ(std::string(c.city, 12), std::string("Bergen\0\0\0\0\0\0", 12));
}

TEST_F(RemoteClientScripted, AnEmptyRecordStateLeavesEverythingAndTheStatusStands) {
  // The status is followed by the 0 that ends the blocks at once, so no object is named and
  // nothing is to be changed.
  Start([](int32_t, const std::vector<uint8_t>&) { return Bytes().Long(DB_END_OF_FILE).Long(0); });
  Customer c;
  OpenCustomer(&c);
  c.db.CurrentRecord = 4;
  c.db.LastStatus = 0;
  c.id = 5;
  EXPECT_EQ(c.db.GetRecord(-1, KEY_NEXT, 0), DB_END_OF_FILE);
  EXPECT_EQ(c.db.CurrentRecord, 4);
  // The status is only returned; LastStatus belongs to the record state and keeps its value when
  // that is empty.
  EXPECT_EQ(c.db.LastStatus, 0);
  EXPECT_EQ(c.id, 5);
}

// Replies that fail the record state: nothing of them reaches the object,
// not even the blocks or fields before the fault.
TEST_F(RemoteClientScripted, ABrokenRecordStateChangesNothing) {
  struct Case {
    const char* what;
    // The reply is built when the request arrives, because the id it must name is not known before
    // the open.
    std::function<Bytes(int32_t id)> reply;
  };
  const Case cases[] = {
      {"text longer than its field",
       [](int32_t id) {
         // Field 0 gets a valid 99 first. Then "Bergen-sentrum", 14 characters, is meant for the
         // 12 bytes of city.
         return Bytes().Long(0).Long(id).Long(9).Long(0).Long(0).Long(0)
             .Long(0).Long(99).Long(2).Text("Bergen-sentrum").Long(-1).Long(0);
       }},
      {"field index past the catalogue",
       [](int32_t id) {
         // The catalogue has the indexes 0 to 3, so 4 is the first one outside it.
         return Bytes().Long(0).Long(id).Long(9).Long(0).Long(0).Long(0)
             .Long(0).Long(99).Long(4).Long(-1).Long(0);
       }},
      {"unknown object",
       [](int32_t id) {
         // The first block is complete and correct, and the second names an id that no object has.
         // The correct block must be held back too, so the whole state has to be checked before
         // any of it is applied.
         return Bytes().Long(0).Long(id).Long(9).Long(0).Long(0).Long(0).Long(0).Long(99)
             .Long(-1).Long(id + 100000).Long(1).Long(0).Long(0).Long(0).Long(-1).Long(0);
       }},
      {"negative text length",
       [](int32_t id) {
         // A length of -3 must fail as a broken state and not be taken for a very large size.
         return Bytes().Long(0).Long(id).Long(9).Long(0).Long(0).Long(0).Long(2).Long(-3)
             .Long(-1).Long(0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start([this, &c](int32_t command, const std::vector<uint8_t>&) -> std::optional<test::Reply> {
      if (command != CMD_DB_UPDATE) return std::nullopt;
      return c.reply(client_id_);
    });
    Customer cust;
    OpenCustomer(&cust);
    cust.db.CurrentRecord = 3;
    cust.id = 12;
    std::strcpy(cust.city, "Oslo");
    // The status word in each of these replies is 0, but a broken record state turns the result
    // into a read error.
    EXPECT_EQ(cust.db.UpdateRecord(), DB_READ_ERROR);
    EXPECT_EQ(cust.db.CurrentRecord, 3);
    EXPECT_EQ(cust.id, 12);
    EXPECT_STREQ(cust.city, "Oslo");
    // The client closes while its server can still answer. The server then has to go before the
    // test ends, because its script refers to the local cases and server_ outlives them.
    cust.db.Close();
    server_.reset();
  }
}

TEST_F(RemoteClientScripted, GetRecordIsTriedExactlyThreeTimes) {
  // Each reply names an object nobody holds: the record state fails, the
  // connection stays in step, and the client tries again.
  Start([](int32_t command, const std::vector<uint8_t>&) -> std::optional<test::Reply> {
    // The reply breaks off after the unknown id, so no bytes are left over that the next request
    // could take for its answer.
    if (command == CMD_DB_GET) return Bytes().Long(0).Long(-77);
    if (command == CMD_DB_SLOT_COUNT) return Bytes().Long(12);
    return std::nullopt;
  });
  Customer c;
  OpenCustomer(&c);
  EXPECT_EQ(c.db.GetRecord(0, KEY_FIRST, 0), DB_READ_ERROR);
  EXPECT_EQ(server_->Count(CMD_DB_GET), 3);
  // The 12 can only come out right if the client read the three failed replies exactly to their
  // ends.
  EXPECT_EQ(c.db.RecordCount(), 12);  // the connection is still usable
}

TEST_F(RemoteClientScripted, ACompleteGetRecordEndsAtOnceWhateverItsStatus) {
  Start([](int32_t command, const std::vector<uint8_t>&) -> std::optional<test::Reply> {
    // The status is the one a broken reply leads to, but the record state behind it is complete.
    // Only a broken state causes another try, so a single request is sent.
    if (command == CMD_DB_GET) return Bytes().Long(DB_READ_ERROR).Long(0);
    return std::nullopt;
  });
  Customer c;
  OpenCustomer(&c);
  EXPECT_EQ(c.db.GetRecord(0, KEY_FIRST, 0), DB_READ_ERROR);
  EXPECT_EQ(server_->Count(CMD_DB_GET), 1);
}

TEST_F(RemoteClientScripted, AConnectionDroppedMidReplyGivesAStatusAndNoPartialRecord) {
  Start([this](int32_t command, const std::vector<uint8_t>&) -> std::optional<test::Reply> {
    if (command != CMD_DB_GET) return std::nullopt;
    // The status and half a block, then the server is gone.
    return Bytes().Long(0).Long(client_id_).Long(9).Long(0).Long(0).Long(0)
        .Long(0).Long(99).AndDrop();
  });
  Customer c;
  OpenCustomer(&c);
  c.id = 12;
  c.db.CurrentRecord = 3;
  const int32_t result = c.db.GetRecord(0, KEY_EQUAL, 0);
  // Which of the two comes back depends on whether the lost connection shows while receiving or
  // while sending again.
  EXPECT_TRUE(result == DB_READ_ERROR || result == DB_WRITE_ERROR) << result;
  // The reply had already named record 9 and the value 99 when it broke off; neither may show in
  // the object.
  EXPECT_EQ(c.db.CurrentRecord, 3);
  EXPECT_EQ(c.id, 12);
}

TEST_F(RemoteClientScripted, SetCurrentRecordTakesTheRecordWhateverTheStatus) {
  Start([](int32_t command, const std::vector<uint8_t>&) -> std::optional<test::Reply> {
    if (command == CMD_DB_SET_RECORD) return Bytes().Long(DB_NO_SUCH_RECORD);
    return std::nullopt;
  });
  Customer c;
  OpenCustomer(&c);
  EXPECT_EQ(c.db.SetCurrentRecord(40), DB_NO_SUCH_RECORD);
  // The record number is taken over although the server refused it, so a caller has to look at the
  // status and not at CurrentRecord.
  EXPECT_EQ(c.db.CurrentRecord, 40);
  EXPECT_EQ(LongAt(server_->LastPayload(CMD_DB_SET_RECORD), 0), 40);
}

TEST_F(RemoteClientScripted, PositionsAreTheServersStoreIds) {
  Start([this](int32_t command, const std::vector<uint8_t>&) -> std::optional<test::Reply> {
    // Saving returns only a number. The position itself stays on the server, and the store object
    // keeps the id 31 to name it later.
    if (command == CMD_DB_STORE_SAVE) return Bytes().Long(31);
    if (command == CMD_DB_STORE_RESTORE) {
      // The restore reply carries a block without fields: it moves the current record to 6 and
      // changes no values.
      return Bytes().Long(0).Long(client_id_).Long(6).Long(0).Long(0).Long(0).Long(-1).Long(0);
    }
    if (command == CMD_DB_STORE_RELEASE) return Bytes().Long(0);
    return std::nullopt;
  });
  Customer c;
  OpenCustomer(&c);
  std::unique_ptr<TztdbStore> saved = c.db.SavePosition();
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->RemoteId(), 31);
  // The store is handed over with std::move, so saved is empty afterwards and cannot be restored
  // twice.
  EXPECT_EQ(c.db.RestorePosition(std::move(saved)), DB_OK);
  EXPECT_EQ(LongAt(server_->LastPayload(CMD_DB_STORE_RESTORE), 0), 31);
  EXPECT_EQ(c.db.CurrentRecord, 6);
  c.db.ReleasePosition(c.db.SavePosition());
  EXPECT_EQ(LongAt(server_->LastPayload(CMD_DB_STORE_RELEASE), 0), 31);
  // Without a store there is no id to send, and the result is DB_UNKNOWN_COMMAND.
  EXPECT_EQ(c.db.RestorePosition(nullptr), DB_UNKNOWN_COMMAND);
}

TEST_F(RemoteClientScripted, ShortOpenReplyIsAReadError) {
  // The test has a server of its own because the one from Start answers each open by itself, with
  // a whole reply.
  FakeServer shortOpen([](int32_t command, const std::vector<uint8_t>&) -> std::optional<test::Reply> {
    // After the status 0 only two of the handle's four bytes arrive before the connection ends.
    if (command == CMD_DB_OPEN) return Bytes().Long(0).Raw("\x01\x02", 2).AndDrop();
    return std::nullopt;
  });
  Customer c;
  EXPECT_EQ(c.db.Open(shortOpen.Address("CUST")), DB_READ_ERROR);
  EXPECT_FALSE(c.db.Connected);
  // The object counts as open although it has no connection, so Close is still needed and succeeds
  // without a server.
  EXPECT_TRUE(c.db.IsOpen);
  EXPECT_EQ(c.db.Close(), DB_OK);  // nothing left to tell the server
}

TEST_F(RemoteClientScripted, OpenAttachesTheChangeLogAgainAsALocalFile) {
  // The folder is declared before the customer and so outlives it: the log file is let go before
  // its folder is removed.
  test::TempDir dir;
  Start([](int32_t, const std::vector<uint8_t>&) { return std::nullopt; });
  Customer c;
  // The log is set up before the first open and goes to a local path, while the database itself is
  // on the server.
  ASSERT_EQ(c.db.SetChangeLog(dir.File("cust.log"), 0, 1), DB_OK);
  OpenCustomer(&c);
  EXPECT_NE(c.db.LogFile, nullptr);
  c.db.Close();
  EXPECT_EQ(c.db.LogFile, nullptr);
  // Close lets go of the file but leaves LogActive set, which is what makes the next open attach
  // the log again.
  EXPECT_TRUE(c.db.LogActive);
  OpenCustomer(&c);
  EXPECT_NE(c.db.LogFile, nullptr);
}

TEST_F(RemoteClientScripted, CountsAreZeroWhenTheServerIsGone) {
  // Only open and close get an answer, so the first count already meets a server that does not
  // reply.
  Start([](int32_t, const std::vector<uint8_t>&) { return std::nullopt; });
  Customer c;
  OpenCustomer(&c);
  // The counts have no way to return a status: 0 may mean an empty database or a lost server.
  EXPECT_EQ(c.db.LiveRecordCount(), 0);
  EXPECT_EQ(c.db.RecordCount(), 0);
}

}  // namespace
}  // namespace zt
