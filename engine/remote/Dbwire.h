// The remote protocol as both ends speak it: command codes, the message
// header, the token that proves every message comes from a genuine client in
// the right order, and the limits a server applies. docs/remote-protocol.md
// describes the bytes.
//
// Every integer on the wire is little-endian (Endian.h).
#pragma once

#include <cstdint>

namespace zt::wire {

// Client to server: length (header included), token, command, then payload.
constexpr int32_t kHeaderSize = 12;
constexpr int32_t kLengthOffset = 0;
constexpr int32_t kTokenOffset = 4;
constexpr int32_t kCommandOffset = 8;

// The server speaks first: a 4-byte seed.
constexpr int32_t kSeedSize = 4;

// A server refuses (and drops the connection of) a message longer than this,
// header included, so a hostile length word cannot make it allocate without
// bound. Large enough for the biggest write the engine sends in one piece.
constexpr int32_t kMaxMessage = 64 * 1024 * 1024;

// Outgoing buffers grow in these steps and never shrink.
constexpr int32_t kBufferStep = 65536;

// Receive: each wait for data lasts this long; this many empty waits in a
// row end the receive.
constexpr int32_t kReceiveWaitMs = 7000;
constexpr int32_t kMaxIdleWaits = 5;

// The 32-bit client constant that goes into every token. Client and server
// must agree on it; both read it from the registry value "ClientKey" (a
// decimal or 0x-prefixed hexadecimal number) under kSettingsKey, local
// machine first, then current user, and fall back to this value
// (ConfiguredClientKey in Dbsrv.h). dbsrv's --client-key option and the
// variable ZTDB_CLIENT_KEY come before the registry.
constexpr uint32_t kDefaultClientKey = 0x5A7D1B93u;
constexpr char kSettingsKey[] = "Software\\Morlake\\ztdb";
constexpr char kClientKeyValue[] = "ClientKey";

// The counter's value right after the handshake.
constexpr int32_t kInitialCounter = 1;

// Computes the token of the next message and advances seed and counter, so
// every message of a connection carries a different token. Client and
// server call it once per message, in message order.
inline uint32_t NextToken(uint32_t* seed, int32_t* counter, uint32_t key) {
  *seed = *seed * 1664525u + 1013904223u;
  uint32_t x = *seed ^ key ^ (static_cast<uint32_t>(*counter) * 0x9E3779B9u);
  *counter += 1;
  x ^= x >> 16;
  x *= 0x85EBCA6Bu;
  x ^= x >> 13;
  x *= 0xC2B2AE35u;
  x ^= x >> 16;
  return x;
}

// Command codes.
constexpr int32_t CMD_READ = 3;
constexpr int32_t CMD_CLOSE = 4;
constexpr int32_t CMD_SIZE = 5;
constexpr int32_t CMD_LOCK = 6;
constexpr int32_t CMD_UNLOCK = 7;
constexpr int32_t CMD_SEEK = 8;
constexpr int32_t CMD_FLUSH = 9;
constexpr int32_t CMD_WRITE = 10;
constexpr int32_t CMD_SET_SIZE = 12;
constexpr int32_t CMD_DELETE_FILE = 15;
constexpr int32_t CMD_DIR_FIRST = 19;
constexpr int32_t CMD_DIR_NEXT = 20;
constexpr int32_t CMD_DIR_CLOSE = 21;
constexpr int32_t CMD_OPEN = 22;
constexpr int32_t CMD_OPEN_MODE = 23;
constexpr int32_t CMD_CREATE = 24;
constexpr int32_t CMD_CREATE_MODE = 25;
constexpr int32_t CMD_RENAME = 26;
constexpr int32_t CMD_DB_GET = 101;
constexpr int32_t CMD_DB_CLEAR = 102;
constexpr int32_t CMD_DB_CLOSE = 103;
constexpr int32_t CMD_DB_LIVE_COUNT = 105;
constexpr int32_t CMD_DB_SLOT_COUNT = 106;
constexpr int32_t CMD_DB_SET_RECORD = 108;
constexpr int32_t CMD_DB_UPDATE = 109;
constexpr int32_t CMD_DB_BIND_PARENT = 110;
constexpr int32_t CMD_DB_STORE_RESTORE = 115;
constexpr int32_t CMD_DB_STORE_RELEASE = 116;
constexpr int32_t CMD_DB_DROP = 120;
constexpr int32_t CMD_DB_STORE_SAVE = 136;
constexpr int32_t CMD_DB_ADD = 137;
constexpr int32_t CMD_DB_OPEN = 140;
constexpr int32_t CMD_DB_CREATE = 141;
// Deletes a record (i32 record number; reply i32 status and the record
// state). An addition of this engine, whose record delete is its own too; a
// server without it drops the connection, which the client reports as -2.
constexpr int32_t CMD_DB_DELETE = 142;

// Directory entry reply (19, 20): found, attributes, three FILETIMEs, size,
// then the name counted by an i32.
constexpr int32_t kDirEntryFixedSize = 4 + 4 + 8 + 8 + 8 + 8 + 4;

// Record-state reply: a block per database object, ended by object id 0;
// inside a block the field values end with field index -1.
constexpr int32_t kEndOfBlocks = 0;
constexpr int32_t kEndOfFields = -1;

}  // namespace zt::wire
