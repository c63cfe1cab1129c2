// dbsrv's protocol code without sockets: message assembly and checking, and
// the handling of hostile requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/Dbstatus.h"
#include "base/Endian.h"
#include "Session.h"
#include "Wireio.h"
#include "remote/Dbwire.h"
#include "test_util.h"
#include "wire_bytes.h"

namespace zt::server {
namespace {

using test::Bytes;
using test::PutLong;
using test::PutString;

// FrameReader in these tests starts from the same seed and key as ClientSide; with either one
// different, the tokens of the two sides would disagree from the first message on.
constexpr uint32_t kSeed = 0xC0FFEE11u;
constexpr uint32_t kKey = 0x12345678u;

// Messages as a genuine client builds them, tokens in order.
class ClientSide {
 public:
  // The length word counts the header as well as the payload, so a message without payload
  // announces the header size alone. Each call uses up one token, so messages have to be fed to a
  // reader in the order they were built here.
  Bytes Message(int32_t command, const Bytes& payload) {
    Bytes m;
    PutLong(&m, static_cast<int32_t>(wire::kHeaderSize + payload.size()));
    PutLong(&m, static_cast<int32_t>(wire::NextToken(&seed_, &counter_, kKey)));
    PutLong(&m, command);
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
  }

 private:
  // NextToken advances both values in place. A client therefore matches one reader from its first
  // message on, and each test case that builds new messages starts with a new client.
  uint32_t seed_ = kSeed;
  int32_t counter_ = wire::kInitialCounter;
};

struct Frame {
  int32_t command;
  Bytes payload;
};

// Feeds stream in pieces of chunk bytes; stops at the first bad message.
std::vector<Frame> FeedInPieces(const Bytes& stream, size_t chunk, bool* bad) {
  // A new reader for each call puts the token sequence back at its start, which lets the callers
  // feed the same stream again with another chunk size.
  FrameReader reader(kSeed, kKey);
  std::vector<Frame> frames;
  *bad = false;
  for (size_t at = 0; at < stream.size();) {
    size_t piece = std::min(chunk, stream.size() - at);
    size_t off = 0;
    // Feed may take less than it is offered, so the rest of the piece is offered again from off.
    // When the whole stream is one piece, this loop is what gets the second and later messages out
    // of it.
    while (off < piece) {
      size_t used = 0;
      auto r = reader.Feed(stream.data() + at + off, piece - off, &used);
      off += used;
      if (r == FrameReader::Result::kBad) {
        *bad = true;
        // Returning here leaves in frames just the messages completed before the bad one, which
        // lets a caller tell how far the stream was accepted.
        return frames;
      }
      if (r == FrameReader::Result::kMessage) {
        // The payload is copied because it belongs to the reader, which is gone when this function
        // returns.
        frames.push_back({reader.command(),
                          Bytes(reader.payload(),
                                reader.payload() + reader.payloadSize())});
      }
    }
    at += piece;
  }
  return frames;
}

TEST(FrameReader, AssemblesMessagesFedInAnyPieces) {
  ClientSide client;
  Bytes big(70000);
  // The values run through all 256 bytes before they repeat (i = 37 gives 259, stored as 3), so a
  // byte lost or doubled where two pieces meet shifts the pattern and shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const std::vector<Frame> sent = {
      {wire::CMD_SIZE, {}}, {wire::CMD_WRITE, big}, {wire::CMD_SEEK, {1, 0, 0, 0, 2, 0, 0, 0}},
      {wire::CMD_FLUSH, {}}};
  Bytes stream;
  for (const Frame& f : sent) {
    Bytes m = client.Message(f.command, f.payload);
    stream.insert(stream.end(), m.begin(), m.end());
  }
  // One byte at a time splits every header field, ten bytes end inside the first header of three
  // longs, and the full size puts several messages into a single piece.
  for (size_t chunk : {size_t{1}, size_t{10}, stream.size()}) {
    bool bad = false;
    std::vector<Frame> got = FeedInPieces(stream, chunk, &bad);
    EXPECT_FALSE(bad) << chunk;
    ASSERT_EQ(got.size(), sent.size()) << chunk;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].command, sent[i].command) << chunk << " #" << i;
      EXPECT_EQ(got[i].payload, sent[i].payload) << chunk << " #" << i;
    }
  }
}

TEST(FrameReader, RefusesBadLengthsAndTokensForGood) {
  // Each case spoils the second of three messages. A length of 0 means "leave it alone", so -1
  // stands in for a length word that is really zero.
  struct Case {
    const char* what;
    int32_t length;     // 0: the true length
    int32_t tokenSkew;  // added to the right token
    bool replay;        // the second message repeats the first's token
  } cases[] = {
      {"length below the header", 11, 0, false},
      {"length zero", -1, 0, false},
      {"length above the limit", wire::kMaxMessage + 1, 0, false},
      {"negative length", -12, 0, false},
      {"wrong token", 0, 1, false},
      {"replayed token", 0, 0, true},
  };
  for (const Case& c : cases) {
    ClientSide client;
    Bytes first = client.Message(wire::CMD_SIZE, {});
    // A replay copies the first message without asking the client for a new token, so its token
    // was right once but is stale by the time the reader meets it.
    Bytes second = c.replay ? first : client.Message(wire::CMD_SIZE, {});
    // Just the announced length changes; the bytes that follow stay as they were. The three
    // messages make 36 bytes together, so a length above the limit has to be refused from the
    // header, without waiting for a body that never comes.
    if (c.length != 0) Store32(second.data(), static_cast<uint32_t>(c.length == -1 ? 0 : c.length));
    // The token is the second long of the header, at offset 4. A skew of 0 writes back the same
    // value.
    Store32(second.data() + 4, Load32(second.data() + 4) + c.tokenSkew);
    Bytes after = client.Message(wire::CMD_FLUSH, {});
    Bytes stream = first;
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), after.begin(), after.end());
    for (size_t chunk : {size_t{1}, size_t{10}, stream.size()}) {
      bool bad = false;
      std::vector<Frame> got = FeedInPieces(stream, chunk, &bad);
      EXPECT_TRUE(bad) << c.what << " in pieces of " << chunk;
      // The one frame is the intact first message. Neither the spoiled message nor the valid one
      // after it may come out, however the stream is cut.
      EXPECT_EQ(got.size(), 1u) << c.what << " in pieces of " << chunk;
    }
  }
}

TEST(PayloadReader, ShortItemsConsumeNothing) {
  Bytes b;
  PutLong(&b, 5);
  b.push_back('a');  // five announced, one there
  PayloadReader in(b.data(), b.size());
  std::string s;
  EXPECT_FALSE(in.ReadString(&s));
  // All 5 bytes are still there: the failed read must give back the count it had to look at, or
  // the next read would start in the wrong place.
  EXPECT_EQ(in.Remaining(), b.size());
  std::u16string w;
  EXPECT_FALSE(in.ReadWideString(&w));
  Bytes neg;
  PutLong(&neg, -1);
  // A count of -1 would turn into 4294967295 if it were taken as unsigned, so it has to be refused
  // as negative and not just compared with what is left.
  PayloadReader negative(neg.data(), neg.size());
  EXPECT_FALSE(negative.ReadString(&s));
  EXPECT_EQ(in.Take(6), nullptr);
  int32_t v;
  // This succeeds because none of the failed reads above moved the position. It takes 4 of the 5
  // bytes, and the single one left is too short for another long.
  EXPECT_TRUE(in.ReadLong(&v));
  EXPECT_EQ(v, 5);
  EXPECT_FALSE(in.ReadLong(&v));
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : config_{tmp_.path(), kKey, {}}, session_(config_, table_) {}

  // The reply to one request, and whether the connection would close.
  Bytes Call(int32_t command, const Bytes& payload, bool* close = nullptr) {
    // This goes straight to Handle, without header or token. The writer has no sink here, so the
    // whole reply can be read from Data() afterwards.
    PayloadReader in(payload.data(), payload.size());
    ReplyWriter out;
    bool c = false;
    session_.Handle(command, in, out, &c);
    if (close) *close = c;
    return out.Data();
  }
  int32_t Word(int32_t command, const Bytes& payload, bool* close = nullptr) {
    Bytes r = Call(command, payload, close);
    EXPECT_GE(r.size(), 4u);
    // A reply too short for a status has already failed the check above; INT32_MIN is a value that
    // no caller expects, and it avoids reading past the end.
    return r.size() >= 4 ? static_cast<int32_t>(Load32(r.data())) : INT32_MIN;
  }

  // Members are built in the order they are declared, whatever the initializer list says: config_
  // needs the folder's path, and session_ needs config_ and table_. Moving one of them up would
  // hand out an object not yet built.
  test::TempDir tmp_;
  Config config_;  // the session keeps a reference
  DatabaseTable table_;
  Session session_;
};

TEST_F(SessionTest, MapPathKeepsEveryPathBelowTheRoot) {
  const std::string root = tmp_.path();
  struct Case {
    // A std::string rather than a plain pointer, because one case holds a zero byte in the middle:
    // built with its length of 3 it keeps all of "a\0b", where a C string would end after "a".
    std::string wire;
    bool ok;
    std::string local;
  } cases[] = {
      {"data/db.ztr", true, root + "/data/db.ztr"},
      {"data\\sub\\db.ztr", true, root + "/data/sub/db.ztr"},
      {"/etc/passwd", true, root + "/etc/passwd"},
      {"./a//b", true, root + "/a/b"},
      {"", true, root},
      {"ab:c", true, root + "/ab:c"},
      {"a:b", false, ""},  // b in drive a's current folder
      {"data/C:x.txt", false, ""},
      {"data\\C:", false, ""},
      {"..", false, ""},
      {"data/../../x", false, ""},
      {"data\\..\\x", false, ""},
      {"C:\\Windows", false, ""},
      {std::string("a\0b", 3), false, ""},
  };
  // A leading slash still means the root, and a single letter with a colon is refused in any
  // component, while "ab:c" is an ordinary name. "data\..\x" is refused although it would resolve
  // to a path inside the root: the ".." itself is enough.
  for (const Case& c : cases) {
    std::string local;
    EXPECT_EQ(session_.MapPath(c.wire, &local), c.ok) << c.wire;
    if (c.ok) {
      EXPECT_EQ(local, c.local) << c.wire;
    }
  }
}

TEST_F(SessionTest, HostileRequestsGetTheirFailureResults) {
  Bytes escape;
  PutString(&escape, "../outside");
  Bytes shortString;
  // The string announces 100 bytes and none follow.
  PutLong(&shortString, 100);
  Bytes negative;
  PutLong(&negative, -5);
  Bytes huge;
  PutLong(&huge, INT32_MAX);
  Bytes writeMismatch;
  PutLong(&writeMismatch, 10);
  // Four bytes follow a count of 10. The expected answer is 0 written, not a partial write of 4.
  writeMismatch.insert(writeMismatch.end(), 4, 0);
  Bytes renameEscape;
  PutString(&renameEscape, "a");
  PutString(&renameEscape, "../b");
  struct Case {
    const char* what;
    int32_t command;
    Bytes payload;
    int32_t reply;
  } cases[] = {
      {"open, escaping path", wire::CMD_OPEN, escape, DB_CANT_OPEN},
      {"open, short string", wire::CMD_OPEN, shortString, DB_CANT_OPEN},
      {"open mode, no path", wire::CMD_OPEN_MODE, {1, 0, 0, 0}, DB_CANT_OPEN},
      {"create, empty payload", wire::CMD_CREATE, {}, DB_CANT_OPEN},
      {"create mode, escaping", wire::CMD_CREATE_MODE, escape, DB_CANT_OPEN},
      {"delete, escaping", wire::CMD_DELETE_FILE, escape, DB_CANT_OPEN},
      {"rename, escaping target", wire::CMD_RENAME, renameEscape, DB_CANT_OPEN},
      {"read, no count", wire::CMD_READ, {}, 0},
      {"read, negative count", wire::CMD_READ, negative, 0},
      {"read, huge count, nothing open", wire::CMD_READ, huge, 0},
      {"write, negative count", wire::CMD_WRITE, negative, 0},
      {"write, count beyond payload", wire::CMD_WRITE, writeMismatch, 0},
      {"write, huge count", wire::CMD_WRITE, huge, 0},
      {"lock, short", wire::CMD_LOCK, {1, 0}, DB_NOT_OPEN},
      {"unlock, short", wire::CMD_UNLOCK, {}, DB_NOT_OPEN},
      {"seek, short", wire::CMD_SEEK, {0, 0, 0, 0}, -1},
      {"set size, short", wire::CMD_SET_SIZE, {}, -1},
      {"size, nothing open", wire::CMD_SIZE, {}, -1},
      {"flush, nothing open", wire::CMD_FLUSH, {}, -1},
      {"close, nothing open", wire::CMD_CLOSE, {}, DB_NOT_OPEN},
      {"dir first, escaping", wire::CMD_DIR_FIRST, escape, 0},
      {"dir first, short", wire::CMD_DIR_FIRST, shortString, 0},
      {"dir next, no search", wire::CMD_DIR_NEXT, {}, 0},
      {"dir close, no search", wire::CMD_DIR_CLOSE, {}, 0},
  };
  // The cases share one session and run in order. Those marked "nothing open" depend on all
  // earlier opens and creates having failed, so a case that succeeds has to go after them or into
  // a test of its own.
  for (const Case& c : cases) {
    Bytes r = Call(c.command, c.payload);
    // A failure is a single long for every command here, including reads and directory searches,
    // whose successful replies carry more.
    ASSERT_EQ(r.size(), 4u) << c.what;
    EXPECT_EQ(static_cast<int32_t>(Load32(r.data())), c.reply) << c.what;
  }
  EXPECT_FALSE(test::Exists(tmp_.path() + "/../outside"));
}

TEST_F(SessionTest, UnknownCommandsAreAnsweredWithADrop) {
  for (int32_t command : {0, 1, 2, 11, 13, 27, 99, 104, 200, -1}) {
    bool close = false;
    // An unknown command has no reply format to fail in, so the reply stays empty and the close
    // flag is the only answer.
    EXPECT_TRUE(Call(command, {1, 2, 3, 4}, &close).empty()) << command;
    EXPECT_TRUE(close) << command;
  }
}

TEST_F(SessionTest, ReadIsCappedAndWriteMatchesItsPayload) {
  Bytes path;
  PutString(&path, "f.dat");
  ASSERT_EQ(Word(wire::CMD_CREATE, path), DB_OK);
  Bytes write;
  PutLong(&write, 3);
  write.insert(write.end(), {'a', 'b', 'c'});
  EXPECT_EQ(Word(wire::CMD_WRITE, write), 3);
  EXPECT_EQ(Word(wire::CMD_SEEK, {0, 0, 0, 0, 0, 0, 0, 0}), 0);
  Bytes huge;
  PutLong(&huge, INT32_MAX);
  Bytes r = Call(wire::CMD_READ, huge);  // no 2 GiB buffer; the file's 3 bytes
  // Four bytes of count and the three bytes of the file.
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(Load32(r.data()), 3u);
  EXPECT_EQ(std::string(r.begin() + 4, r.end()), "abc");

  // A large read of a large file: cut to what is left after the position.
  const int32_t big = 1536 * 1024;
  Bytes bigWrite;
  PutLong(&bigWrite, big);
  bigWrite.resize(bigWrite.size() + big, 0x42);
  // The read above left the position at 3, so the file now holds 3 + 1572864 bytes.
  EXPECT_EQ(Word(wire::CMD_WRITE, bigWrite), big);  // at 3
  EXPECT_EQ(Word(wire::CMD_SEEK, {1, 0, 0, 0, 0, 0, 0, 0}), 1);
  Bytes two;
  PutLong(&two, 2 * 1024 * 1024);
  r = Call(wire::CMD_READ, two);
  // From position 1 the file has 'b', 'c' and the large block left: 2 + 1572864 bytes, less than
  // the 2097152 asked for.
  ASSERT_EQ(r.size(), 4u + 2 + big);
  EXPECT_EQ(Load32(r.data()), static_cast<uint32_t>(2 + big));
  EXPECT_EQ(r[4], 'b');
  EXPECT_EQ(r.back(), 0x42);

  bool close = false;
  EXPECT_EQ(Word(wire::CMD_CLOSE, {}, &close), DB_OK);
  EXPECT_TRUE(close);
}

// Stands for the socket layer: records the pieces a reply leaves in and the
// largest buffer it asked room for, and may refuse that room.
struct RecordingSink : ReplySink {
  bool Reserve(size_t n) override {
    // The request is noted before the answer, so a refused one counts towards largest too.
    largest = std::max(largest, n);
    return room;
  }
  bool Send(const uint8_t* data, size_t n) override {
    pieces.push_back(n);
    sent.insert(sent.end(), data, data + n);
    return true;
  }
  bool room = true;
  size_t largest = 0;
  std::vector<size_t> pieces;
  Bytes sent;
};

TEST_F(SessionTest, LargeReadsLeaveInPiecesWithinTheirRoom) {
  Bytes path;
  PutString(&path, "f.dat");
  ASSERT_EQ(Word(wire::CMD_CREATE, path), DB_OK);
  // At 64 KiB a piece, 300000 bytes need at least five pieces.
  const int32_t size = 300 * 1000;
  Bytes write;
  PutLong(&write, size);
  for (int32_t i = 0; i < size; ++i) write.push_back(static_cast<uint8_t>(i * 7));
  ASSERT_EQ(Word(wire::CMD_WRITE, write), size);

  struct Case {
    const char* name;
    int32_t ask;    // the read's count, from position 0
    bool room;      // whether the budget has room for a piece
    int32_t count;  // the count the reply announces
  } cases[] = {
      {"whole file in pieces", size, true, size},
      {"past the end: cut to the file", 2 * size, true, size},
      {"one piece", 1000, true, 1000},
      {"no room: refused", size, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every read moves the position, so each case goes back to the start; otherwise the second
    // would find nothing left to read.
    ASSERT_EQ(Word(wire::CMD_SEEK, Bytes(8, 0)), 0);
    RecordingSink sink;
    sink.room = c.room;
    Bytes ask;
    PutLong(&ask, c.ask);
    PayloadReader in(ask.data(), ask.size());
    ReplyWriter out(&sink);
    bool close = false;
    session_.Handle(wire::CMD_READ, in, out, &close);
    // Flush hands over what the writer still holds; the checks on the sink would miss the tail of
    // the reply without it.
    ASSERT_TRUE(out.Flush());
    EXPECT_FALSE(close);
    ASSERT_GE(sink.sent.size(), 4u);
    EXPECT_EQ(Load32(sink.sent.data()), static_cast<uint32_t>(c.count));
    // The count goes out ahead of the data, so it has to be right before the last piece is read. A
    // refused read is a bare 0 with no data, and the connection stays open.
    ASSERT_EQ(sink.sent.size(), 4u + static_cast<size_t>(c.count));
    for (int32_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(sink.sent[4 + static_cast<size_t>(i)], static_cast<uint8_t>(i * 7)) << i;
    }
    // One 64 KiB piece plus the 4-byte count: 65540 bytes, for the room asked for as well as for
    // what is sent at once.
    EXPECT_LE(sink.largest, 4u + 64 * 1024);
    for (size_t piece : sink.pieces) EXPECT_LE(piece, 4u + 64 * 1024);
  }
}

TEST_F(SessionTest, DirectoryEntriesCarryNameAndSize) {
  test::WriteAll(tmp_.File("one.dat"), Bytes(5));
  test::WriteAll(tmp_.File("two.txt"), {});
  Bytes pattern;
  PutString(&pattern, "*.dat");
  Bytes r = Call(wire::CMD_DIR_FIRST, pattern);
  // The 7 is the length of "one.dat"; two.txt does not match the pattern and must not appear.
  ASSERT_EQ(r.size(), static_cast<size_t>(wire::kDirEntryFixedSize) + 7);
  EXPECT_EQ(Load32(r.data()), 1u);
  EXPECT_EQ(Load64(r.data() + 32), 5u);  // size after found, attributes, 3 times
  EXPECT_EQ(Load32(r.data() + 40), 7u);
  EXPECT_EQ(std::string(r.begin() + 44, r.end()), "one.dat");
  EXPECT_EQ(Call(wire::CMD_DIR_NEXT, {}), Bytes(4, 0));
  // Closing an open search answers 1, where closing without one answers 0.
  EXPECT_EQ(Word(wire::CMD_DIR_CLOSE, {}), 1);
}

}  // namespace
}  // namespace zt::server
