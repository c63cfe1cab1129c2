// The remote client against a real dbsrv on loopback, and against small
// scripted servers for the handshake failures and damaged replies.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Db.h"
#include "core/Dbdir.h"
#include "base/Endian.h"
#include "dbsrv_process.h"
#include "remote/Dbsrv.h"
#include "remote/Dbwire.h"
#include "remote_fake_server.h"
#include "scoped_env.h"
#include "test_util.h"

#ifndef ZT_DBSRV_PATH
#error "ZT_DBSRV_PATH names the dbsrv binary"
#endif

namespace zt {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The steady clock keeps these spans right even when the system time is changed while a test runs.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using test::DbsrvProcess;

// A listening loopback socket that never speaks: the handshake tests accept
// on it, or close it, themselves.
class Listener {
 public:
  // The address keeps port 0, so the kernel picks a free port at bind and getsockname reads it
  // back. Once listen has run, the kernel completes connections by itself, so a client can connect
  // before, or without, a call to Accept.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  // Setting fd_ to -1 makes a second call do nothing, so the destructor may follow an explicit
  // Close.
  void Close() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // wakes a blocked accept
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int Accept() { return accept(fd_, nullptr, nullptr); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A socket read may return fewer bytes than asked for, so the loop goes on until n bytes are in.
// End of stream or an error gives false, and the bytes read up to then stay in p. With n at 0 it
// returns true without reading.
bool ReadFully(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A server that answers the requests of one connection with replies, in
// order, and closes the connection after the last; an empty reply answers
// nothing.
class ScriptedServer : public test::FakeServer {
 public:
  explicit ScriptedServer(std::vector<Bytes> replies) : FakeServer(InOrder(std::move(replies))) {}
};

// Each word becomes four bytes through Store32, the counterpart of the Load32 used for reading. No
// header or count is added: Words({1, 0x20}) is exactly eight bytes.
Bytes Words(std::initializer_list<int32_t> words) {
  Bytes b;
  for (int32_t w : words) {
    uint8_t x[4];
    Store32(x, static_cast<uint32_t>(w));
    b.insert(b.end(), x, x + 4);
  }
  return b;
}

// The fixture's root_ is the folder the server serves. A test can therefore prepare or check a
// file directly on disk and reach the same file through Address.
class RemoteTest : public test::DbsrvFixture {};

// A missing port gives 7492, while a port that is no number gives 0. A colon after the first slash
// belongs to the path, as in "server/a:b". A port too large for 32 bits stops at INT32_MAX instead
// of wrapping.
TEST(RemoteAddress, ParseAddressTable) {
  struct Case {
    const char* rest;
    const char* host;
    int32_t port;
    const char* path;
  } cases[] = {
      {"server", "server", 7492, ""},
      {"server:8000/data/db", "server", 8000, "data/db"},
      {"server/a:b", "server", 7492, "a:b"},
      {"server:x/db", "server", 0, "db"},
      {"", "", 7492, ""},
      {"h:99999999999/p", "h", INT32_MAX, "p"},
  };
  for (const Case& c : cases) {
    Tztdbsrv s;
    s.ParseAddress(std::string("ztdb://") + c.rest);
    EXPECT_EQ(s.Host, c.host) << c.rest;
    EXPECT_EQ(s.Port, c.port) << c.rest;
    EXPECT_EQ(s.Path, c.path) << c.rest;
  }
}

TEST(RemoteAddress, OnlyTheExactLowerCasePrefixIsRemote) {
  // Port 1 on loopback refuses: a remote attempt would give -47.
  for (const char* name : {"ZTDB://127.0.0.1:1/x", "ztdb:/127.0.0.1:1/x"}) {
    Tztdb f;
    // The name is taken as a local path here, so the status is the one of a local open and not of
    // a failed connection.
    EXPECT_EQ(f.Open(name), DB_CANT_OPEN) << name;  // no such local folder
    EXPECT_FALSE(f.Connected) << name;
  }
  Tztdb f;
  // With the exact prefix the same target does lead to a connection attempt, which shows that the
  // two names above failed for their spelling alone.
  EXPECT_EQ(f.Open("ztdb://127.0.0.1:1/x"), DB_CONNECT_FAILED);
}

// A message starts with a 12-byte header: length at offset 0, token at 4, command at 8. The length
// counts the header itself, so a message without items says 12.
TEST(RemoteMessage, HeaderOnlyMessageAndOversizedItem) {
  Tztdbsrv s;
  s.BeginMessage();
  s.EndMessage(wire::CMD_SIZE);
  ASSERT_EQ(s.Used, 12);
  EXPECT_EQ(s.Capacity, 65536);
  EXPECT_EQ(Load32(s.Buffer.get()), 12u);
  EXPECT_EQ(Load32(s.Buffer.get() + 8), static_cast<uint32_t>(wire::CMD_SIZE));

  // Header, one long and the item make 12 + 4 + 70000 = 70016 bytes, more than the first 65536.
  // The buffer must grow while the message is being built and keep what is already in it. The item
  // starts at offset 16.
  Bytes item(70000, 0x5A);
  s.BeginMessage();
  ASSERT_TRUE(s.AppendLong(7));
  ASSERT_TRUE(s.Append(item.data(), static_cast<int32_t>(item.size())));
  EXPECT_EQ(s.Used, 12 + 4 + 70000);
  EXPECT_EQ(s.Capacity, 131072);
  EXPECT_EQ(s.Buffer[16], 0x5A);
  EXPECT_EQ(s.Buffer[16 + 69999], 0x5A);
  // A negative length is refused and leaves Used as it was, so the message built so far stays
  // intact.
  EXPECT_FALSE(s.Append(item.data(), -1));
  EXPECT_EQ(s.Used, 12 + 4 + 70000);
  s.BeginMessage();  // the buffer is kept
  EXPECT_EQ(s.Capacity, 131072);

  s.BeginMessage();
  // Both kinds of text go as a count and then the characters, with no terminator. The wide count
  // is in 16-bit units: two units give the count 2 and then four bytes, low byte first.
  ASSERT_TRUE(s.AppendString("ab"));
  ASSERT_TRUE(s.AppendWideString(u"\u00e9z"));
  EXPECT_EQ(Bytes(s.Buffer.get() + 12, s.Buffer.get() + s.Used),
            (Bytes{2, 0, 0, 0, 'a', 'b', 2, 0, 0, 0, 0xE9, 0, 'z', 0}));
}

TEST(RemoteConnect, FailuresGiveTheirStatus) {
  Tztdbsrv s;
  int closedPort;
  {
    // The listener lives only inside this block. Its port was free to bind a moment ago and has no
    // listener afterwards, so a connection to it is refused.
    Listener l;
    closedPort = l.port();
  }
  s.Host = "127.0.0.1";
  s.Port = closedPort;
  EXPECT_EQ(s.Connect(), DB_CONNECT_FAILED);
  EXPECT_FALSE(s.Connected);
  // The top-level name "invalid" is reserved and never resolves. A failed name lookup has a status
  // of its own, distinct from a refused connection.
  s.Host = "no-such-host.invalid";
  EXPECT_EQ(s.Connect(), DB_NO_RESULT);
  s.Host = "127.0.0.1";
  // A TCP port has 16 bits, so 70000 is out of range. Cut to 16 bits it would name port 4464, yet
  // the result has to be a failed connection.
  s.Port = 70000;
  EXPECT_EQ(s.Connect(), DB_CONNECT_FAILED);
}

TEST(RemoteConnect, ServerThatClosesAtOnceFailsTheHandshakeAtOnce) {
  Listener l;
  // The connection itself succeeds and then ends before any seed arrives, so the failure belongs
  // to the handshake and not to the connect.
  std::thread t([&] { close(l.Accept()); });
  Tztdbsrv s;
  s.Host = "127.0.0.1";
  s.Port = l.port();
  auto start = Clock::now();
  EXPECT_EQ(s.Connect(), DB_HANDSHAKE_FAILED);
  // With the default wait of 7000 ms, a client that sat out even one idle wait would miss this
  // limit. The end of the stream must finish the handshake by itself.
  EXPECT_LT(SecondsSince(start), 2.0);
  EXPECT_FALSE(s.Connected);
  EXPECT_FALSE(s.HasSocket());
  // A thread that is still joinable when it is destroyed ends the whole program, so the join has
  // to come before the end of the test.
  t.join();
}

TEST(RemoteConnect, ServerThatNeverSendsTheSeedFailsAfterTheIdleWaits) {
  Listener l;  // the kernel accepts; nobody ever writes
  Tztdbsrv s;
  s.Host = "127.0.0.1";
  s.Port = l.port();
  // The wait is shortened because the defaults checked below, five waits of 7000 ms, would hold
  // the test up for 35 seconds.
  s.ReceiveWaitMs = 40;
  auto start = Clock::now();
  EXPECT_EQ(s.Connect(), DB_HANDSHAKE_FAILED);
  double took = SecondsSince(start);
  // Five waits of 40 ms make 200 ms; the limit sits slightly lower to allow for timer rounding.
  EXPECT_GE(took, 0.19);  // five waits of 40 ms
  EXPECT_LT(took, 2.0);
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(Tztdbsrv().ReceiveWaitMs, 7000);
  EXPECT_EQ(Tztdbsrv().MaxIdleWaits, 5);
}

TEST_F(RemoteTest, DataFileRoundTripMatchesTheLocalFile) {
  std::filesystem::create_directory(root_.File("sub"));
  Tztdb f;
  ASSERT_EQ(f.Create(Address("sub/f.dat")), DB_OK);
  EXPECT_TRUE(f.Connected);
  EXPECT_TRUE(f.IsOpen());
  Bytes data(200000);
  // The factor 31 is odd, so the pattern takes 256 bytes to repeat. Data shifted by a few bytes
  // would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  // 200000 bytes are more than the 65536 a message buffer starts with, so this one call also
  // covers a large transfer.
  EXPECT_EQ(f.Write(data.data(), static_cast<int32_t>(data.size())), 200000);
  EXPECT_EQ(f.Tell(), 200000);
  EXPECT_EQ(f.Size(), 200000);
  EXPECT_EQ(f.Seek(100, SEEK_FROM_START), 100);
  Bytes back(50);
  EXPECT_EQ(f.Read(back.data(), 50), 50);
  EXPECT_EQ(back, Bytes(data.begin() + 100, data.begin() + 150));
  // An offset from the end is negative to go back: 200000 - 10 = 199990. The read of 50 that
  // follows returns the ten bytes left, which is a short count and not an error.
  EXPECT_EQ(f.Seek(-10, SEEK_FROM_END), 199990);
  EXPECT_EQ(f.Read(back.data(), 50), 10);  // only ten left
  EXPECT_EQ(f.WriteAt("xyz", 3, 5), 3);
  EXPECT_EQ(f.Flush(), 0);
  EXPECT_EQ(f.Lock(0, 1), DB_OK);
  // The same range is refused even to the object that holds it, so locks do not nest. One Unlock
  // releases it, and the second Unlock below finds nothing to release.
  EXPECT_EQ(f.Lock(0, 1), DB_RECORD_LOCKED);
  EXPECT_EQ(f.Size(), 200000);  // the header lock is already held here
  EXPECT_EQ(f.Unlock(0, 1), DB_OK);
  EXPECT_EQ(f.Unlock(0, 1), DB_CANT_UNLOCK);
  // The position is set beyond the coming length on purpose: after the cut to 300 bytes it has to
  // move from 1000 back to 300.
  EXPECT_EQ(f.Seek(1000, SEEK_FROM_START), 1000);
  EXPECT_EQ(f.SetSize(300), 0);
  EXPECT_EQ(f.Tell(), 300);  // the smaller of the old position and the length
  EXPECT_EQ(f.Close(), DB_OK);
  EXPECT_FALSE(f.Connected);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.Close(), DB_NOT_OPEN);

  // The file on the server's disk must hold the first 300 bytes written, with offsets 5 to 7
  // replaced by the WriteAt above.
  Bytes expect(data.begin(), data.begin() + 300);
  std::memcpy(expect.data() + 5, "xyz", 3);
  EXPECT_EQ(test::ReadAll(root_.File("sub/f.dat")), expect);

  Tztdb g;  // mode variants and a plain open of what is there
  ASSERT_EQ(g.Open(Address("sub/f.dat"), OPEN_READ_ONLY), DB_OK);
  Bytes first(8);
  EXPECT_EQ(g.ReadAt(first.data(), 8, 0), 8);
  EXPECT_EQ(first, Bytes(expect.begin(), expect.begin() + 8));
  EXPECT_EQ(g.Close(), DB_OK);
  // g stays open from here on, so the exclusive open through h meets a file that is in use.
  EXPECT_EQ(g.Create(Address("sub/g.dat"), OPEN_EXCLUSIVE, 0), DB_OK);
  Tztdb h;
  EXPECT_EQ(h.Open(Address("sub/g.dat"), OPEN_EXCLUSIVE), DB_ACCESS_DENIED);
  EXPECT_EQ(h.Open(Address("sub/missing.dat")), DB_FILE_NOT_FOUND);
  // A path that climbs out of the served folder is refused with a status different from that of a
  // missing file.
  EXPECT_EQ(h.Open(Address("../escape.dat")), DB_CANT_OPEN);
  EXPECT_TRUE(h.Connected);  // whatever the reply, the connection stays
}

TEST_F(RemoteTest, DeleteAndRenameOnTheServer) {
  test::WriteAll(root_.File("a.dat"), {1, 2, 3});
  Tztdb f;
  // The new path is what follows the first '/' after the prefix.
  EXPECT_EQ(f.Rename(Address("a.dat"), "ztdb://elsewhere:1/b.dat"), DB_OK);
  EXPECT_FALSE(test::Exists(root_.File("a.dat")));
  EXPECT_EQ(test::ReadAll(root_.File("b.dat")), (Bytes{1, 2, 3}));
  // This address has no slash after the host, so the new path comes out empty and the rename is
  // refused. b.dat keeps its name, as the next calls rely on.
  EXPECT_EQ(f.Rename(Address("b.dat"), "ztdb://elsewhere"), DB_CANT_OPEN);  // empty
  EXPECT_EQ(f.Rename(Address("b.dat"), "ztdb://x/../up.dat"), DB_CANT_OPEN);
  EXPECT_EQ(f.Delete(Address("b.dat")), DB_OK);
  EXPECT_FALSE(test::Exists(root_.File("b.dat")));
  // Deleting a file that is already gone gives DB_CANT_OPEN, not DB_FILE_NOT_FOUND.
  EXPECT_EQ(f.Delete(Address("b.dat")), DB_CANT_OPEN);
  // Rename and Delete work on an object that was never opened, and no connection is left behind on
  // it.
  EXPECT_FALSE(f.Connected);
}

TEST_F(RemoteTest, ALockOfOneConnectionRefusesAnother) {
  test::WriteAll(root_.File("l.dat"), Bytes(16));
  Tztdb a, b;
  ASSERT_EQ(a.Open(Address("l.dat")), DB_OK);
  ASSERT_EQ(b.Open(Address("l.dat")), DB_OK);
  // Locks belong to a connection: a and b are two connections of the same program, and still the
  // lock of a shuts b out.
  ASSERT_EQ(a.Lock(4, 1), DB_OK);
  EXPECT_EQ(b.Lock(4, 1), DB_RECORD_LOCKED);
  // LastFailureWasLock tells a refusal by a lock from other failures. The read below needs it,
  // because its result of 0 could as well mean the end of the file.
  EXPECT_TRUE(b.LastFailureWasLock());
  EXPECT_EQ(b.Seek(4, SEEK_FROM_START), 4);
  char c;
  EXPECT_EQ(b.Read(&c, 1), 0);  // the range is locked through a
  EXPECT_TRUE(b.LastFailureWasLock());
  EXPECT_EQ(a.Unlock(4, 1), DB_OK);
  EXPECT_EQ(b.Lock(4, 1), DB_OK);
  EXPECT_EQ(a.Close(), DB_OK);  // a's close leaves b's lock alone
  // A third connection opens the file and goes away while b holds its lock. The Unlock that
  // follows would give DB_CANT_UNLOCK if the lock had been lost on the way.
  EXPECT_EQ(Tztdb().Open(Address("l.dat")) , DB_OK);
  EXPECT_EQ(b.Unlock(4, 1), DB_OK);
}

TEST_F(RemoteTest, ReadAtWaitsForALockButNotForTheEndOfTheFile) {
  test::WriteAll(root_.File("w.dat"), Bytes(16, 9));
  Tztdb a, b;
  ASSERT_EQ(a.Open(Address("w.dat")), DB_OK);
  ASSERT_EQ(b.Open(Address("w.dat")), DB_OK);
  char buf[4];
  auto start = Clock::now();
  // The file has 16 bytes, so offset 100 lies beyond its end. A retry cannot help there, and
  // LastFailureWasLock is false.
  EXPECT_EQ(b.ReadAt(buf, 4, 100), 0);  // nothing there: it gives up
  EXPECT_FALSE(b.LastFailureWasLock());
  EXPECT_LT(SecondsSince(start), 10.0);

  // The lock covers byte 8 alone, but the read below takes bytes 6 to 9. One byte of overlap is
  // enough to hold it up.
  ASSERT_EQ(a.Lock(8, 1), DB_OK);
  start = Clock::now();
  // Until the join only this thread uses a, while the main thread waits inside b. The release
  // comes after 200 ms, and the limit of 0.15 s leaves room for the clock being started slightly
  // earlier.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(a.Unlock(8, 1), DB_OK);
  });
  EXPECT_EQ(b.ReadAt(buf, 4, 6), 4);  // waits for a's lock to go
  EXPECT_GE(SecondsSince(start), 0.15);
  release.join();
}

TEST_F(RemoteTest, DirectoryListing) {
  std::filesystem::create_directory(root_.File("d"));
  test::WriteAll(root_.File("d/one.ztr"), Bytes(7));
  test::WriteAll(root_.File("d/two.ZTR"), {});
  test::WriteAll(root_.File("d/other.txt"), {});
  TztdbDir dir;
  // The names go into a set because the order in which the server lists them is not part of the
  // check. Both one.ztr and two.ZTR must match, so the pattern ignores case.
  std::set<std::string> names;
  uint64_t size = 0;
  for (int32_t found = dir.FindFirst(Address("d/*.ztr")); found == 1;
       found = dir.FindNext()) {
    names.insert(dir.FileName);
    if (dir.FileName == "one.ztr") size = dir.FileSize;
  }
  EXPECT_EQ(names, (std::set<std::string>{"one.ztr", "two.ZTR"}));
  EXPECT_EQ(size, 7u);
  // Running out of entries does not end the connection; the search stays open until FindEnd.
  EXPECT_TRUE(dir.Connected);
  EXPECT_EQ(dir.FindEnd(), 1);

  // When the first search finds nothing, no connection is kept. The later calls then return 0
  // instead of the 1 that FindEnd gives after a search that found something.
  TztdbDir none;
  EXPECT_EQ(none.FindFirst(Address("d/*.none")), 0);
  EXPECT_FALSE(none.Connected);
  EXPECT_EQ(none.FindNext(), 0);
  EXPECT_EQ(none.FindEnd(), 0);
  EXPECT_EQ(none.FindFirst(Address("../*")), 0);
}

TEST_F(RemoteTest, ServerGoneMidSessionGivesFailureResultsAtOnce) {
  test::WriteAll(root_.File("g.dat"), Bytes(16));
  Tztdb f;
  ASSERT_EQ(f.Open(Address("g.dat")), DB_OK);
  TztdbDir dir;
  ASSERT_EQ(dir.FindFirst(Address("*.dat")), 1);
  // Both connections must be up before the kill. SIGKILL leaves the process no chance to answer or
  // to close its sessions, so the clients learn of it from the broken sockets alone.
  server_->Stop(SIGKILL);
  auto start = Clock::now();
  char buf[4];
  // Each method reports the loss in its own terms: transfers give 0, positions and sizes -1, and
  // Lock, Unlock and Close give DB_NOT_OPEN.
  EXPECT_EQ(f.Read(buf, 4), 0);
  EXPECT_EQ(f.Write(buf, 4), 0);
  EXPECT_EQ(f.Seek(0, SEEK_FROM_START), -1);
  EXPECT_EQ(f.Size(), -1);
  EXPECT_EQ(f.SetSize(4), -1);
  EXPECT_EQ(f.Lock(0, 1), DB_NOT_OPEN);
  EXPECT_EQ(f.Unlock(0, 1), DB_NOT_OPEN);
  EXPECT_EQ(f.Flush(), -1);
  EXPECT_EQ(f.Close(), DB_NOT_OPEN);
  EXPECT_EQ(dir.FindNext(), 0);
  EXPECT_EQ(dir.FindEnd(), 0);
  // A new attempt now fails at the connect, since nothing listens on the port any more.
  EXPECT_EQ(f.Open(Address("g.dat")), DB_CONNECT_FAILED);
  EXPECT_EQ(f.Delete(Address("g.dat")), DB_CONNECT_FAILED);
  EXPECT_LT(SecondsSince(start), 2.0);
}

// A raw connection to dbsrv: the seed, then whatever bytes a test sends.
class RawClient {
 public:
  // The server speaks first: it sends four bytes of seed, from which the tokens of later headers
  // are worked out. If the connect or the read fails, seed_ stays 0.
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    uint8_t seed[4];
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ReadFully(fd_, seed, 4)) {
      seed_ = Load32(seed);
    }
  }
  ~RawClient() { close(fd_); }

  // A header with the right token unless told otherwise.
  void SendHeader(uint32_t length, int32_t command, bool rightToken = true) {
    // NextToken works on seed_ and counter_ through pointers, so it must run once for each header,
    // in sending order. That holds for a wrong token too, which is the right one plus 1.
    uint32_t token = wire::NextToken(&seed_, &counter_, ConfiguredClientKey());
    // Only the 12 header bytes are sent, whatever length they announce.
    Bytes m = Words({static_cast<int32_t>(length),
                     static_cast<int32_t>(rightToken ? token : token + 1), command});
    (void)!write(fd_, m.data(), m.size());
  }
  // True when the server closed the connection (after any reply bytes).
  bool Dropped() {
    // Reply bytes are read and thrown away until read reports the end or an error. Five seconds
    // without any event count as a connection that is still open.
    pollfd p = {fd_, POLLIN, 0};
    uint8_t b[64];
    while (poll(&p, 1, 5000) > 0) {
      ssize_t r = read(fd_, b, sizeof b);
      if (r <= 0) return true;
    }
    return false;
  }

 private:
  int fd_;
  uint32_t seed_ = 0;
  int32_t counter_ = wire::kInitialCounter;
};

TEST_F(RemoteTest, HostileFramesDropTheConnectionAndTheServerGoesOn) {
  struct Case {
    const char* what;
    uint32_t length;
    int32_t command;
    bool rightToken;
  } cases[] = {
      {"length below the header", 11, wire::CMD_SIZE, true},
      {"length over the limit", 0x7FFFFFFF, wire::CMD_WRITE, true},
      {"wrong token", 12, wire::CMD_SIZE, false},
      {"unknown command", 12, 99, true},
  };
  // Each case gets a connection of its own, because the one before has been dropped. The length
  // cases need an answer from the header alone: 11 is less than the header's own 12 bytes, and the
  // huge length is never followed by data.
  for (const Case& c : cases) {
    RawClient raw(server_->port());
    raw.SendHeader(c.length, c.command, c.rightToken);
    EXPECT_TRUE(raw.Dropped()) << c.what;
  }
  RawClient closing(server_->port());  // a close without a file still closes
  closing.SendHeader(12, wire::CMD_CLOSE);
  EXPECT_TRUE(closing.Dropped());
  test::WriteAll(root_.File("ok.dat"), {});
  // A normal client can still open a file, so the bad frames cost only their own connections and
  // not the server.
  Tztdb f;
  EXPECT_EQ(f.Open(Address("ok.dat")), DB_OK);
}

TEST_F(RemoteTest, WrongClientKeyIsDroppedByTheServer) {
  // This second server serves the same folder as the fixture's own but expects another key. A port
  // of 0 would mean that it did not start.
  DbsrvProcess other(root_.path(), {"--client-key", "0x1234"});
  ASSERT_NE(other.port(), 0);
  test::WriteAll(root_.File("k.dat"), {});
  Tztdb f;
  const std::string address = other.Address("k.dat");
  // The mismatch shows only when the first message is answered by a closed connection. That is why
  // the status is DB_CANT_OPEN and not a failed handshake.
  EXPECT_EQ(f.Open(address), DB_CANT_OPEN);
  EXPECT_FALSE(f.Connected);
  EXPECT_EQ(f.Delete(address), DB_CANT_OPEN);
  // The Delete was sent with the wrong key, so it must not have been carried out.
  EXPECT_TRUE(test::Exists(root_.File("k.dat")));
}

// The prefix and the hex digits may be in either case, and blanks around the number are allowed.
// 4294967295 is the largest value of 32 bits; one more is refused rather than wrapped to 0. A bare
// prefix, trailing letters and a sign are refused too.
TEST(RemoteClientKey, DecimalOrHexadecimal) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t key;
  } cases[] = {
      {"4660", true, 4660},        {"0x1234", true, 0x1234},
      {"0XaBc", true, 0xABC},      {" 12 ", true, 12},
      {"4294967295", true, UINT32_MAX},
      {"4294967296", false, 0},    {"0x100000000", false, 0},
      {"", false, 0},              {"0x", false, 0},
      {"12a", false, 0},           {"-1", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t key = 0;
    EXPECT_EQ(ParseClientKey(c.text, &key), c.ok) << c.text;
    // The key is compared only after success; nothing is asserted about its value after a refusal.
    if (c.ok) {
      EXPECT_EQ(key, c.key) << c.text;
    }
  }
}

// Makes the text of a registry file with one section below the given hive. The key is written as a
// quoted string, so decimal, hexadecimal and invalid forms can all be put there.
std::string ClientKeyReg(const char* hive, const char* value) {
  return std::string("[") + hive + "\\Software\\Morlake\\ztdb]\n\"ClientKey\"=\"" +
         value + "\"\n";
}

TEST(RemoteClientKey, MachineSettingThenUserThenDefault) {
  test::RegistryFolder reg;
  EXPECT_EQ(ConfiguredClientKey(), wire::kDefaultClientKey);
  reg.WriteUser(ClientKeyReg("HKEY_CURRENT_USER", "0x10"));
  EXPECT_EQ(ConfiguredClientKey(), 16u);
  // The machine setting wins over the user's 16 while both are present.
  reg.WriteMachine(ClientKeyReg("HKEY_LOCAL_MACHINE", "20"));
  EXPECT_EQ(ConfiguredClientKey(), 20u);
  // A machine setting that cannot be parsed counts as absent: the result falls back to the user's
  // 16, not to the default.
  reg.WriteMachine(ClientKeyReg("HKEY_LOCAL_MACHINE", "junk"));
  EXPECT_EQ(ConfiguredClientKey(), 16u);
}

TEST(RemoteClientKey, BothEndsTakeTheSetting) {
  test::TempDir root;
  test::WriteAll(root.File("k.dat"), {});
  test::RegistryFolder reg;  // the server inherits the registry folder
  // The setting has to be written before the servers below start, as each reads it in its own
  // process.
  reg.WriteMachine(ClientKeyReg("HKEY_LOCAL_MACHINE", "0x2468ACE"));
  {
    DbsrvProcess server(root.path());
    Tztdb f;
    EXPECT_EQ(f.Open(server.Address("k.dat")), DB_OK);
  }
  {
    // The command line outranks the registry on the server's side. The client still takes its key
    // from the registry, so the two no longer agree.
    DbsrvProcess server(root.path(),
                        {"--client-key", std::to_string(wire::kDefaultClientKey)});
    Tztdb f;
    EXPECT_EQ(f.Open(server.Address("k.dat")), DB_CANT_OPEN);
  }
  {
    // The server is declared outside the inner block so that it outlives the two variables. A
    // child process keeps the environment it was started with, while the client finds the registry
    // folder again once the block ends.
    std::unique_ptr<DbsrvProcess> server;
    {
      // The server sees no registry setting, only the variable.
      test::ScopedEnvVar hidden("ZTDB_REGISTRY_DIR", std::nullopt);
      // The same number as in the registry with its letters in another case: the numeric values
      // have to agree, not the spelling.
      test::ScopedEnvVar var("ZTDB_CLIENT_KEY", "0x2468ace");
      server = std::make_unique<DbsrvProcess>(root.path());
    }
    Tztdb f;
    EXPECT_EQ(f.Open(server->Address("k.dat")), DB_OK);
  }
}

TEST(RemoteReplies, ReadAnnouncingMoreThanAskedWritesNothingPastTheBuffer) {
  // This reply announces 100 bytes and carries them, though only 8 are asked for. Before it, the
  // word 0 answers the open; after it, the 7 stands ready for a further request.
  Bytes tooMuch = Words({100});
  tooMuch.resize(4 + 100, 0xEE);
  ScriptedServer server({Words({0}), tooMuch, Words({7})});
  Tztdb f;
  ASSERT_EQ(f.Open(server.Address("x")), DB_OK);
  uint8_t buffer[16];
  std::memset(buffer, 0x11, sizeof buffer);
  EXPECT_EQ(f.Read(buffer, 8), 0);
  // The bytes from 8 on lie past the size given to Read and must keep their filling. The first
  // eight are left unchecked.
  for (int i = 8; i < 16; ++i) EXPECT_EQ(buffer[i], 0x11) << i;
  EXPECT_FALSE(f.Connected);  // out of step: dropped
  // Had the connection been kept, the scripted 7 could have come back as the size.
  EXPECT_EQ(f.Size(), -1);
}

TEST(RemoteReplies, ShortRepliesGiveFailureResults) {
  // The reply word breaks off after two bytes.
  ScriptedServer server({Words({0}), Bytes{1, 0}});
  Tztdb f;
  f.ReceiveWaitMs = 20;
  ASSERT_EQ(f.Open(server.Address("x")), DB_OK);
  // Two bytes of a status word are no status, so the call fails as if nothing were open and drops
  // the connection.
  EXPECT_EQ(f.Lock(0, 1), DB_NOT_OPEN);
  EXPECT_FALSE(f.Connected);
}

TEST(RemoteReplies, ASilentServerEndsTheWaitAfterTheIdleWaits) {
  // No reply to the second message; the third keeps the connection open.
  ScriptedServer server({Words({0}), Bytes{}, Bytes{}});
  Tztdb f;
  f.ReceiveWaitMs = 30;
  ASSERT_EQ(f.Open(server.Address("x")), DB_OK);
  auto start = Clock::now();
  EXPECT_EQ(f.Size(), -1);
  double took = SecondsSince(start);
  // Five waits of 30 ms make 150 ms, and the limit is slightly lower for timer rounding.
  EXPECT_GE(took, 0.14);  // five waits of 30 ms
  EXPECT_LT(took, 2.0);
  EXPECT_FALSE(f.Connected);  // a late reply can never be taken for the next
}

TEST(RemoteReplies, DirectoryEntriesBrokenOrAbsurd) {
  // A directory entry is the found word, the attributes, four 64-bit values, the length of the
  // name and the name. This one stops after 8 + 16 = 24 bytes, in the middle of the 64-bit values.
  Bytes entry = Words({1, 0x20});  // found, attributes
  Bytes times(16, 0);              // two of four 64-bit values, then silence
  entry.insert(entry.end(), times.begin(), times.end());
  {
    ScriptedServer server({entry});
    TztdbDir dir;
    dir.ReceiveWaitMs = 20;
    EXPECT_EQ(dir.FindFirst(server.Address("*")), 0);
    // Members are filled while the entry is being read, so a failed search can leave some of them
    // changed. Only the return value tells whether the entry is valid.
    EXPECT_EQ(dir.Attributes, 0x20u);  // stored as it arrived
    EXPECT_FALSE(dir.Connected);
  }
  Bytes absurd = Words({1, 0});
  absurd.resize(absurd.size() + 32, 0);
  // The entry is complete up to the name, whose announced length is INT32_MAX with no bytes behind
  // it. The search has to fail on it.
  Bytes len = Words({INT32_MAX});
  absurd.insert(absurd.end(), len.begin(), len.end());
  {
    ScriptedServer server({absurd});
    TztdbDir dir;
    EXPECT_EQ(dir.FindFirst(server.Address("*")), 0);
  }
  // A name of length 0 is a valid entry and must not be mistaken for the end of the listing. Only
  // a found word of 0 ends it, as the second reply does.
  Bytes empty = Words({1, 0});
  empty.resize(empty.size() + 32, 0);
  Bytes zero = Words({0});
  empty.insert(empty.end(), zero.begin(), zero.end());
  {
    ScriptedServer server({empty, Words({0}), Words({5})});
    TztdbDir dir;
    EXPECT_EQ(dir.FindFirst(server.Address("*")), 1);
    EXPECT_EQ(dir.FileName, "");
    EXPECT_EQ(dir.FindNext(), 0);
    EXPECT_TRUE(dir.Connected);
    EXPECT_EQ(dir.FindEnd(), 5);  // the server's answer, passed on
  }
}

}  // namespace
}  // namespace zt
