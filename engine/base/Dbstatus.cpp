/*
 * Maps a numeric engine status to its fixed English text. A constant table pairs codes with texts,
 * and one lookup function scans it from the top, falling back to a generic text when no row
 * matches. The table is never written after compilation, so lookups depend on no earlier call and
 * share no mutable state.
 */
#include "base/Dbstatus.h"

namespace zt {

namespace {

// Each row carries its own code because the numbering has gaps (-5 is followed by -7), so a text
// cannot be found by using the negated code as an index.
struct Entry {
  int32_t code;
  // Points to a string literal, which lives as long as the program; nothing frees it.
  const char* text;
};

// The texts are shown to users and compared by their scripts; keep them
// exactly as they are, spelling included.
constexpr Entry kMessages[] = {
    {DB_OK, "Database Ok"},
    {DB_LSEEK_ERROR, "Database LSEEK error"},
    {DB_READ_ERROR, "Database READ error"},
    {DB_WRITE_ERROR, "Database WRITE error"},
    {DB_RECORD_LOCKED, "Database record locked"},
    {DB_CANT_OPEN, "Can not open database"},
    {DB_RECORD_DELETED, "Record has been Deleted"},
    {DB_READ_ONLY, "Record is read only"},
    {DB_NO_SUCH_RECORD, "No such record"},
    {DB_CANT_UNLOCK, "Can not unlock record"},
    {DB_END_OF_FILE, "Search reached end of file"},
    {DB_LIST_NOT_TREE, "Attempted to read LIST record instead of TREE record"},
    {DB_TREE_NOT_LIST, "Attempted to read TREE record instead of LIST record"},
    {DB_BEGIN_OF_FILE, "Search reached beginning of file"},
    {DB_UNKNOWN_COMMAND, "Unknown command"},
    {DB_NOT_KEY_FIELD, "Not a key field"},
    {DB_KEY_LINK_ERROR, "Key link pointer error"},
    {DB_KEY_NODE_ERROR, "Key node pointer error"},
    {DB_NO_MEMORY, "Error allocating memory"},
    {DB_NOT_A_FIELD, "Not a database field"},
    {DB_ABORTED, "Operation Aborted"},
    {DB_OUT_OF_HANDLES, "Out of file handles"},
    {DB_FILE_NOT_FOUND, "File Not Found"},
    {DB_NULL_KEY, "Record contains NULL data key data"},
    {DB_DUPLICATE_KEY, "Record key data MUST be unique"},
    {DB_RECORD_TOO_SMALL, "The record size is too small"},
    {DB_NO_PARENT, "Not bound to a parent database"},
    {DB_BAD_PARENT_RECORD, "Parent record is invalid"},
    {DB_LIST_MISMATCH, "List entry does not match parent record"},
    {DB_FORMAT_MISMATCH, "Format file does not match requested record size"},
    {DB_TEXT_TOO_LONG, "Output text for field too long"},
    {DB_INVALID_NAME, "Invalid database name"},
    {DB_ACCESS_DENIED, "File access denied"},
    {DB_CLOSE_ERROR, "Error closing file"},
    {DB_NOT_OPEN, "File isn't open"},
    {DB_CONNECT_FAILED, "Failed to connect to server"},
    {DB_SOCKET_FAILED, "Failed to create socket, have you called WSAStartup"},
    {DB_HANDSHAKE_FAILED, "Initial handshake with dbsrv failed"},
    {DB_NOT_SUPPORTED, "Command not supported"},
    {DB_NAME_TOO_LONG,
     "For backwards compatability database names can only be 8 characters"},
};

}  // namespace

std::string StatusMessage(int32_t code) {
  // The first match wins, so a second row for the same code would never be reached. For -7 the
  // scan passes six rows and returns the seventh, "Record has been Deleted".
  for (const Entry& e : kMessages) {
    if (e.code == code) return e.text;
  }
  // A status constant added to the header without a table row still compiles and ends up here.
  return "Unknown Error";
}

}  // namespace zt
