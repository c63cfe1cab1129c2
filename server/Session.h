// One client connection of dbsrv, without the socket: the files, directory
// search and databases the client opened over it, and the handling of one
// verified request. The socket layer (Server.h) reads a message, checks its
// length and token (FrameReader), and calls Handle; it sends what Handle
// wrote.
//
// Every request gets a reply in the shape the client reads, even a hostile
// one: a payload too short for its items, a negative or oversized count, or
// a path that leaves the root answers the command's failure result (-5 for
// open, create, delete and rename). Only an unknown command is answered with
// nothing: Handle then writes no reply and asks for the connection to close.
//
// Thread safety: a session is used by its connection's thread only. The
// database table it shares with other sessions guards itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/Db.h"
#include "Budget.h"
#include "Dbcommands.h"
#include "core/Dbdir.h"
#include "Wireio.h"

namespace zt::server {

// What one client may hold of the server, so that clients that do not
// cooperate cannot lock the others out (Server.h applies them).
struct Limits {
  // From the connection to its first complete, valid message.
  int32_t firstMessageMs = 10000;
  // From a message's first byte to its last; and for each piece of a
  // reply, from the moment it is ready to the moment the client has taken
  // it. Between messages an authenticated client may stay idle for ever.
  int32_t messageMs = 30000;
  // Idle seconds before TCP keepalive probes a silent peer (then every
  // kKeepaliveIntervalS, kKeepaliveProbes times), so a vanished one drops.
  int32_t keepaliveS = 60;
  size_t maxConnections = 1024;
  size_t maxPerAddress = 64;
  // Message and reply buffers, and the windows of directory searches, of
  // every connection together.
  size_t bufferBudget = size_t{256} << 20;
  // Files one connection may hold open at once (Descriptors.h fits this
  // and maxConnections into the descriptor limit).
  size_t filesPerConnection = 128;
  // Handshakes from an address that keeps failing them wait this long,
  // doubling up to the most (KeyGuard).
  int32_t wrongKeyDelayMs = 1000;
  int32_t wrongKeyMaxDelayMs = 60000;
};

struct Config {
  // Every path a client names is taken below this folder; it never reaches
  // outside it through "..", a drive name or a symbolic link (RootEnv.h).
  // REQUIRES: an absolute path without links.
  std::string root;
  uint32_t clientKey = 0;
  Limits limits;
};

class Session {
 public:
  // An open directory search holds kSearchHold bytes of budget (when one
  // is given); without room it is refused as if nothing matched.
  Session(const Config& config, DatabaseTable& databases, BufferBudget* budget = nullptr);
  ~Session();  // closes what the client left open
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Handles one request whose header has been checked and writes its reply.
  // Sets *close when the connection ends after the reply is sent (after
  // close, delete and rename). REQUIRES: *close is false on entry.
  void Handle(int32_t command, PayloadReader& in, ReplyWriter& out,
              bool* close);

  // Maps a path as the client sends it ('/' or '\' between folders, relative
  // to the root) to a local path below the root. False for a path that would
  // leave the root (a ".." component, or a component that starts with a
  // drive name such as "C:"). Links are judged where the files are opened.
  bool MapPath(const std::string& wirePath, std::string* local) const;

  const Config& config() const { return config_; }
  // The client, as the log names it.
  void SetPeer(std::string peer) { peer_ = std::move(peer); }

  // How a waiting request learns that its client has gone (the socket
  // layer sets it); a wait for a locked record then ends.
  void SetClientGone(std::function<bool()> probe) { clientGone_ = std::move(probe); }
  bool ClientGone() const { return clientGone_ && clientGone_(); }

 private:
  // Commands 3 to 26 and 19 to 21; false for a code they do not know.
  bool HandleFile(int32_t command, PayloadReader& in, ReplyWriter& out,
                  bool* close);
  bool HandleDir(int32_t command, PayloadReader& in, ReplyWriter& out);
  void OpenFile(int32_t command, PayloadReader& in, ReplyWriter& out);
  void ReadFile(PayloadReader& in, ReplyWriter& out);
  void WriteFile(PayloadReader& in, ReplyWriter& out);
  void DeleteOrRename(int32_t command, PayloadReader& in, ReplyWriter& out);
  // Two i32 arguments, or the failure result when they are missing.
  bool TwoWords(PayloadReader& in, int32_t* a, int32_t* b) const;
  void WriteEntry(int32_t found, ReplyWriter& out) const;

  // Logs an answer of the server's own making: a refusal, not the engine's.
  void Refusal(const std::string& what) const;
  bool HoldSearch();

  const Config& config_;
  BufferBudget* budget_;
  std::unique_ptr<BudgetLease> search_;  // the room of dir_'s window
  std::string peer_ = "a client";
  Tztdb file_;     // the data file of commands 3 to 25
  TztdbDir dir_;   // the directory search of commands 19 to 21
  ConnectionDatabase db_;  // the databases of commands 101 to 141
  std::function<bool()> clientGone_;
};

}  // namespace zt::server
