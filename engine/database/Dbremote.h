// The remote backend of the database object (Dbclient.cpp), and the pieces
// of the remote database commands that it and its tests share: the
// definition block and the record-values block a request carries, the
// record-state reply that follows the status of the record commands, and the
// table of client object ids that a record-state reply names.
// docs/remote-database.md describes the bytes.
//
// Ownership: the id table points to database objects without owning them;
// an object takes an id when it opens remotely and gives it back when it
// closes or is destroyed.
// Thread safety: the id table is guarded by a mutex, since different
// database objects may be used from different threads. Everything else runs
// on the thread that uses the connection's object.
#pragma once

#include <cstdint>

namespace zt {

class DatabaseBackend;
class TztDatabase;
class Tztdbsrv;

// The backend that runs a database object's operations on dbsrv over the
// object's own connection (Dbbackend.h).
const DatabaseBackend& RemoteBackend();

namespace remote {

// ---- Client object ids ------------------------------------------------------

// A fresh id for db, unique among the objects that hold one; never 0. 0 only
// when every positive id is taken.
int32_t RegisterObject(TztDatabase* db);
// Gives id back; nothing when id does not belong to db.
void UnregisterObject(int32_t id, const TztDatabase* db);
// The object that holds id, or null. The pointer is only good while the
// object is known to stay open (the caller's own object, or one bound to
// it); ReceiveRecordState looks ids up again before it writes.
TztDatabase* FindObject(int32_t id);

// ---- Request blocks -----------------------------------------------------------

// Appends the definition block of db's catalogue, naming it by clientId.
// False when the message could not grow.
bool AppendDefinition(Tztdbsrv* conn, const TztDatabase& db, int32_t clientId);
// Appends every field's value in catalogue order: text as a counted string
// up to its terminator (no terminator within the field: an empty string),
// wide text likewise in 16-bit units, every other type as its KeySize and
// then the bytes. False when the message could not grow.
bool AppendRecordValues(Tztdbsrv* conn, const TztDatabase& db);

// ---- Record-state reply -------------------------------------------------------

// Reads a record-state reply up to its closing id 0 and then applies it: for
// every block, CurrentRecord, LastStatus, ListOrdinal and ListEntry of the
// object the block names, and the values of the fields it names (a text
// value is stored with zeros after it up to the end of the field). Nothing
// is applied unless the whole reply arrived and made sense, so a broken
// connection never leaves a partial record. 0, or -2 (DB_READ_ERROR) for a
// short reply, an id that no open object holds, a text longer than its
// field allows, or a field index outside the object's catalogue (such an
// index announces a value whose length the client cannot know, so the rest
// of the reply cannot be trusted).
int32_t ReceiveRecordState(Tztdbsrv* conn);

}  // namespace remote
}  // namespace zt
