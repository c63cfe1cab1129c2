// The database commands of dbsrv (101 to 141): whole databases opened on
// the server for a client, their record operations, and the record-state
// replies that make the client's objects look as if they had done the
// operation locally. docs/remote-database.md describes the bytes.
//
// A connection works on the one database it opened (140 or 141); the record
// commands carry no handle. A database opened on one connection can be the
// list parent of a database opened on another (110 names the parent by its
// server handle), so the databases live in a table shared by every
// connection.
//
// Ownership: the table owns the open databases; a session shares ownership
// of the one its connection opened, and a thread that works on a group of
// bound databases holds them for the time of the operation.
// Thread safety: DatabaseTable is used by every connection's thread and
// guards itself with a mutex. Each database has a mutex of its own; an
// operation takes the mutexes of the database and of every database bound
// to it, directly or through others (parent, list children), in the order of
// their handles, so that no database is used by two threads at once and no
// two threads wait for each other. The table's mutex is taken while those
// are held, never the other way round. A ConnectionDatabase is used by its
// connection's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "core/Database.h"
#include "database/Dbstore.h"
#include "Wireio.h"

namespace zt::server {

class Session;

// Bounds on what a client may ask for, so that hostile values give a status
// instead of a huge allocation or a huge key file.
constexpr int32_t kMaxDefinitionFields = 4096;
constexpr int32_t kMaxBucketCount = 1 << 22;
constexpr int32_t kMaxKeysOfAKind = 99;  // key files are numbered .t01 .. .t99
constexpr size_t kMaxStoresPerDatabase = 64;
// The engine uses a name up to this many characters; a longer local path
// would be cut, and could then name something else.
constexpr size_t kMaxLocalPath = 259;

// Status of a bind (110) whose parent handle names no open database, or the
// child's own database.
constexpr int32_t kUnknownParentStatus = DB_NOT_A_FIELD;

// One database opened on the server for a client.
struct ServerDatabase {
  int32_t handle = 0;    // the server handle the client was given
  int32_t clientId = 0;  // the client's id of its object (record-state blocks)
  std::unique_ptr<uint8_t[]> values;  // the fields' values, RecordSize bytes
  TztDatabase db;        // destroyed before values, which its fields point into
  std::mutex mutex;      // held while the database is used
  bool closed = false;   // guarded by the table's mutex
  // Positions saved by 136, by store id; the client releases them.
  std::map<int32_t, std::unique_ptr<TztdbStore>> stores;
  int32_t nextStore = 1;
};

using DatabaseGroup = std::vector<std::shared_ptr<ServerDatabase>>;

// The databases open on this server, across every connection.
class DatabaseTable {
 public:
  DatabaseTable();
  ~DatabaseTable();
  DatabaseTable(const DatabaseTable&) = delete;
  DatabaseTable& operator=(const DatabaseTable&) = delete;

  // Enters an opened database under a fresh handle, which it returns:
  // positive, unique, and drawn at random, so that a client cannot guess the
  // handle of another client's database and bind to it.
  int32_t Add(const std::shared_ptr<ServerDatabase>& entry);
  // The open database with this handle, or null.
  std::shared_ptr<ServerDatabase> Find(int32_t handle);

  // Locks the seeds and every database bound to them, directly or through
  // others, and returns that group in lock order (the seeds included). An
  // empty group when a seed has been closed.
  DatabaseGroup LockGroup(const DatabaseGroup& seeds);
  static void UnlockGroup(const DatabaseGroup& group);

  // Binds child as the list child of parent's list field (the engine's
  // BindList), first undoing the child's earlier binding and the field's
  // earlier child. 0; -28 for a field that is no list field or a binding
  // whose parents would lead back to the child; -5 when the parent is not
  // open.
  // REQUIRES: child and parent locked (LockGroup).
  int32_t Bind(ServerDatabase* child, ServerDatabase* parent, int32_t listOptions,
               int32_t listOrderField, int32_t parentField);
  // Unbinds entry from every database and takes it out of the table.
  // REQUIRES: entry's group locked.
  void Detach(ServerDatabase* entry);

 private:
  // The seeds and everything bound to them. REQUIRES: mutex_ held.
  DatabaseGroup ClosureLocked(const DatabaseGroup& seeds) const;
  std::shared_ptr<ServerDatabase> OwnerLocked(const TztDatabase* db,
                                              const DatabaseGroup& seeds) const;

  std::mutex mutex_;
  std::map<int32_t, std::shared_ptr<ServerDatabase>> byHandle_;
  std::mt19937 random_;
};

// The database one connection opened; closes it when the connection ends.
class ConnectionDatabase {
 public:
  explicit ConnectionDatabase(DatabaseTable& table);
  ~ConnectionDatabase();
  ConnectionDatabase(const ConnectionDatabase&) = delete;
  ConnectionDatabase& operator=(const ConnectionDatabase&) = delete;

  // Handles commands 101 to 142 and writes the whole reply the client reads
  // for the command (for an unknown code, nothing: the connection is then
  // dropped). Sets *close after a database close. A record command before a
  // successful open answers -5 and an empty record state. The record state
  // of a command that ran has a block with every field for the connection's
  // database, and a block for each database bound to it (directly or
  // through others) that the operation changed, with only the fields that
  // changed.
  void Handle(Session& session, int32_t command, PayloadReader& in,
              ReplyWriter& out, bool* close);

 private:
  void Open(Session& session, int32_t command, PayloadReader& in, ReplyWriter& out);
  int32_t Close();
  void Drop(Session& session, PayloadReader& in, ReplyWriter& out);
  void RecordCommand(Session& session, int32_t command, PayloadReader& in, ReplyWriter& out);
  // The command's status; *ran is false for a request refused before it ran.
  int32_t RunRecordCommand(int32_t command, PayloadReader& in, bool* ran);
  void Count(int32_t command, ReplyWriter& out);
  void SetRecord(PayloadReader& in, ReplyWriter& out);
  void SavePosition(PayloadReader& in, ReplyWriter& out);
  void ReleasePosition(PayloadReader& in, ReplyWriter& out);
  void BindParent(PayloadReader& in, ReplyWriter& out);

  DatabaseTable& table_;
  std::shared_ptr<ServerDatabase> current_;  // the database of this connection
};

}  // namespace zt::server
