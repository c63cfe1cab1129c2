// The socket layer of dbsrv: accepts connections and serves each on a thread
// of its own with blocking reads (a command may have to wait for a file that
// another connection holds), sends the seed, assembles the messages with a
// FrameReader, lets the connection's Session handle them and writes the
// replies. The protocol itself lives in Session and Wireio, without sockets.
//
// Ownership: the Server owns its acceptor and every connection; Stop shuts
// every connection down and Run returns only when their threads have ended.
// Thread safety: Run on one thread; Stop from the thread that runs Run (a
// signal handler of the io_context does) or from any other.
#pragma once

#include <asio.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Dbcommands.h"
#include "Session.h"

namespace zt::server {

class Server {
 public:
  // Binds address:port (port 0 picks a free one). Throws asio::system_error
  // when the address is invalid or the port cannot be had.
  Server(const Config& config, const std::string& address, uint16_t port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }

  // Accepts and serves until SIGINT, SIGTERM or Stop.
  void Run();
  void Stop();

 private:
  struct Connection;

  void Accept();
  // Registers a new connection and starts its thread, or closes it when the
  // server is stopping or full.
  void Start(std::shared_ptr<Connection> connection);
  void Serve(std::shared_ptr<Connection> connection);
  // Shuts every live connection down; their threads then end by themselves.
  void StopAll();

  Config config_;
  DatabaseTable databases_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer retry_;  // the next accept after a failed one
  uint16_t port_ = 0;

  std::mutex mutex_;
  std::condition_variable ended_;
  std::set<std::shared_ptr<Connection>> connections_;
  bool stopping_ = false;
};

}  // namespace zt::server
