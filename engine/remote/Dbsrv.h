// Tztdbsrv: the client end of the remote protocol, and the connection state
// of every engine object that can work on a dbsrv server as well as locally
// (Tztdb, TztdbDir, TztDatabase).
//
// Each object owns its own connection; nothing is shared or pooled. Until a
// connection is made an object is idle and every operation takes its local
// form. Callers use the message operations in this order for every command:
// BeginMessage, any number of appends, EndMessage(command), Send, then
// Receive for exactly the bytes the reply is known to hold. Open-type
// commands call ParseAddress and Connect first.
//
// Thread safety: one thread at a time; messages of one connection are built
// and sent strictly one after another (the token depends on their order).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "remote/Dbwire.h"

namespace zt {

namespace platform {
class Socket;
}

constexpr int32_t DEFAULT_PORT = 7492;

// The client constant of the message token: the registry value "ClientKey"
// under "Software\Morlake\ztdb", local machine first, then current user,
// else wire::kDefaultClientKey. Read afresh on every call.
uint32_t ConfiguredClientKey();
// Reads a client key written in decimal or with a 0x prefix in hexadecimal.
// False for anything else, or a value that does not fit 32 bits.
bool ParseClientKey(const std::string& text, uint32_t* key);

// What a failed Connect means to a user, by its status: "host not found",
// "connection refused", ...
const char* ConnectFailureReason(int32_t status);
// A request that got no reply on a fresh connection: the server drops a
// connection at its first wrong token, and says nothing.
constexpr char DROPPED_AT_FIRST_REQUEST[] =
    "wrong client key (the server dropped the connection at the first request)";

class Tztdbsrv {
 public:
  Tztdbsrv();
  ~Tztdbsrv();  // closes a socket that is still open
  Tztdbsrv(const Tztdbsrv&) = delete;
  Tztdbsrv& operator=(const Tztdbsrv&) = delete;

  // Splits "ztdb://" host [":" port] ["/" path] into Host, Port and Path.
  // The port is the decimal number after the first ':' of the host part (0
  // when no digit follows, 7492 when there is no ':'); a ':' in the path is
  // never a port separator.
  // REQUIRES: IsRemoteAddress(address).
  void ParseAddress(const std::string& address);

  // Resolves Host (dotted IPv4, then by name, first IPv4 address), connects
  // to Port and receives the 4-byte seed. 0; -44 when the host cannot be
  // resolved (no socket made); -48 when no socket can be made; -47 when the
  // connect fails (socket closed); -49 when the seed does not arrive
  // (socket closed, object idle again).
  int32_t Connect();
  // Closes the socket, marks it invalid, clears Connected. Safe when idle.
  void Disconnect();

  // Empties the buffer and appends the 12 header bytes, zeroed.
  void BeginMessage();
  // Appends count bytes; the buffer grows in 64 KiB steps and never
  // shrinks. False (nothing appended) when memory cannot be had or count is
  // negative.
  bool Append(const void* data, int32_t count);
  bool AppendLong(int32_t value);
  // i32 byte count, then the bytes, no terminator.
  bool AppendString(const std::string& text);
  // i32 count of 16-bit units, then the units little-endian.
  bool AppendWideString(const std::u16string& text);
  // Writes length (Used), a fresh token and the command into the header.
  void EndMessage(int32_t command);
  // True when the whole message went out; Used is then 0.
  bool Send();
  // Receives count bytes into buffer, waiting at most 5 x 7 s without data.
  // The number of bytes received; a short count means the connection failed.
  int32_t Receive(void* buffer, int32_t count);
  // Receive of one i32; false when it did not arrive in full.
  bool ReceiveLong(int32_t* value);

  // Whether there is a socket (connected or not) to send on.
  bool HasSocket() const { return Socket != nullptr; }

  std::unique_ptr<platform::Socket> Socket;  // null when there is none
  int32_t ServerHandle = -1;   // the server's handle of a remote database
  uint32_t Seed = 0;           // connection seed; advances with every message
  uint32_t ClientKey = 0;      // the token constant, read at Connect
  int32_t Counter = 0;         // message counter
  int32_t Used = 0;            // bytes of the outgoing message so far
  int32_t Capacity = 0;        // size of the outgoing buffer
  std::unique_ptr<uint8_t[]> Buffer;  // the outgoing message
  std::string Host;
  // The path on the server; for a database object, its resolved path.
  std::string Path;
  int32_t Port = DEFAULT_PORT;
  bool Connected = false;      // a connection is up (data files: selects the remote form)

  // The receive rules: each wait for data lasts ReceiveWaitMs, and
  // MaxIdleWaits empty waits in a row end a receive. Tests shorten them.
  int32_t ReceiveWaitMs = wire::kReceiveWaitMs;
  int32_t MaxIdleWaits = wire::kMaxIdleWaits;
};

}  // namespace zt
