/*
 * Implements the client end of a request and reply exchange over one socket. Connect resolves the
 * host, opens the socket and reads a seed, which feeds the token in each header together with the
 * counter and the client key. Outgoing bytes gather in one growable buffer whose fill level, Used,
 * ties the steps together: BeginMessage resets it, the appends raise it, EndMessage stamps it into
 * the header and Send runs it down to zero. Replies bypass that buffer and land directly in the
 * caller's memory.
 */
#include "remote/Dbsrv.h"

#include <climits>
#include <cstring>
#include <new>

#include "base/Dbstatus.h"
#include "base/Endian.h"
#include "platform/Platform.h"

namespace zt {

namespace {

using platform::Error;

constexpr size_t kPrefixLength = 7;  // "ztdb://"

platform::Env* Env() { return platform::CurrentEnv(); }

// The decimal number at the start of text; 0 when no digit is there. Stops
// growing past INT32_MAX instead of overflowing (such a port never connects).
int32_t LeadingNumber(const std::string& text) {
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // Checking after each digit keeps value small enough that the next multiplication fits in 64
    // bits; "99999999999" gives INT32_MAX, which Connect refuses as above 65535.
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

// The smallest multiple of the buffer step that holds need bytes.
int64_t StepsFor(int64_t need) {
  // Rounds up: with 64 KiB steps, 65537 bytes need two steps, 131072 bytes. A need of 0 still gets
  // one step.
  int64_t steps = (need + wire::kBufferStep - 1) / wire::kBufferStep;
  return (steps < 1 ? 1 : steps) * wire::kBufferStep;
}

}  // namespace

bool ParseClientKey(const std::string& text, uint32_t* key) {
  std::string t = text;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  size_t start = t.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  t = t.substr(start);
  int base = 10;
  // A bare "0x" is too short to count as a prefix, so it is read as decimal and fails at the 'x'.
  // "0x1F" gives 1 * 16 + 15 = 31.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t = t.substr(2);
  }
  uint64_t value = 0;
  for (char c : t) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value * base + digit;
    // Tested per digit, so value cannot wrap however long the text is: 4294967295 passes,
    // 4294967296 fails. On failure the caller's key is left unwritten.
    if (value > UINT32_MAX) return false;
  }
  *key = static_cast<uint32_t>(value);
  return true;
}

uint32_t ConfiguredClientKey() {
  for (platform::Hive hive :
       {platform::Hive::kLocalMachine, platform::Hive::kCurrentUser}) {
    std::string text;
    uint32_t key;
    // A value that is present but does not parse counts as absent, and the search moves on to the
    // next hive.
    if (Env()->ReadRegistryValue(hive, wire::kSettingsKey,
                                 wire::kClientKeyValue, &text) &&
        ParseClientKey(text, &key)) {
      return key;
    }
  }
  return wire::kDefaultClientKey;
}

Tztdbsrv::Tztdbsrv() = default;

Tztdbsrv::~Tztdbsrv() { Disconnect(); }

void Tztdbsrv::ParseAddress(const std::string& address) {
  std::string rest =
      address.size() > kPrefixLength ? address.substr(kPrefixLength) : "";
  std::string hostPart = rest;
  Path.clear();
  size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    Path = rest.substr(slash + 1);
    hostPart = rest.substr(0, slash);
  }
  size_t colon = hostPart.find(':');
  if (colon == std::string::npos) {
    Host = hostPart;
    Port = DEFAULT_PORT;
  } else {
    Host = hostPart.substr(0, colon);
    Port = LeadingNumber(hostPart.substr(colon + 1));
  }
}

const char* ConnectFailureReason(int32_t status) {
  switch (status) {
    case DB_NO_RESULT:
      return "host not found";
    case DB_SOCKET_FAILED:
      return "no socket could be made";
    case DB_CONNECT_FAILED:
      return "connection refused";
    default:
      return "the server sent no handshake";
  }
}

int32_t Tztdbsrv::Connect() {
  Disconnect();  // an object reused without a close drops its old connection
  uint32_t ipv4 = 0;
  if (Env()->ResolveHost(Host, &ipv4) != Error::kNone) return DB_NO_RESULT;
  std::unique_ptr<platform::Socket> socket;
  if (Env()->OpenSocket(&socket) != Error::kNone || socket == nullptr) {
    return DB_SOCKET_FAILED;
  }
  // The range test must precede the cast, which would otherwise turn port 70000 into 4464.
  if (Port < 0 || Port > 65535 ||
      socket->Connect(ipv4, static_cast<uint16_t>(Port)) != Error::kNone) {
    socket->Close();
    return DB_CONNECT_FAILED;
  }
  // Receive reads through the member, so the socket has to be in place before the seed is fetched;
  // Disconnect then cleans it up if the seed falls short.
  Socket = std::move(socket);
  Connected = true;
  uint8_t seed[wire::kSeedSize];
  if (Receive(seed, wire::kSeedSize) != wire::kSeedSize) {
    Disconnect();
    return DB_HANDSHAKE_FAILED;
  }
  Seed = Load32(seed);
  Counter = wire::kInitialCounter;
  ClientKey = ConfiguredClientKey();
  return DB_OK;
}

void Tztdbsrv::Disconnect() {
  if (Socket) Socket->Close();
  Socket.reset();
  Connected = false;
}

void Tztdbsrv::BeginMessage() {
  Used = 0;
  // Reserves the header's space so that the body starts behind it; the length is known only once
  // the body is complete.
  static const uint8_t kZeros[wire::kHeaderSize] = {};
  Append(kZeros, wire::kHeaderSize);
}

bool Tztdbsrv::Append(const void* data, int32_t count) {
  if (count < 0) return false;
  int64_t need = static_cast<int64_t>(Used) + count;
  if (need > Capacity) {
    int64_t capacity = StepsFor(need);
    // Capacity is 32 bits wide, so the rounded size must fit too: with 64 KiB steps the largest
    // buffer is 2147418112 bytes. The old buffer is replaced only after the new one is filled, so
    // a failure leaves the message intact.
    if (capacity > INT32_MAX) return false;
    auto* grown = new (std::nothrow) uint8_t[static_cast<size_t>(capacity)];
    if (grown == nullptr) return false;
    if (Used > 0) std::memcpy(grown, Buffer.get(), static_cast<size_t>(Used));
    Buffer.reset(grown);
    Capacity = static_cast<int32_t>(capacity);
  }
  // memcpy may not be given a null pointer even for zero bytes, and an empty append may carry one.
  if (count > 0) std::memcpy(Buffer.get() + Used, data, static_cast<size_t>(count));
  Used += count;
  return true;
}

bool Tztdbsrv::AppendLong(int32_t value) {
  uint8_t bytes[4];
  Store32(bytes, static_cast<uint32_t>(value));
  return Append(bytes, 4);
}

bool Tztdbsrv::AppendString(const std::string& text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return false;
  int32_t n = static_cast<int32_t>(text.size());
  int32_t before = Used;
  if (AppendLong(n) && Append(text.data(), n)) return true;
  Used = before;  // nothing half-appended
  return false;
}

bool Tztdbsrv::AppendWideString(const std::u16string& text) {
  if (text.size() > static_cast<size_t>(INT32_MAX / 2)) return false;
  int32_t n = static_cast<int32_t>(text.size());
  int32_t before = Used;
  bool ok = AppendLong(n);
  for (char16_t c : text) {
    if (!ok) break;
    // Splitting by value makes the byte order independent of the host: 0x20AC goes out as AC 20.
    uint8_t unit[2] = {static_cast<uint8_t>(c & 0xFF),
                       static_cast<uint8_t>(c >> 8)};
    ok = Append(unit, 2);
  }
  if (!ok) Used = before;
  return ok;
}

void Tztdbsrv::EndMessage(int32_t command) {
  if (Used < wire::kHeaderSize) return;  // BeginMessage was not called
  uint8_t* header = Buffer.get();
  Store32(header + wire::kLengthOffset, static_cast<uint32_t>(Used));
  // Seed and Counter are passed by address and advance here, so call EndMessage once per message,
  // in sending order.
  Store32(header + wire::kTokenOffset,
                  wire::NextToken(&Seed, &Counter, ClientKey));
  Store32(header + wire::kCommandOffset, static_cast<uint32_t>(command));
}

bool Tztdbsrv::Send() {
  if (!Socket) return false;
  while (Used > 0) {
    uint32_t sent = 0;
    // Sending nothing counts as failure, which keeps the loop from spinning. After a failure the
    // buffer holds only the unsent rest, so the message must be built again.
    if (Socket->Send(Buffer.get(), static_cast<uint32_t>(Used), &sent) !=
            Error::kNone ||
        sent == 0) {
      return false;
    }
    // The unsent rest moves to the start, so Used is what is left to send.
    std::memmove(Buffer.get(), Buffer.get() + sent, Used - sent);
    Used -= static_cast<int32_t>(sent);
  }
  return true;
}

int32_t Tztdbsrv::Receive(void* buffer, int32_t count) {
  if (!Socket || count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t got = 0;
  int32_t idle = 0;
  while (got < count && idle < MaxIdleWaits) {
    // Any wait that does not succeed counts as idle, not just a timeout.
    if (Socket->WaitReadable(ReceiveWaitMs) != Error::kNone) {
      ++idle;
      continue;
    }
    // Only consecutive empty waits end the receive, so a reply that trickles in may take longer in
    // total than the idle limit.
    idle = 0;
    uint32_t n = 0;
    if (Socket->Receive(out + got, static_cast<uint32_t>(count - got), &n) !=
            Error::kNone ||
        n == 0) {
      break;  // an error, or the server closed the connection
    }
    got += static_cast<int32_t>(n);
  }
  return got;
}

bool Tztdbsrv::ReceiveLong(int32_t* value) {
  uint8_t bytes[4];
  // On a short receive value stays unwritten, but the bytes that did arrive are consumed.
  if (Receive(bytes, 4) != 4) return false;
  *value = static_cast<int32_t>(Load32(bytes));
  return true;
}

}  // namespace zt
