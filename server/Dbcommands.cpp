#include "Dbcommands.h"

#include "Dbstatus.h"
#include "remote/Dbwire.h"

namespace zt::server {

DatabaseTable::DatabaseTable() = default;
DatabaseTable::~DatabaseTable() = default;

DbSession::DbSession(DatabaseTable& table) : table_(table) {}
DbSession::~DbSession() = default;

// Until databases are served, every command answers "not supported" in the
// shape of its reply, so clients fail cleanly.
void DbSession::Handle(Session&, int32_t command, PayloadReader&,
                       ReplyWriter& out, bool* close) {
  using namespace wire;
  switch (command) {
    case CMD_DB_GET:
    case CMD_DB_CLEAR:
    case CMD_DB_UPDATE:
    case CMD_DB_STORE_RESTORE:
    case CMD_DB_ADD:
      out.Long(DB_NOT_SUPPORTED);
      out.Long(kEndOfBlocks);
      return;
    case CMD_DB_OPEN:
    case CMD_DB_CREATE:
      out.Long(DB_NOT_SUPPORTED);
      out.Long(-1);
      return;
    case CMD_DB_LIVE_COUNT:
    case CMD_DB_SLOT_COUNT:
    case CMD_DB_STORE_SAVE:
      out.Long(0);
      return;
    case CMD_DB_CLOSE:
      out.Long(DB_NOT_SUPPORTED);
      *close = true;
      return;
    case CMD_DB_SET_RECORD:
    case CMD_DB_BIND_PARENT:
    case CMD_DB_STORE_RELEASE:
    case CMD_DB_DROP:
      out.Long(DB_NOT_SUPPORTED);
      return;
    default:
      return;
  }
}

}  // namespace zt::server
