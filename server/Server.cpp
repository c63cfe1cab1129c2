#include "Server.h"

#include <sys/socket.h>

#include <chrono>
#include <random>
#include <system_error>
#include <thread>

#include "base/Endian.h"
#include "Wireio.h"
#include "remote/Dbwire.h"

namespace zt::server {

struct Server::Connection {
  explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  asio::ip::tcp::socket socket;
};

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Each connection is a thread; past this many, a new one is closed at once
// (its client sees a failed handshake) instead of exhausting the process.
constexpr size_t kMaxConnections = 1024;

uint32_t NewSeed() {
  static std::mutex mutex;
  static std::random_device device;
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<uint32_t>(device());
}

bool SendAll(asio::ip::tcp::socket& socket, const void* data, size_t n) {
  asio::error_code ec;
  asio::write(socket, asio::buffer(data, n), ec);
  return !ec;
}

// Serves one connection until the client closes it, asks for the close, or
// breaks the protocol (bad length or token, unknown command).
void Converse(asio::ip::tcp::socket& socket, Session& session,
              uint32_t clientKey) {
  uint32_t seed = NewSeed();
  uint8_t seedBytes[wire::kSeedSize];
  Store32(seedBytes, seed);
  if (!SendAll(socket, seedBytes, sizeof seedBytes)) return;
  FrameReader reader(seed, clientKey);
  std::unique_ptr<uint8_t[]> chunk(new uint8_t[kReadChunk]);
  for (;;) {
    asio::error_code ec;
    size_t got = socket.read_some(asio::buffer(chunk.get(), kReadChunk), ec);
    if (ec) return;
    for (size_t at = 0; at < got;) {
      size_t used = 0;
      FrameReader::Result r = reader.Feed(chunk.get() + at, got - at, &used);
      at += used;
      if (r == FrameReader::Result::kBad) return;
      if (r != FrameReader::Result::kMessage) continue;
      PayloadReader in(reader.payload(), reader.payloadSize());
      ReplyWriter out;
      bool close = false;
      session.Handle(reader.command(), in, out, &close);
      if (!out.Data().empty() &&
          !SendAll(socket, out.Data().data(), out.Data().size())) {
        return;
      }
      if (close) return;
    }
  }
}

}  // namespace

Server::Server(const Config& config, const std::string& address, uint16_t port)
    : config_(config),
      acceptor_(io_),
      signals_(io_, SIGINT, SIGTERM),
      retry_(io_) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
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
    Start(std::make_shared<Connection>(std::move(socket)));
    Accept();
  });
}

void Server::Start(std::shared_ptr<Connection> connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  asio::error_code ec;
  if (stopping_ || connections_.size() >= kMaxConnections) {
    connection->socket.close(ec);
    return;
  }
  connections_.insert(connection);
  try {
    std::thread([this, c = connection.get()] { Serve(c); }).detach();
  } catch (const std::system_error&) {  // no thread to be had
    connections_.erase(connection);
    connection->socket.close(ec);
  }
}

void Server::Serve(Connection* connection) {
  try {
    Session session(config_, databases_);
    Converse(connection->socket, session, config_.clientKey);
  } catch (const std::exception&) {
    // Out of memory within one request: that connection ends, not the server.
  }  // the session closes what the client left open before the socket goes
  asio::error_code ec;
  connection->socket.close(ec);
  std::lock_guard<std::mutex> lock(mutex_);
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
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  for (const auto& c : connections_) {
    ::shutdown(c->socket.native_handle(), SHUT_RDWR);
  }
}

}  // namespace zt::server
