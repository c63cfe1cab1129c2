// Status codes of the engine.
//
// Every engine operation reports its outcome as one signed 32-bit code: 0 for
// success, a negative constant for each failure. The same numbers travel on
// the wire to and from a dbsrv server, so they must never be renumbered.
// Operations that return a count, a record number or a position say so in
// their own header; only the negative results of status-returning operations
// are codes of this table.
#pragma once

#include <cstdint>
#include <string>

namespace zt {

constexpr int32_t DB_OK = 0;
constexpr int32_t DB_LSEEK_ERROR = -1;
constexpr int32_t DB_READ_ERROR = -2;
constexpr int32_t DB_WRITE_ERROR = -3;
constexpr int32_t DB_RECORD_LOCKED = -4;
constexpr int32_t DB_CANT_OPEN = -5;
constexpr int32_t DB_RECORD_DELETED = -7;
constexpr int32_t DB_READ_ONLY = -9;
constexpr int32_t DB_NO_SUCH_RECORD = -11;
constexpr int32_t DB_CANT_UNLOCK = -12;
constexpr int32_t DB_END_OF_FILE = -14;
constexpr int32_t DB_LIST_NOT_TREE = -15;
constexpr int32_t DB_TREE_NOT_LIST = -16;
constexpr int32_t DB_BEGIN_OF_FILE = -17;
constexpr int32_t DB_UNKNOWN_COMMAND = -18;
constexpr int32_t DB_NOT_KEY_FIELD = -19;
constexpr int32_t DB_KEY_LINK_ERROR = -20;
constexpr int32_t DB_KEY_NODE_ERROR = -21;
constexpr int32_t DB_NO_MEMORY = -24;
constexpr int32_t DB_NOT_A_FIELD = -28;
constexpr int32_t DB_ABORTED = -29;
constexpr int32_t DB_OUT_OF_HANDLES = -30;
constexpr int32_t DB_FILE_NOT_FOUND = -31;
constexpr int32_t DB_NULL_KEY = -33;
constexpr int32_t DB_DUPLICATE_KEY = -34;
constexpr int32_t DB_RECORD_TOO_SMALL = -36;
constexpr int32_t DB_NO_PARENT = -37;
constexpr int32_t DB_BAD_PARENT_RECORD = -38;
constexpr int32_t DB_LIST_MISMATCH = -39;
constexpr int32_t DB_FORMAT_MISMATCH = -40;
constexpr int32_t DB_TEXT_TOO_LONG = -41;
constexpr int32_t DB_INVALID_NAME = -42;
constexpr int32_t DB_ACCESS_DENIED = -43;
constexpr int32_t DB_NO_RESULT = -44;  // every operation's starting result
constexpr int32_t DB_CLOSE_ERROR = -45;
constexpr int32_t DB_NOT_OPEN = -46;
constexpr int32_t DB_CONNECT_FAILED = -47;
constexpr int32_t DB_SOCKET_FAILED = -48;
constexpr int32_t DB_HANDSHAKE_FAILED = -49;
constexpr int32_t DB_NOT_SUPPORTED = -50;
constexpr int32_t DB_NAME_TOO_LONG = -51;

// The English text of a code; "Unknown Error" for every code without one
// (including -44 and all positive values). Never fails.
std::string StatusMessage(int32_t code);

}  // namespace zt
