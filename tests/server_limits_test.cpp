// dbsrv against clients that do not cooperate, on the loopback: deadlines,
// the connection caps, the buffer budget, waits that end with their client,
// and paths that stay beneath the root. Small limits keep each test short.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Dbstatus.h"
#include "base/Endian.h"
#include "core/Database.h"
#include "core/Db.h"
#include "core/Dbdir.h"
#include "core/Dbtypes.h"
#include "dbsrv_process.h"
#include "platform/Platform.h"
#include "remote/Dbsrv.h"
#include "remote/Dbwire.h"
#include "Server.h"
#include "test_util.h"
#include "wire_bytes.h"

namespace zt::server {
namespace {

using test::Bytes;
using test::PutLong;
using test::PutString;
using test::DbsrvProcess;
using test::TempDir;

std::string KeyOption() {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", ConfiguredClientKey());
  return text;
}

// A client that speaks the wire by hand, so that it can stop anywhere: from a
// chosen loopback address, to the server's port on 127.0.0.1.
class WireClient {
 public:
  // receiveBuffer: a small one keeps a reply that is not read in the
  // server's send buffer instead of ours.
  explicit WireClient(int port, const char* from = "127.0.0.1", int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      Close();
    }
  }
  ~WireClient() { Close(); }
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Reads the seed; false when the server closes the connection instead.
  bool Handshake() {
    uint8_t seed[wire::kSeedSize];
    if (!Read(seed, sizeof seed)) return false;
    seed_ = Load32(seed);
    return true;
  }

  // A message's bytes as a genuine client builds them, with the next token;
  // length overrides the length word.
  Bytes Message(int32_t command, const Bytes& payload, int32_t length = 0) {
    Bytes m;
    PutLong(&m, length != 0 ? length : static_cast<int32_t>(wire::kHeaderSize + payload.size()));
    PutLong(&m, static_cast<int32_t>(wire::NextToken(&seed_, &counter_, key_)));
    PutLong(&m, command);
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
  }
  bool SendBytes(const Bytes& b) {
    return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  bool Send(int32_t command, const Bytes& payload = {}) {
    return SendBytes(Message(command, payload));
  }
  // Exactly n bytes within timeoutMs.
  bool Read(void* buffer, size_t n, int timeoutMs = 5000) {
    auto* p = static_cast<uint8_t*>(buffer);
    for (size_t got = 0; got < n;) {
      pollfd w = {fd_, POLLIN, 0};
      if (poll(&w, 1, timeoutMs) <= 0) return false;
      ssize_t r = recv(fd_, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int32_t Word() {
    uint8_t w[4];
    return Read(w, 4) ? static_cast<int32_t>(Load32(w)) : INT32_MIN;
  }
  // Whether the server ends the connection within timeoutMs; what it sends
  // meanwhile is passed over.
  bool ClosedWithin(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd w = {fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&w, 1, static_cast<int>(left.count())) <= 0) return false;
      uint8_t sink[4096];
      if (recv(fd_, sink, sizeof sink, 0) <= 0) return true;
    }
  }
  bool connected() const { return fd_ >= 0; }
  // The key the tokens are made with, when it is not the right one.
  void SetKey(uint32_t key) { key_ = key; }

 private:
  int fd_ = -1;
  uint32_t key_ = ConfiguredClientKey();
  uint32_t seed_ = 0;
  int32_t counter_ = wire::kInitialCounter;
};

// A file written, read back and closed through the engine's own client.
void ExpectServed(const std::string& address) {
  Tztdb f;
  ASSERT_EQ(f.Create(address), DB_OK);
  const std::string text = "served";
  EXPECT_EQ(f.Write(text.data(), static_cast<int32_t>(text.size())), 6);
  EXPECT_EQ(f.Seek(0, 0), 0);
  char back[6] = {};
  EXPECT_EQ(f.Read(back, 6), 6);
  EXPECT_EQ(std::string(back, 6), text);
  EXPECT_EQ(f.Close(), DB_OK);
}

class LimitsTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> options) {
    options.insert(options.end(), {"--client-key", KeyOption()});
    server_ = std::make_unique<DbsrvProcess>(root_.path(), options);
    ASSERT_NE(server_->port(), 0) << server_->StartFailure();
  }
  std::string Address(const std::string& path) const { return server_->Address(path); }
  int port() const { return server_->port(); }

  TempDir root_;
  std::unique_ptr<DbsrvProcess> server_;
};

TEST_F(LimitsTest, SilentAndHalfSentConnectionsEndWhileIdleAuthenticatedOnesStay) {
  Start({"--first-message-ms", "300", "--message-ms", "300"});
  WireClient silent(port());
  ASSERT_TRUE(silent.Handshake());
  WireClient halfHeader(port());
  ASSERT_TRUE(halfHeader.Handshake());
  ASSERT_TRUE(halfHeader.SendBytes({20, 0, 0}));
  // Authenticated by a first message, then half of a second one.
  WireClient halfMessage(port());
  ASSERT_TRUE(halfMessage.Handshake());
  ASSERT_TRUE(halfMessage.Send(wire::CMD_SIZE));
  ASSERT_EQ(halfMessage.Word(), -1);  // nothing open
  Bytes m = halfMessage.Message(wire::CMD_SEEK, Bytes(8, 0));
  ASSERT_TRUE(halfMessage.SendBytes(Bytes(m.begin(), m.begin() + 14)));
  WireClient idle(port());
  ASSERT_TRUE(idle.Handshake());
  ASSERT_TRUE(idle.Send(wire::CMD_SIZE));
  ASSERT_EQ(idle.Word(), -1);

  ExpectServed(Address("real.dat"));  // while the others hang
  EXPECT_TRUE(silent.ClosedWithin(3000));
  EXPECT_TRUE(halfHeader.ClosedWithin(3000));
  EXPECT_TRUE(halfMessage.ClosedWithin(3000));
  // Idle for longer than any deadline, and still served.
  EXPECT_FALSE(idle.ClosedWithin(700));
  ASSERT_TRUE(idle.Send(wire::CMD_SIZE));
  EXPECT_EQ(idle.Word(), -1);
}

TEST_F(LimitsTest, OneAddressCannotTakeEverySlot) {
  Start({"--max-per-address", "3", "--max-connections", "50"});
  std::vector<std::unique_ptr<WireClient>> hogs;
  int accepted = 0;
  for (int i = 0; i < 8; ++i) {
    hogs.push_back(std::make_unique<WireClient>(port(), "127.0.0.1"));
    if (hogs.back()->Handshake()) ++accepted;
  }
  EXPECT_EQ(accepted, 3);

  WireClient other(port(), "127.0.0.2");
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(other.Handshake());
  ASSERT_TRUE(other.Send(wire::CMD_SIZE));
  EXPECT_EQ(other.Word(), -1);

  // A slot given back is a slot the address can have again.
  hogs.front().reset();
  bool again = false;
  for (int attempt = 0; attempt < 50 && !again; ++attempt) {
    WireClient next(port(), "127.0.0.1");
    again = next.Handshake();
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(again);
}

// Id (long, tree key) and the status field.
struct Counter {
  int32_t id = 0;
  uint8_t status = 0;
  TztDatabase db;
  Counter() {
    EXPECT_EQ(db.AddField(KIND_TREE, &id, TYPE_LONG, 1, "ID", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_NONE, &status, TYPE_REC_INFO, 1, "", ""), DB_OK);
  }
};

// Whether a new connection from 127.0.0.1 is given a seed.
bool SlotFree(int port) {
  WireClient probe(port);
  return probe.Handshake();
}

TEST_F(LimitsTest, AWaitForALockedRecordEndsWhenItsClientGoes) {
  Start({"--max-per-address", "2"});
  {
    Counter c;
    ASSERT_EQ(c.db.Create(root_.File("DB")), DB_OK);
    c.id = 7;
    ASSERT_EQ(c.db.AddRecord(), DB_OK);
    ASSERT_EQ(c.db.Close(), DB_OK);
  }
  Counter holder;
  ASSERT_EQ(holder.db.Open(Address("DB")), DB_OK);
  holder.id = 7;
  ASSERT_EQ(holder.db.GetRecord(0, KEY_EQUAL, GET_LOCK), DB_OK);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t waiter = fork();
  if (waiter == 0) {
    Counter c;
    if (c.db.Open(Address("DB")) != DB_OK) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    c.id = 7;
    c.db.GetRecord(0, KEY_EQUAL, GET_LOCK | GET_WAIT);
    _exit(2);  // only after the holder lets go
  }
  ASSERT_GT(waiter, 0);
  close(ready[1]);
  char r = 0;
  ASSERT_EQ(read(ready[0], &r, 1), 1) << "the waiter could not open the database";
  close(ready[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  ASSERT_EQ(waitpid(waiter, &status, WNOHANG), 0) << "the waiter did not wait";
  // Both slots of the address are taken: the holder's and the waiter's.
  EXPECT_FALSE(SlotFree(port()));

  kill(waiter, SIGKILL);
  waitpid(waiter, &status, 0);
  bool freed = false;
  for (int attempt = 0; attempt < 100 && !freed; ++attempt) {
    freed = SlotFree(port());
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(freed) << "the wait kept its thread and slot";
  EXPECT_EQ(holder.db.Close(), DB_OK);
}

// Links inside the root that lead out of it, and what each command may not
// do through them.
class BeneathTest : public LimitsTest {
 protected:
  void SetUp() override {
    test::WriteAll(outside_.File("secret.txt"), {'s'});
    ASSERT_EQ(symlink(outside_.path().c_str(), root_.File("out").c_str()), 0);
    ASSERT_EQ(symlink(outside_.File("secret.txt").c_str(), root_.File("secret.txt").c_str()), 0);
    ASSERT_EQ(symlink(outside_.File("planted.txt").c_str(), root_.File("planted.txt").c_str()), 0);
    // A link that stays inside is followed as before.
    ASSERT_EQ(mkdir(root_.File("sub").c_str(), 0755), 0);
    test::WriteAll(root_.File("sub/in.txt"), {'i'});
    ASSERT_EQ(symlink("sub", root_.File("inside").c_str()), 0);
    test::WriteAll(root_.File("mine.txt"), {'m'});
    Start({});
  }

  TempDir outside_;
};

TEST_F(BeneathTest, LinksOutOfTheRootAreRefusedForEveryCommand) {
  struct Case {
    const char* what;
    std::function<int32_t()> run;
    int32_t expected;
  } cases[] = {
      {"open through a linked folder", [&] { Tztdb f; return f.Open(Address("out/secret.txt")); },
       DB_CANT_OPEN},
      {"open through a linked folder named in another case",
       [&] { Tztdb f; return f.Open(Address("OUT/secret.txt")); }, DB_CANT_OPEN},
      {"open a linked file", [&] { Tztdb f; return f.Open(Address("secret.txt")); }, DB_CANT_OPEN},
      {"create through a linked folder",
       [&] { Tztdb f; return f.Create(Address("out/new.txt")); }, DB_CANT_OPEN},
      {"create through a dangling link", [&] { Tztdb f; return f.Create(Address("planted.txt")); },
       DB_CANT_OPEN},
      {"rename into a linked folder",
       [&] { Tztdb f; return f.Rename(Address("mine.txt"), Address("out/mine.txt")); },
       DB_CANT_OPEN},
      {"rename a drive-relative name",
       [&] { Tztdb f; return f.Rename(Address("mine.txt"), Address("C:x.txt")); }, DB_CANT_OPEN},
      {"delete through a linked folder",
       [&] { Tztdb f; return f.Delete(Address("out/secret.txt")); }, DB_CANT_OPEN},
      {"list a linked folder", [&] { TztdbDir d; return d.FindFirst(Address("out/*")); }, 0},
      {"open a database in a linked folder",
       [&] { Counter c; return c.db.Create(Address("out/DB")); }, DB_CANT_OPEN},
      {"read through a link inside", [&] {
         Tztdb f;
         char c = 0;
         int32_t s = f.Open(Address("inside/in.txt"));
         return s == DB_OK && f.Read(&c, 1) == 1 && c == 'i' ? f.Close() : DB_READ_ERROR;
       }, DB_OK},
  };
  for (const Case& c : cases) {
    int32_t got = c.run();
    if (c.expected == DB_CANT_OPEN) {
      EXPECT_LT(got, 0) << c.what;
    } else {
      EXPECT_EQ(got, c.expected) << c.what;
    }
  }
  EXPECT_EQ(test::ReadAll(outside_.File("secret.txt")), Bytes{'s'});
  EXPECT_FALSE(test::Exists(outside_.File("new.txt")));
  EXPECT_FALSE(test::Exists(outside_.File("planted.txt")));
  EXPECT_FALSE(test::Exists(outside_.File("mine.txt")));
  EXPECT_FALSE(test::Exists(outside_.File("DB.zt")));
  EXPECT_TRUE(test::Exists(root_.File("mine.txt")));
}

// ---- The root's Env at the edge of its descriptors ---------------------------

// The calls that must not pass through the link "out" to a folder outside
// the root, and, last, one that must work inside it.
constexpr const char* kLinkCalls[] = {"read", "read in another case", "create", "delete",
                                      "rename", "info", "list"};
constexpr int kInsideCall = sizeof kLinkCalls / sizeof kLinkCalls[0];

platform::Error Call(platform::Env* env, const std::string& root, int which) {
  using platform::Disposition;
  const uint32_t read = platform::kAccessRead;
  const uint32_t rw = platform::kAccessRead | platform::kAccessWrite;
  const uint32_t share = platform::kShareRead | platform::kShareWrite;
  std::unique_ptr<platform::File> file;
  std::unique_ptr<platform::DirSearch> search;
  platform::FileInfo info;
  platform::Error e = platform::Error::kIo;
  switch (which) {
    case 0:
      e = env->OpenFile(root + "/out/secret.txt", read, share, Disposition::kOpenExisting, &file);
      break;
    case 1:
      e = env->OpenFile(root + "/OUT/secret.txt", read, share, Disposition::kOpenExisting, &file);
      break;
    case 2:
      e = env->OpenFile(root + "/out/planted.txt", rw, share, Disposition::kCreateAlways, &file);
      break;
    case 3:
      e = env->DeleteFile(root + "/out/victim.txt");
      break;
    case 4:
      e = env->RenameFile(root + "/mine.txt", root + "/out/mine.txt");
      break;
    case 5:
      e = env->GetFileInfo(root + "/out/secret.txt", &info);
      break;
    case 6:
      e = env->FindFiles(root + "/out/*", &search);
      break;
    default:
      e = env->OpenFile(root + "/mine.txt", read, share, Disposition::kOpenExisting, &file);
      break;
  }
  return e;
}

// In a child limited to few descriptors, all but `free` of them taken: each
// call through the link must fail, at every count, and the name inside must
// open once there are enough. Returns the child's exit code.
int RefusedAtEveryCountOfFreeDescriptors(const std::string& root) {
  std::unique_ptr<platform::Env> env = platform::NewBeneathEnv(platform::Env::Default(), root);
  if (env == nullptr) return 10;
  // Once with descriptors to spare: UBSan's type check of a virtual call
  // needs descriptors of its own the first time it meets a type.
  for (int which = 0; which <= kInsideCall; ++which) Call(env.get(), root, which);
  const rlimit few = {256, 256};
  if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 11;
  std::vector<int> taken;
  auto takeAll = [&] {
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  };
  takeAll();
  int escapes = 0;
  bool insideOpened = false;
  for (int free = 0; free <= 6; ++free) {
    for (int i = 0; i < free && !taken.empty(); ++i) {
      close(taken.back());
      taken.pop_back();
    }
    for (int which = 0; which < kInsideCall; ++which) {
      if (Call(env.get(), root, which) == platform::Error::kNone) {
        std::fprintf(stderr, "%s through the link with %d free descriptors\n", kLinkCalls[which],
                     free);
        ++escapes;
      }
    }
    insideOpened |= Call(env.get(), root, kInsideCall) == platform::Error::kNone;
    takeAll();
  }
  for (int fd : taken) close(fd);
  return escapes == 0 && insideOpened ? 0 : 1;
}

TEST(BeneathEnv, LinksOutAreRefusedAtEveryCountOfFreeDescriptors) {
  TempDir root, outside;
  test::WriteAll(outside.File("secret.txt"), {'s'});
  test::WriteAll(outside.File("victim.txt"), {'v'});
  test::WriteAll(root.File("mine.txt"), {'m'});
  ASSERT_EQ(symlink(outside.path().c_str(), root.File("out").c_str()), 0);
  const pid_t child = fork();
  if (child == 0) _exit(RefusedAtEveryCountOfFreeDescriptors(root.path()));
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child names each escape on stderr";
  EXPECT_TRUE(test::Exists(outside.File("victim.txt")));
  EXPECT_FALSE(test::Exists(outside.File("planted.txt")));
  EXPECT_FALSE(test::Exists(outside.File("mine.txt")));
  EXPECT_TRUE(test::Exists(root.File("mine.txt")));
}

// A search holds one window of names at a time: a folder of many windows
// still lists every matching name once, in name order, with links out of
// the root left out and links inside followed.
TEST(BeneathEnv, SearchesListEveryNameInOrderWindowByWindow) {
  TempDir root, outside;
  test::WriteAll(outside.File("secret.dat"), {'s'});
  ASSERT_EQ(mkdir(root.File("big").c_str(), 0755), 0);
  const std::string pad(100, 'x');  // about 160 names to a window
  std::vector<std::string> expected;
  for (int i = 2000; i-- > 0;) {  // created out of order
    char name[32];
    std::snprintf(name, sizeof name, "n%05d", i * 7 % 2000);
    const std::string dat = std::string(name) + pad + (i % 2 ? ".dat" : ".DAT");
    test::WriteAll(root.File("big/" + dat), {});
    test::WriteAll(root.File("big/" + std::string(name) + ".txt"), {});
    expected.push_back(dat);
  }
  ASSERT_EQ(symlink(outside.File("secret.dat").c_str(), root.File("big/out.dat").c_str()), 0);
  test::WriteAll(root.File("big/target.bin"), {1, 2, 3});
  ASSERT_EQ(symlink("target.bin", root.File("big/in.dat").c_str()), 0);
  expected.push_back("in.dat");
  std::sort(expected.begin(), expected.end());

  std::unique_ptr<platform::Env> env = platform::NewBeneathEnv(platform::Env::Default(), root.path());
  ASSERT_NE(env, nullptr);
  std::unique_ptr<platform::DirSearch> search;
  ASSERT_EQ(env->FindFiles(root.File("big/*.dat"), &search), platform::Error::kNone);
  std::vector<std::string> listed;
  for (platform::DirEntry e; search->Next(&e);) {
    listed.push_back(e.name);
    if (e.name == "in.dat") {
      EXPECT_EQ(e.info.size, 3u);
    }
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(env->FindFiles(root.File("big/*.none"), &search), platform::Error::kNotFound);
  EXPECT_EQ(env->FindFiles(root.File("none/*"), &search), platform::Error::kPathNotFound);
}

// The escape against a real server: idle connections, each holding a file,
// up to the last connection the server's descriptors allow, and at every
// count a read, a create and a delete through the link out of the root.
TEST_F(LimitsTest, IdleConnectionsUpToTheDescriptorLimitNeverOpenTheWayOut) {
  TempDir outside;
  test::WriteAll(outside.File("secret.txt"), {'s'});
  test::WriteAll(outside.File("victim.txt"), {'v'});
  test::WriteAll(root_.File("mine.txt"), {'m'});
  ASSERT_EQ(symlink(outside.path().c_str(), root_.File("out").c_str()), 0);
  test::DbsrvOptions few;
  few.descriptorLimit = 128;
  server_ = std::make_unique<DbsrvProcess>(
      root_.path(), std::vector<std::string>{"--client-key", KeyOption(), "--max-per-address", "500"},
      few);
  ASSERT_NE(port(), 0);
  Bytes openMine;
  PutLong(&openMine, OPEN_READ_ONLY);
  PutString(&openMine, "mine.txt");
  std::vector<std::unique_ptr<WireClient>> idle;
  bool full = false;
  for (int held = 0; held < 100 && !full; ++held) {
    Tztdb f;
    EXPECT_LT(f.Open(Address("out/secret.txt")), 0) << held;
    EXPECT_LT(f.Create(Address("out/planted.txt")), 0) << held;
    EXPECT_LT(f.Delete(Address("out/victim.txt")), 0) << held;
    auto c = std::make_unique<WireClient>(port());
    full = !c->Handshake();
    if (!full) {
      ASSERT_TRUE(c->Send(wire::CMD_OPEN_MODE, openMine));
      ASSERT_EQ(c->Word(), DB_OK) << held;
      idle.push_back(std::move(c));
    }
  }
  EXPECT_TRUE(full) << "the server took every connection offered";
  EXPECT_GT(idle.size(), 1u);
  EXPECT_EQ(test::ReadAll(outside.File("victim.txt")), Bytes{'v'});
  EXPECT_FALSE(test::Exists(outside.File("planted.txt")));
  idle.clear();
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    Tztdb f;
    served = f.Open(Address("mine.txt")) == DB_OK;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
}

// ---- Directory searches against the budget ------------------------------------

size_t ResidentBytes(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  size_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib << 10;
}

// A client opens a search of "big/*"; the first word of the reply says
// whether it found a name.
bool OpenSearch(WireClient& c) {
  Bytes pattern;
  PutString(&pattern, "big/*");
  if (!c.Send(wire::CMD_DIR_FIRST, pattern)) return false;
  const int32_t found = c.Word();
  if (found != 1) return false;
  uint8_t rest[4 + 4 * 8 + 4 + 10];  // attributes, times, size, "f00000.dat"
  return c.Read(rest, sizeof rest);
}

TEST_F(LimitsTest, SearchesOfALargeFolderStayWithinTheBudget) {
  ASSERT_EQ(mkdir(root_.File("big").c_str(), 0755), 0);
  for (int i = 0; i < 20000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "big/f%05d.dat", i);
    const int fd = open(root_.File(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  constexpr size_t kBudgetMiB = 16;
  Start({"--buffer-budget-mib", std::to_string(kBudgetMiB), "--max-per-address", "200"});
  const size_t before = ResidentBytes(server_->pid());
  std::vector<std::unique_ptr<WireClient>> searching;
  for (int i = 0; i < 64; ++i) {
    searching.push_back(std::make_unique<WireClient>(port()));
    ASSERT_TRUE(searching.back()->Handshake());
    ASSERT_TRUE(OpenSearch(*searching.back())) << i;
  }
  const size_t after = ResidentBytes(server_->pid());
  EXPECT_LE(after, before + ((kBudgetMiB + 32) << 20)) << before << " -> " << after;
}

TEST_F(LimitsTest, ASearchWithoutRoomIsRefusedUntilAnotherEnds) {
  ASSERT_EQ(mkdir(root_.File("big").c_str(), 0755), 0);
  test::WriteAll(root_.File("big/f00000.dat"), {});
  Start({"--buffer-budget-mib", "1", "--max-per-address", "200"});
  std::vector<std::unique_ptr<WireClient>> searching;
  size_t found = 0;
  for (int i = 0; i < 40; ++i) {
    searching.push_back(std::make_unique<WireClient>(port()));
    ASSERT_TRUE(searching.back()->Handshake());
    if (OpenSearch(*searching.back())) ++found;
  }
  EXPECT_GT(found, 0u);
  EXPECT_LT(found, 40u) << "every search had room in a budget of 1 MiB";
  // A search that ends gives its room back.
  WireClient& first = *searching.front();
  ASSERT_TRUE(first.Send(wire::CMD_DIR_CLOSE));
  ASSERT_EQ(first.Word(), 1);
  WireClient late(port());
  ASSERT_TRUE(late.Handshake());
  EXPECT_TRUE(OpenSearch(late));
}

// ---- Wrong keys, and what an operator sees ------------------------------------

std::string ReadText(const std::string& path) {
  const Bytes b = test::ReadAll(path);
  return std::string(b.begin(), b.end());
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(LimitsTest, WrongKeysFromOneAddressAreSlowedAndLoggedWhileOthersAreServed) {
  TempDir logs;
  test::DbsrvOptions options;
  options.logFile = logs.File("dbsrv.log");
  // A hundredth of the default delays, and a third of the attempts at once:
  // after 3 free failures the slots come 10 ms, 20 ms, then every 20 ms
  // apart, so 100 wrong keys take at least 1.9 s. (At the defaults, 1 s
  // doubling up to 60 s, the same schedule takes over an hour.)
  server_ = std::make_unique<DbsrvProcess>(
      root_.path(),
      std::vector<std::string>{"--client-key", KeyOption(), "--wrong-key-delay-ms", "10",
                               "--wrong-key-max-delay-ms", "20", "--max-per-address", "200"},
      options);
  ASSERT_NE(port(), 0);
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> refused{0};
  std::vector<std::thread> attackers;
  for (int t = 0; t < 32; ++t) {
    attackers.emplace_back([&, t] {
      for (int i = t; i < 100; i += 32) {
        WireClient c(port(), "127.0.0.1");
        c.SetKey(ConfiguredClientKey() ^ 0x5A5A);
        if (c.Handshake() && c.Send(wire::CMD_SIZE) && c.ClosedWithin(10000)) ++refused;
      }
    });
  }
  // Another address meanwhile: its seed and its answer come at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto asked = std::chrono::steady_clock::now();
  WireClient other(port(), "127.0.0.2");
  ASSERT_TRUE(other.Handshake());
  ASSERT_TRUE(other.Send(wire::CMD_SIZE));
  EXPECT_EQ(other.Word(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
  for (std::thread& a : attackers) a.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(refused.load(), 100);
  EXPECT_GE(took, std::chrono::milliseconds(1900));

  server_->Stop(SIGTERM);
  const std::string log = ReadText(options.logFile);
  EXPECT_EQ(CountOf(log, "refused key from 127.0.0.1"), 1u) << log;
  EXPECT_EQ(CountOf(log, "refused key from 127.0.0.2"), 0u);
  EXPECT_EQ(CountOf(log, "closed 127.0.0.2:"), 1u);
}

TEST_F(LimitsTest, AnOperatorSeesConnectionsAndRefusalsAndHangupsLeaveTheServerServing) {
  TempDir logs;
  test::DbsrvOptions options;
  options.logFile = logs.File("dbsrv.log");
  server_ = std::make_unique<DbsrvProcess>(
      root_.path(), std::vector<std::string>{"--client-key", KeyOption()}, options);
  ASSERT_NE(port(), 0);
  ExpectServed(Address("real.dat"));
  {
    Tztdb f;
    EXPECT_LT(f.Open(Address("../x.dat")), 0);
  }
  ASSERT_EQ(kill(server_->pid(), SIGHUP), 0);
  ExpectServed(Address("real.dat"));
  const int status = server_->Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = ReadText(options.logFile);
  EXPECT_NE(log.find("connection from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("s: end"), std::string::npos) << log;
  EXPECT_NE(log.find("refused path ../x.dat from 127.0.0.1:"), std::string::npos) << log;

  // Quiet: nothing but what stops the server.
  options.logFile = logs.File("quiet.log");
  server_ = std::make_unique<DbsrvProcess>(
      root_.path(), std::vector<std::string>{"--client-key", KeyOption(), "--log-level", "quiet"},
      options);
  ASSERT_NE(port(), 0);
  ExpectServed(Address("real.dat"));
  server_->Stop(SIGTERM);
  EXPECT_EQ(ReadText(options.logFile), "");
}

TEST(DbsrvUsage, UsageErrorsExitTwoWithTheUsageLine) {
  TempDir root;
  const std::string dbsrv = ZT_DBSRV_PATH;
  const std::string rooted = dbsrv + " --root " + root.path();
  const std::string commands[] = {
      dbsrv,                                  // no root
      dbsrv + " --root " + root.File("none"),  // a root that is no folder
      rooted + " --port 99999",
      rooted + " --bogus",
      rooted + " --log-level loud",
      rooted + " --max-connections 0",
  };
  for (const std::string& command : commands) {
    FILE* p = popen((command + " 2>&1 </dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << command << ": " << status;
    EXPECT_NE(out.find("usage: dbsrv --root DIR"), std::string::npos) << command << ": " << out;
  }
}

// ---- The buffer budget, counted inside an in-process server -----------------

TEST(BufferBudget, WaitersGetRoomAsItIsGivenBackAndNeverMore) {
  using namespace std::chrono_literals;
  BufferBudget budget(100);
  const auto soon = std::chrono::steady_clock::now() + 5s;
  EXPECT_FALSE(budget.Take(101, soon));  // more than the whole: at once
  BudgetLease first(budget);
  ASSERT_TRUE(first.Hold(80, soon));
  bool got = false;
  std::thread waiter([&] {
    BudgetLease second(budget);
    got = second.Hold(30, soon);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(first.Hold(50, {}));  // shrinking never waits
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_LE(budget.Peak(), 100u);
  EXPECT_EQ(budget.InUse(), 50u);  // the waiter's lease ended with it

  EXPECT_FALSE(first.Hold(200, std::chrono::steady_clock::now() + 20ms));
  EXPECT_EQ(first.held(), 50u);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    budget.Close();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(budget.Take(60, soon));  // woken by the close, not the deadline
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  closer.join();
}

class BudgetTest : public ::testing::Test {
 protected:
  static constexpr size_t kBudget = 1 << 20;

  void SetUp() override {
    Config config;
    config.root = root_.path();
    config.clientKey = ConfiguredClientKey();
    config.limits.firstMessageMs = 2000;
    config.limits.messageMs = 400;
    config.limits.bufferBudget = kBudget;
    config.limits.maxPerAddress = 200;
    server_ = std::make_unique<Server>(config, "127.0.0.1", 0);
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
  }
  std::string Address(const std::string& path) const {
    return "ztdb://127.0.0.1:" + std::to_string(server_->port()) + "/" + path;
  }

  TempDir root_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(BudgetTest, HostileConnectionsStayWithinTheBudget) {
  constexpr int32_t kBig = 8 << 20;
  test::WriteAll(root_.File("big.dat"), Bytes(kBig, 0x5A));
  const int port = server_->port();
  std::vector<std::unique_ptr<WireClient>> hostile;
  for (int i = 0; i < 64; ++i) {
    auto c = std::make_unique<WireClient>(port, "127.0.0.1", 4096);
    ASSERT_TRUE(c->Handshake());
    switch (i % 4) {
      case 0:  // a whole 64 MiB message but for its last byte
        ASSERT_TRUE(c->SendBytes(c->Message(wire::CMD_WRITE, Bytes(1000, 0), wire::kMaxMessage)));
        break;
      case 1:
      case 2:  // a quarter of the budget announced, a little sent
        ASSERT_TRUE(c->SendBytes(c->Message(wire::CMD_WRITE, Bytes(100, 0), kBudget / 4)));
        break;
      default: {  // a large read whose reply is never read
        Bytes path;
        PutString(&path, "big.dat");
        ASSERT_TRUE(c->Send(wire::CMD_OPEN_MODE, [&] {
          Bytes p;
          PutLong(&p, OPEN_READ_ONLY);
          p.insert(p.end(), path.begin(), path.end());
          return p;
        }()));
        ASSERT_EQ(c->Word(), DB_OK);
        Bytes count;
        PutLong(&count, kBig);
        ASSERT_TRUE(c->Send(wire::CMD_READ, count));
        break;
      }
    }
    hostile.push_back(std::move(c));
  }
  ExpectServed(Address("real.dat"));
  // Unread until every deadline has passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  for (size_t i = 0; i < hostile.size(); ++i) {
    WireClient& c = *hostile[i];
    if (i % 4 == 3 && c.Word() == 0) continue;  // a read refused for want of room
    EXPECT_TRUE(c.ClosedWithin(5000)) << i;
  }
  EXPECT_LE(server_->budget().Peak(), kBudget);
  EXPECT_GT(server_->budget().Peak(), 0u);
  // Everything given back once they are gone.
  for (int attempt = 0; attempt < 100 && server_->budget().InUse() != 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server_->budget().InUse(), 0u);
}

}  // namespace
}  // namespace zt::server
