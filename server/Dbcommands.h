// The database commands of dbsrv (101 to 141): whole databases opened on
// the server for a client, their record operations, and the record-state
// replies that make the client's objects look as if they had done the
// operation locally.
#pragma once

#include <cstdint>

#include "Wireio.h"

namespace zt::server {

class Session;

// The databases open on this server, across every connection; a child
// database opened on one connection binds to a parent opened on another by
// the parent's server handle.
class DatabaseTable {
 public:
  DatabaseTable();
  ~DatabaseTable();
  DatabaseTable(const DatabaseTable&) = delete;
  DatabaseTable& operator=(const DatabaseTable&) = delete;
};

// The databases one connection opened; closes them when the connection ends.
class DbSession {
 public:
  explicit DbSession(DatabaseTable& table);
  ~DbSession();
  DbSession(const DbSession&) = delete;
  DbSession& operator=(const DbSession&) = delete;

  // Handles commands 101 to 141 and writes the whole reply the client reads
  // for the command (for an unknown code, nothing: the connection is then
  // dropped). Sets *close after a database close.
  void Handle(Session& session, int32_t command, PayloadReader& in,
              ReplyWriter& out, bool* close);

 private:
  DatabaseTable& table_;
};

}  // namespace zt::server
