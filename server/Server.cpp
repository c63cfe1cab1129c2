#include "Server.h"

#ifdef _WIN32
#include <mstcpip.h>  // after asio's winsock2.h
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <random>
#include <system_error>
#include <thread>

#include "Log.h"
#include "RootEnv.h"
#include "Wireio.h"
#include "base/Endian.h"
#include "remote/Dbwire.h"

namespace zt::server {

struct Server::Connection {
  Connection(asio::ip::tcp::socket s, std::string a, std::string p)
      : socket(std::move(s)), address(std::move(a)), peer(std::move(p)) {}
  asio::ip::tcp::socket socket;
  std::string address;  // the client's address, as perAddress_ counts it
  std::string peer;     // address and port, for the log
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Keepalive probes after Limits::keepaliveS of silence: this often, this
// many times, before the peer counts as gone.
constexpr int kKeepaliveIntervalS = 10;
constexpr int kKeepaliveProbes = 3;
// Bytes read from the socket at a time (never past the current message).
constexpr size_t kReadChunk = 16 * 1024;

uint32_t NewSeed() {
  static std::mutex mutex;
  static std::random_device device;
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<uint32_t>(device());
}

Clock::time_point After(int32_t ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// ---- The socket calls of each system ------------------------------------------
// The conversation works on the socket's own handle so that its waits keep
// deadlines; these few calls are all that differ between systems.

#ifdef _WIN32
using Fd = asio::ip::tcp::socket::native_handle_type;  // SOCKET
using PollFd = WSAPOLLFD;
constexpr short kReadable = POLLRDNORM;
constexpr short kWritable = POLLWRNORM;
int PollOne(PollFd* p, int timeout) { return WSAPoll(p, 1, timeout); }
// Windows sockets raise no signal and take no per-call non-blocking flag:
// the socket itself is made non-blocking before the conversation starts.
constexpr int kSendFlags = 0;
constexpr int kRecvFlags = 0;
bool Retry() {
  const int e = WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINTR;
}
bool Interrupted() { return WSAGetLastError() == WSAEINTR; }
long SendSome(Fd fd, const uint8_t* data, size_t n) {
  return ::send(fd, reinterpret_cast<const char*>(data), static_cast<int>(std::min<size_t>(n, INT_MAX)),
                kSendFlags);
}
long RecvSome(Fd fd, uint8_t* data, size_t n) {
  return ::recv(fd, reinterpret_cast<char*>(data), static_cast<int>(std::min<size_t>(n, INT_MAX)),
                kRecvFlags);
}
// Windows has no read hang-up event: a peek that finds the stream's end, or
// an error, means the peer is gone; waiting data means it is not.
bool PeerGone(Fd fd) {
  char c;
  const int r = ::recv(fd, &c, 1, MSG_PEEK);
  return r == 0 || (r < 0 && WSAGetLastError() != WSAEWOULDBLOCK);
}
void SetKeepalive(Fd fd, int idleS) {
  tcp_keepalive k = {};
  k.onoff = 1;
  k.keepalivetime = static_cast<ULONG>(idleS) * 1000;
  k.keepaliveinterval = kKeepaliveIntervalS * 1000;
  DWORD bytes = 0;
  // The system's own probe count (10) applies; it cannot be set here.
  ::WSAIoctl(fd, SIO_KEEPALIVE_VALS, &k, sizeof k, nullptr, 0, &bytes, nullptr, nullptr);
}
void ShutdownBoth(Fd fd) { ::shutdown(fd, SD_BOTH); }
#else
using Fd = int;
using PollFd = pollfd;
constexpr short kReadable = POLLIN;
constexpr short kWritable = POLLOUT;
int PollOne(PollFd* p, int timeout) { return ::poll(p, 1, timeout); }
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
constexpr int kRecvFlags = MSG_DONTWAIT;
bool Retry() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
bool Interrupted() { return errno == EINTR; }
long SendSome(Fd fd, const uint8_t* data, size_t n) { return ::send(fd, data, n, kSendFlags); }
long RecvSome(Fd fd, uint8_t* data, size_t n) { return ::recv(fd, data, n, kRecvFlags); }
// The peer has closed its side, or the connection is broken or shut down.
bool PeerGone(Fd fd) {
  pollfd p = {fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}
void SetKeepalive(Fd fd, int idleS) {
  const int on = 1;
  const int interval = kKeepaliveIntervalS;
  const int probes = kKeepaliveProbes;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}
void ShutdownBoth(Fd fd) { ::shutdown(fd, SHUT_RDWR); }
#endif

// Waits until fd is ready for events (or has an error or hang-up, which the
// next call reports). False when the deadline passes first.
bool WaitReady(Fd fd, short events, Clock::time_point deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != kNoDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    }
    PollFd p = {};
    p.fd = fd;
    p.events = events;
    const int r = PollOne(&p, timeout);
    if (r > 0) return true;
    if (r < 0 && !Interrupted()) return false;
  }
}

bool SendAll(Fd fd, const uint8_t* data, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    const long sent = SendSome(fd, data, n);
    if (sent > 0) {
      data += sent;
      n -= static_cast<size_t>(sent);
    } else if (sent < 0 && Retry()) {
      if (!WaitReady(fd, kWritable, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Why a connection ended, as the log gives it.
enum class EndReason { kEnd, kDeadline, kRefusedKey, kTooLarge, kBudget, kProtocol, kError };

const char* ReasonText(EndReason why) {
  switch (why) {
    case EndReason::kEnd:
      return "end";
    case EndReason::kDeadline:
      return "deadline";
    case EndReason::kRefusedKey:
      return "refused key";
    case EndReason::kTooLarge:
      return "message too large";
    case EndReason::kBudget:
      return "budget";
    case EndReason::kProtocol:
      return "protocol error";
    default:
      return "error";
  }
}

// Waits for the slot a handshake was given (KeyGuard); false when the client
// goes, or the server stops, first.
bool WaitForSlot(Fd fd, Clock::time_point slot) {
  while (Clock::now() < slot) {
    if (!WaitReady(fd, kReadable, slot)) continue;  // the slot has come
    if (PeerGone(fd)) return false;
    // Bytes sent before the seed wait with the client.
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(100),
                                                          slot - Clock::now()));
  }
  return true;
}

// One connection from the seed to its end: reads the messages under their
// deadlines, takes their buffers from the budget, and sends the replies,
// a large one piece by piece as the session produces it.
class Conversation : public ReplySink {
 public:
  Conversation(Fd fd, Session& session, const Config& config, BufferBudget& budget)
      : fd_(fd), session_(session), config_(config), limits_(config.limits),
        message_(budget), reply_(budget) {}

  // Returns when the client closes, asks for the close, breaks the protocol
  // (bad length or token, unknown command) or misses a deadline, or when
  // the budget has no room for its message in time. onKey runs once, when
  // the first header with the right token is in.
  EndReason Run(const std::function<void()>& onKey) {
    const Clock::time_point firstDeadline = After(limits_.firstMessageMs);
    const uint32_t seed = NewSeed();
    uint8_t seedBytes[wire::kSeedSize];
    Store32(seedBytes, seed);
    if (!SendAll(fd_, seedBytes, sizeof seedBytes, firstDeadline)) return EndReason::kEnd;
    FrameReader reader(seed, config_.clientKey);
    bool authenticated = false;  // a valid message has come
    bool keyed = false;          // a header with the right token has come
    bool begun = false;          // part of a message has come
    Clock::time_point messageDeadline = kNoDeadline;
    uint8_t chunk[kReadChunk];
    for (;;) {
      Clock::time_point deadline = begun ? messageDeadline : kNoDeadline;
      if (!authenticated) deadline = std::min(deadline, firstDeadline);
      if (!WaitReady(fd_, kReadable, deadline)) return EndReason::kDeadline;
      const long got = RecvSome(fd_, chunk, std::min(sizeof chunk, reader.Wanted()));
      if (got < 0 && Retry()) continue;
      if (got <= 0) return EndReason::kEnd;
      if (!begun) {
        begun = true;
        messageDeadline = After(limits_.messageMs);
      }
      size_t used = 0;
      const FrameReader::Result r = reader.Feed(chunk, static_cast<size_t>(got), &used);
      if (r == FrameReader::Result::kBad) {
        switch (reader.fault()) {
          case FrameReader::Fault::kTooLarge:
            return EndReason::kTooLarge;
          case FrameReader::Fault::kToken:
            return keyed ? EndReason::kProtocol : EndReason::kRefusedKey;
          default:
            return EndReason::kProtocol;
        }
      }
      if (!keyed && reader.Announced() != 0) {
        keyed = true;
        onKey();
      }
      if (r == FrameReader::Result::kNeedMore) {
        // The header is in: room for the whole message before its payload.
        if (reader.Announced() > message_.held() &&
            !message_.Hold(reader.Announced(), messageDeadline)) {
          return Clock::now() >= messageDeadline ? EndReason::kDeadline : EndReason::kBudget;
        }
        continue;
      }
      EndReason why = EndReason::kEnd;
      const bool close = Answer(reader, &why);
      reader.ReleaseMessage();
      message_.Hold(0, {});
      reply_.Hold(0, {});
      authenticated = true;
      begun = false;
      if (close) return why;
    }
  }

  bool Reserve(size_t n) override {
    return n <= reply_.held() || reply_.Hold(n, After(limits_.messageMs));
  }
  bool Send(const uint8_t* data, size_t n) override {
    return SendAll(fd_, data, n, After(limits_.messageMs));
  }

 private:
  // Handles the message and sends what is left of its reply; true, with the
  // reason, when the connection ends.
  bool Answer(FrameReader& reader, EndReason* why) {
    PayloadReader in(reader.payload(), reader.payloadSize());
    ReplyWriter out(this);
    bool close = false;
    session_.Handle(reader.command(), in, out, &close);
    *why = EndReason::kProtocol;
    if (out.Broken()) return true;
    // Small replies are built whole; they are counted before they leave.
    *why = EndReason::kBudget;
    if (!Reserve(out.Data().capacity())) return true;
    *why = EndReason::kDeadline;
    if (!out.Flush()) return true;
    *why = EndReason::kEnd;
    return close;
  }

  const Fd fd_;
  Session& session_;
  const Config& config_;
  const Limits& limits_;
  BudgetLease message_;  // the buffer of the message being read
  BudgetLease reply_;    // the buffer of the reply being sent
};

}  // namespace

Server::Server(const Config& config, const std::string& address, uint16_t port)
    : config_(config),
      budget_(config.limits.bufferBudget),
      acceptor_(io_),
      signals_(io_, SIGINT, SIGTERM),
      retry_(io_),
      keys_(config.limits.wrongKeyDelayMs, config.limits.wrongKeyMaxDelayMs) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port);
  acceptor_.open(endpoint.protocol());
#ifndef _WIN32
  // Windows lets another program take over a port bound with this option;
  // its listeners restart without it anyway.
  acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
#endif
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
}

Server::~Server() {
  StopAll();
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait(lock, [this] { return connections_.empty(); });
}

void Server::Run() {
  signals_.async_wait([this](const asio::error_code&, int) { Stop(); });
  Accept();
  io_.run();
  StopAll();
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait(lock, [this] { return connections_.empty(); });
}

void Server::Stop() {
  asio::post(io_, [this] {
    asio::error_code ec;
    acceptor_.close(ec);
    signals_.cancel(ec);
    retry_.cancel();
    StopAll();
  });
}

void Server::Accept() {
  acceptor_.async_accept([this](asio::error_code ec,
                                asio::ip::tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: try again a little later instead
      // of spinning.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](const asio::error_code& e) {
        if (!e) Accept();
      });
      return;
    }
    asio::error_code peerError;
    const auto peer = socket.remote_endpoint(peerError);
    if (peerError) {
      socket.close(peerError);
    } else {
      const std::string address = peer.address().to_string();
      Start(std::make_shared<Connection>(std::move(socket), address,
                                         address + ":" + std::to_string(peer.port())));
    }
    Accept();
  });
}

void Server::Start(std::shared_ptr<Connection> connection) {
  std::unique_lock<std::mutex> lock(mutex_);
  asio::error_code ec;
  const Limits& limits = config_.limits;
  size_t& fromAddress = perAddress_[connection->address];
  if (stopping_ || connections_.size() >= limits.maxConnections ||
      fromAddress >= limits.maxPerAddress) {
    const std::string why = stopping_ ? "stopping"
                            : connections_.size() >= limits.maxConnections
                                ? std::to_string(connections_.size()) + " connections, the most"
                                : std::to_string(fromAddress) + " connections from its address";
    if (fromAddress == 0) perAddress_.erase(connection->address);
    connection->socket.close(ec);
    lock.unlock();
    Log(LogLevel::kNormal, "refused connection from " + connection->peer + ": " + why);
    return;
  }
  // Reads and sends never block: poll keeps the deadlines.
#ifdef _WIN32
  connection->socket.non_blocking(true, ec);
#endif
  SetKeepalive(connection->socket.native_handle(), limits.keepaliveS);
  connections_.insert(connection);
  ++fromAddress;
  try {
    std::thread([this, c = connection.get()] { Serve(c); }).detach();
  } catch (const std::system_error&) {  // no thread to be had
    connections_.erase(connection);
    if (--fromAddress == 0) perAddress_.erase(connection->address);
    connection->socket.close(ec);
    lock.unlock();
    Log(LogLevel::kNormal, "refused connection from " + connection->peer + ": no thread");
    return;
  }
  lock.unlock();
  Log(LogLevel::kNormal, "connection from " + connection->peer);
}

void Server::Serve(Connection* connection) {
  const Clock::time_point started = Clock::now();
  EndReason why = EndReason::kError;
  bool keyed = false;
  const std::string& address = connection->address;
  try {
    const Fd fd = connection->socket.native_handle();
    RootEnv::ConnectionScope scope(connection->peer, config_.limits.filesPerConnection);
    if (!WaitForSlot(fd, keys_.Admit(address))) {
      why = EndReason::kEnd;
    } else {
      Session session(config_, databases_, &budget_);
      session.SetPeer(connection->peer);
      session.SetClientGone([fd] { return PeerGone(fd); });
      why = Conversation(fd, session, config_, budget_).Run([&] {
        keyed = true;
        keys_.Passed(address);
      });
    }
  } catch (const std::exception&) {
    // Out of memory within one request: that connection ends, not the server.
  }  // the session closes what the client left open before the socket goes
  if (!keyed) {
    if (why == EndReason::kRefusedKey) {
      keys_.Failed(address);
    } else {
      keys_.Ended(address);
    }
  }
  // Refused keys KeyGuard logs per address and interval; one by one only
  // when debugging.
  const LogLevel level = why == EndReason::kRefusedKey ? LogLevel::kDebug : LogLevel::kNormal;
  if (Logging(level)) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f",
                  std::chrono::duration<double>(Clock::now() - started).count());
    Log(level, "closed " + connection->peer + " after " + seconds + " s: " + ReasonText(why));
  }
  asio::error_code ec;
  connection->socket.close(ec);
  std::lock_guard<std::mutex> lock(mutex_);
  auto counted = perAddress_.find(connection->address);
  if (counted != perAddress_.end() && --counted->second == 0) perAddress_.erase(counted);
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->get() == connection) {
      connections_.erase(it);
      break;
    }
  }
  ended_.notify_all();
}

// A blocking read on another thread ends when its socket is shut down; the
// descriptor itself is closed by that thread.
void Server::StopAll() {
  budget_.Close();  // a wait for room ends too
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  for (const auto& c : connections_) {
    ShutdownBoth(c->socket.native_handle());
  }
}

}  // namespace zt::server
