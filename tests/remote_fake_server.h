// A scripted stand-in for dbsrv on the loopback: it serves every connection
// on a thread of its own, sends a seed, reads whole messages (without checking their
// tokens) and answers each with whatever the script returns. It lets the
// client's tests shape replies that a real server never sends: short ones,
// ones that name unknown objects or only some fields, a connection dropped
// in the middle. Tests of what the client and a real server do together use
// DbsrvFixture (dbsrv_process.h) instead.
//
// Thread safety: the script runs on the connections' threads, one request
// at a time per connection; the counters may be read from any thread.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zt::test {

// The few socket calls that differ between systems.
#ifdef _WIN32
using FakeFd = SOCKET;
using FakePollFd = WSAPOLLFD;
constexpr int kFakeNoSignal = 0;  // Windows raises no signal on a send
inline int FakePoll(FakePollFd* p, int timeoutMs) { return WSAPoll(p, 1, timeoutMs); }
inline void FakeClose(FakeFd fd) { closesocket(fd); }
inline bool FakeSocketsReady() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
#else
using FakeFd = int;
using FakePollFd = pollfd;
constexpr int kFakeNoSignal = MSG_NOSIGNAL;
inline int FakePoll(FakePollFd* p, int timeoutMs) { return poll(p, 1, timeoutMs); }
inline void FakeClose(FakeFd fd) { close(fd); }
inline bool FakeSocketsReady() { return true; }
#endif

// What the server does with one request: send bytes, then drop the
// connection when drop is set.
struct Reply {
  std::vector<uint8_t> bytes;
  bool drop = false;
};

class FakeServer {
 public:
  // The reply to one request; nullopt drops the connection without a reply.
  using Script = std::function<std::optional<Reply>(int32_t command,
                                                    const std::vector<uint8_t>& payload)>;

  explicit FakeServer(Script script) : script_(std::move(script)) {
    FakeSocketsReady();
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 4);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }

  ~FakeServer() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : connections_) t.join();
    FakeClose(listen_);
  }

  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // A script that answers requests with replies, in order, sends nothing
  // for an empty reply, and drops the connection after the last reply (or at
  // once when there are none). For a server of one connection.
  static Script InOrder(std::vector<std::vector<uint8_t>> replies) {
    auto next = std::make_shared<size_t>(0);
    return [replies = std::move(replies), next](int32_t, const std::vector<uint8_t>&)
               -> std::optional<Reply> {
      if (*next >= replies.size()) return std::nullopt;
      const size_t i = (*next)++;
      return Reply{replies[i], i + 1 == replies.size()};
    };
  }

  int port() const { return port_; }
  std::string Address(const std::string& path) const {
    return "ztdb://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  // How many requests with this command arrived.
  int Count(int32_t command) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[command];
  }
  // The payload of the last request with this command.
  std::vector<uint8_t> LastPayload(int32_t command) {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_[command];
  }

 private:
  bool WaitReadable(FakeFd fd) {
    while (!stop_) {
      FakePollFd p{};
      p.fd = fd;
      p.events = POLLIN;
      int n = FakePoll(&p, 50);
      if (n > 0) return true;
      if (n < 0) return false;
    }
    return false;
  }

  bool ReadFull(FakeFd fd, uint8_t* data, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (!WaitReadable(fd)) return false;
      auto r = recv(fd, reinterpret_cast<char*>(data + got), static_cast<int>(n - got), 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  static void SendAll(FakeFd fd, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      auto n = send(fd, reinterpret_cast<const char*>(bytes.data() + sent),
                    static_cast<int>(bytes.size() - sent), kFakeNoSignal);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  void Serve(FakeFd fd) {
    SendAll(fd, {0x11, 0x22, 0x33, 0x44});
    for (;;) {
      uint8_t header[12];
      if (!ReadFull(fd, header, sizeof header)) return;
      uint32_t length = 0;
      int32_t command = 0;
      std::memcpy(&length, header, 4);
      std::memcpy(&command, header + 8, 4);
      if (length < 12 || length > (64u << 20)) return;
      std::vector<uint8_t> payload(length - 12);
      if (!payload.empty() && !ReadFull(fd, payload.data(), payload.size())) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        counts_[command] += 1;
        payloads_[command] = payload;
      }
      std::optional<Reply> reply = script_(command, payload);
      if (!reply) return;
      SendAll(fd, reply->bytes);
      if (reply->drop) return;
    }
  }

  void Run() {
    while (!stop_) {
      if (!WaitReadable(listen_)) continue;
      FakeFd fd = accept(listen_, nullptr, nullptr);
#ifdef _WIN32
      if (fd == INVALID_SOCKET) continue;
#else
      if (fd < 0) continue;
#endif
      connections_.emplace_back([this, fd] {
        Serve(fd);
        FakeClose(fd);
      });
    }
  }

  Script script_;
  FakeFd listen_{};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // one per accepted connection
  std::mutex mutex_;
  std::map<int32_t, int> counts_;
  std::map<int32_t, std::vector<uint8_t>> payloads_;
};

// Little-endian reply bytes.
class Bytes {
 public:
  Bytes& Long(int32_t v) {
    for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    return *this;
  }
  Bytes& Raw(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    data_.insert(data_.end(), b, b + n);
    return *this;
  }
  Bytes& Text(const std::string& s) {
    Long(static_cast<int32_t>(s.size()));
    return Raw(s.data(), s.size());
  }
  // The connection is dropped once these bytes are sent.
  Bytes& AndDrop() {
    drop_ = true;
    return *this;
  }
  const std::vector<uint8_t>& data() const { return data_; }
  operator std::optional<Reply>() const { return Reply{data_, drop_}; }

 private:
  std::vector<uint8_t> data_;
  bool drop_ = false;
};

}  // namespace zt::test
