// The socket layer of dbsrv: accepts connections and serves each on a thread
// of its own (a command may have to wait for a file that another connection
// holds), sends the seed, assembles the messages with a FrameReader, lets the
// connection's Session handle them and writes the replies. The protocol
// itself lives in Session and Wireio, without sockets.
//
// Clients that do not cooperate are held to Config::limits: a deadline for
// the first message and for every message and reply piece, TCP keepalive, a
// cap on connections in all and per client address, and one budget for the
// message and reply buffers of every connection (Budget.h). An address that
// keeps failing the handshake waits ever longer for the next (Keyguard.h).
// Each connection, its end and its reason are logged (Log.h).
//
// Ownership: the Server owns its acceptor, its budget and every connection;
// Stop shuts every connection down and Run returns only when their threads
// have ended.
// Thread safety: Run on one thread; Stop from the thread that runs Run (a
// signal handler of the io_context does) or from any other; budget() from
// any thread.
#pragma once

#include <asio.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Budget.h"
#include "Dbcommands.h"
#include "Keyguard.h"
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
  const BufferBudget& budget() const { return budget_; }

  // Accepts and serves until SIGINT, SIGTERM or Stop.
  void Run();
  void Stop();

 private:
  struct Connection;

  void Accept();
  // Registers a new connection and starts its thread, or closes it when the
  // server is stopping or full, in all or for the client's address.
  void Start(std::shared_ptr<Connection> connection);
  // The thread of one connection. The set holds the only owner, so the
  // socket is destroyed under the lock, while the io_context still lives.
  void Serve(Connection* connection);
  // Shuts every live connection down; their threads then end by themselves.
  void StopAll();

  Config config_;
  DatabaseTable databases_;
  BufferBudget budget_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer retry_;  // the next accept after a failed one
  KeyGuard keys_;
  uint16_t port_ = 0;

  std::mutex mutex_;
  std::condition_variable ended_;
  std::set<std::shared_ptr<Connection>> connections_;
  std::map<std::string, size_t> perAddress_;  // live connections by client address
  bool stopping_ = false;
};

}  // namespace zt::server
