/*
 * Carries out the database commands of one client connection on engine objects held by the server.
 * Open turns the client's definition block into a catalogue whose values live in a buffer the
 * entry owns, then registers the entry in a shared table, where another connection can find it by
 * handle and bind to it. An operation on one bound database can move others, so record, count,
 * position and binding commands first lock the whole bound group. Request values are read
 * completely into an image before they replace the entry's own, and the reply reports the
 * resulting record state.
 */
#include "Dbcommands.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "base/Dbstatus.h"
#include "core/Dbtypes.h"
#include "base/Endian.h"
#include "core/Formatfile.h"
#include "Session.h"
#include "remote/Dbwire.h"

namespace zt::server {

namespace {

using namespace wire;

// Of the options word only this bit reaches the engine; Open ignores the others.
constexpr int32_t kWriteThroughBit = 1;
// Open masks the client's mode with these, so other bits are dropped silently, whereas an unknown
// kind bit refuses the whole definition.
constexpr int32_t kModeBits = OPEN_EXCLUSIVE | OPEN_READ_ONLY;
constexpr uint32_t kKnownKindBits = KIND_MASK | KEY_UNIQUE | KEY_NOT_NULL | KEY_WIDE_HEADER |
                                    KEY_SKIP_NULL | LOG_SKIP_EMPTY | LOG_EXCLUDE;
// The smallest field entry of a definition block: kind, type, count, bucket
// count and two empty strings.
constexpr size_t kMinFieldEntry = 6 * 4;
// Bytes in one unit of wide text. Lengths of such text are counted in units, so offsets and byte
// counts are multiplied by this.
constexpr size_t kWideUnit = 2;


// ---- Definition block ---------------------------------------------------------

struct FieldDefinition {
  uint32_t kind = 0;
  int32_t type = 0;
  int32_t count = 0;
  // Range-checked for each field but handed to the engine for hash fields only. Negative counts
  // are accepted down to -kMaxBucketCount.
  int32_t buckets = 0;
  std::string name;
  std::string listName;
};

struct Definition {
  // Must equal the sum of the field sizes exactly, since the values buffer is allocated from this
  // number.
  int32_t recordSize = 0;
  // Becomes the database's position once the open or create has worked.
  int32_t currentRecord = 0;
  // Heads this database's block in a record-state reply. It cannot be 0, because a 0 in that place
  // ends the list of blocks.
  int32_t clientId = 0;
  std::vector<FieldDefinition> fields;
};

// 0, -2 for a short item, -40 for a value the engine cannot take.
int32_t ReadField(PayloadReader& in, FieldDefinition* f) {
  int32_t kind = 0;
  if (!in.ReadLong(&kind) || !in.ReadLong(&f->type) || !in.ReadLong(&f->count) ||
      !in.ReadLong(&f->buckets) || !in.ReadString(&f->name) || !in.ReadString(&f->listName)) {
    return DB_READ_ERROR;
  }
  f->kind = static_cast<uint32_t>(kind);
  if ((f->kind & ~kKnownKindBits) != 0 || KeyKind(f->kind) > KIND_LIST) return DB_FORMAT_MISMATCH;
  if (f->type < 0 || f->type >= TYPE_COUNT || f->count < 1) return DB_FORMAT_MISMATCH;
  // A fixed-size type has one size only, so a repeat count other than 1 contradicts it.
  if (IsFixedSizeType(f->type) && f->count != 1) return DB_FORMAT_MISMATCH;
  if (f->buckets < -kMaxBucketCount || f->buckets > kMaxBucketCount) return DB_FORMAT_MISMATCH;
  if (f->name.size() > FORMAT_MAX_TEXT || f->listName.size() > FORMAT_MAX_TEXT) {
    return DB_FORMAT_MISMATCH;
  }
  return DB_OK;
}

// The whole catalogue must make sense before anything is allocated for it.
int32_t CheckCatalogue(const Definition& def) {
  // Summed in 64 bits: two fields of unit size 1 and count 2147483647 make 4294967294, which 32
  // bits would turn into -2. The comparison with recordSize then sees the true total.
  int64_t size = 0;
  int32_t trees = 0;
  int32_t hashes = 0;
  for (const FieldDefinition& f : def.fields) {
    size += static_cast<int64_t>(UnitSize(f.type)) * f.count;
    if (KeyKind(f.kind) == KIND_TREE) ++trees;
    if (KeyKind(f.kind) == KIND_HASH) ++hashes;
  }
  // back() needs at least one field; ReadDefinition has refused a smaller count before it calls
  // this. The catalogue must end with a record-info field.
  const int32_t last = def.fields.back().type;
  if (size != def.recordSize || trees > kMaxKeysOfAKind || hashes > kMaxKeysOfAKind ||
      (last != TYPE_REC_INFO && last != TYPE_REC_INFO_EX)) {
    return DB_FORMAT_MISMATCH;
  }
  return DB_OK;
}

// Reads the fixed head, then the fields, then checks the catalogue as a whole. A short payload
// gives -2 and an impossible value -40, and the caller must not use def after either.
int32_t ReadDefinition(PayloadReader& in, Definition* def) {
  int32_t fieldCount = 0;
  if (!in.ReadLong(&def->recordSize) || !in.ReadLong(&def->currentRecord) ||
      !in.ReadLong(&fieldCount) || !in.ReadLong(&def->clientId)) {
    return DB_READ_ERROR;
  }
  if (def->recordSize < 1 || def->recordSize > FORMAT_MAX_RECORD_SIZE || fieldCount < 1 ||
      fieldCount > kMaxDefinitionFields || def->clientId == kEndOfBlocks) {
    return DB_FORMAT_MISMATCH;
  }
  // Checked before the resize, so a short message cannot claim a large vector. With 240 bytes
  // left, at most 10 entries of 24 bytes can follow.
  if (static_cast<size_t>(fieldCount) > in.Remaining() / kMinFieldEntry) return DB_READ_ERROR;
  def->fields.resize(static_cast<size_t>(fieldCount));
  for (FieldDefinition& f : def->fields) {
    const int32_t status = ReadField(in, &f);
    if (status != DB_OK) return status;
  }
  return CheckCatalogue(*def);
}

// The catalogue, with every value in entry->values.
int32_t BuildCatalogue(const Definition& def, ServerDatabase* entry) {
  // Zero-filled, so texts start out empty. The nothrow form turns a failed allocation into a
  // status instead of an exception.
  entry->values.reset(new (std::nothrow) uint8_t[static_cast<size_t>(def.recordSize)]());
  if (!entry->values) return DB_NO_MEMORY;
  TztDatabase& db = entry->db;
  int32_t offset = 0;
  for (const FieldDefinition& f : def.fields) {
    // Fields lie end to end in the buffer, and the engine is given the address of each slice, so
    // it reads and writes entry->values directly. The buffer must therefore stay in place as long
    // as the database uses it.
    const int32_t status =
        db.AddField(f.kind, entry->values.get() + offset, f.type, f.count, f.name, f.listName);
    if (status != DB_OK) return status;
    TztDatabaseField* field = db.Fields[db.FieldCount - 1].get();
    // AddField is not passed a bucket count, so it is set on the field just added, before the
    // caller opens or creates the database.
    if (KeyKind(f.kind) == KIND_HASH) field->BucketCount = f.buckets;
    offset += field->KeySize;
  }
  entry->clientId = def.clientId;
  return DB_OK;
}

// A client path as a local path below the root that the engine takes as it
// is: no ':' from the client (which the engine would read as an application
// name; the root's own, as in "C:\Data", comes before a separator, where the
// engine reads a drive), nothing it would cut.
bool LocalPath(Session& session, const std::string& wirePath, std::string* local) {
  return wirePath.find(':') == std::string::npos && session.MapPath(wirePath, local) &&
         local->size() <= kMaxLocalPath;
}

// ---- Record values ------------------------------------------------------------

// Reads one field's value from a record-values block into image (the field's
// slice of a record image). 0, -2 short, -40 a size that is not the field's,
// -41 a text longer than the field holds.
int32_t ReadValue(PayloadReader& in, const TztDatabaseField& f, uint8_t* image) {
  // The size in bytes, while Count further down is in units. The image must arrive zero-filled,
  // because texts are copied without a terminator.
  const size_t size = static_cast<size_t>(f.KeySize);
  if (IsTextType(f.Type)) {
    std::string text;
    if (!in.ReadString(&text)) return DB_READ_ERROR;
    // One byte has to stay free for the closing zero: a 24-byte field takes at most 23 bytes of
    // text.
    if (text.size() >= size) return DB_TEXT_TOO_LONG;
    std::memcpy(image, text.data(), text.size());
    return DB_OK;
  }
  if (IsWideTextType(f.Type)) {
    std::u16string text;
    if (!in.ReadWideString(&text)) return DB_READ_ERROR;
    if (text.size() >= static_cast<size_t>(f.Count)) return DB_TEXT_TOO_LONG;
    for (size_t i = 0; i < text.size(); ++i) {
      Store16(image + i * kWideUnit, static_cast<uint16_t>(text[i]));
    }
    return DB_OK;
  }
  int32_t n = 0;
  if (!in.ReadLong(&n)) return DB_READ_ERROR;
  // Other types are sent with their byte length, which must match the field exactly; nothing is
  // padded or cut.
  if (n != f.KeySize) return DB_FORMAT_MISMATCH;
  const uint8_t* bytes = in.Take(size);
  if (bytes == nullptr) return DB_READ_ERROR;
  std::memcpy(image, bytes, size);
  return DB_OK;
}

// Reads the whole block into a record image; nothing reaches the values
// unless all of it is sound.
int32_t ReadRecordValues(PayloadReader& in, const TztDatabase& db, std::vector<uint8_t>* image) {
  // Zeros behind each text serve as its terminator and also wipe what a longer earlier value left
  // there.
  image->assign(static_cast<size_t>(db.RecordSize), 0);
  for (int32_t i = 0; i < db.FieldCount; ++i) {
    const TztDatabaseField& f = *db.Fields[i];
    const int32_t status = ReadValue(in, f, image->data() + f.RecordOffset);
    if (status != DB_OK) return status;
  }
  return DB_OK;
}

// Overwrites all values at once. Call it only with an image that ReadRecordValues filled for this
// same database and only while its group is locked.
void ApplyRecordValues(const std::vector<uint8_t>& image, ServerDatabase* entry) {
  if (!image.empty()) std::memcpy(entry->values.get(), image.data(), image.size());
}

// ---- Record state -------------------------------------------------------------

void WriteValue(const TztDatabaseField& f, ReplyWriter& out) {
  if (IsTextType(f.Type)) {
    // The same bound ReadValue enforces, so a text sent to the client can always come back. A
    // value with no zero inside its field is cut one byte short of the field's size.
    const size_t limit = f.KeySize > 0 ? static_cast<size_t>(f.KeySize) - 1 : 0;
    const size_t n = strnlen(reinterpret_cast<const char*>(f.Value), limit);
    out.Long(static_cast<int32_t>(n));
    out.Bytes(f.Value, n);
  } else if (IsWideTextType(f.Type)) {
    // Stops one unit before the end at the latest: with a Count of 10, n reaches at most 9.
    size_t n = 0;
    while (n + 1 < static_cast<size_t>(f.Count) && Load16(f.Value + n * kWideUnit) != 0) ++n;
    out.Long(static_cast<int32_t>(n));
    out.Bytes(f.Value, n * kWideUnit);
  } else {
    // No length goes in front here, unlike in a request, so the client has to take the size from
    // its own catalogue.
    out.Bytes(f.Value, static_cast<size_t>(f.KeySize));
  }
}

// A database's position and values as they were before an operation.
struct Snapshot {
  int32_t currentRecord = 0;
  int32_t lastStatus = 0;
  int32_t listOrdinal = 0;
  int32_t listEntry = 0;
  std::vector<uint8_t> values;
};

// The group must be locked, so that the position and the values belong to the same moment.
Snapshot TakeSnapshot(const ServerDatabase& entry) {
  const TztDatabase& db = entry.db;
  Snapshot s{db.CurrentRecord, db.LastStatus, db.ListOrdinal, db.ListEntry, {}};
  s.values.assign(entry.values.get(), entry.values.get() + db.RecordSize);
  return s;
}

// Compares the field's whole slice, bytes behind a text's terminator included. RecordOffset has to
// agree with the layout BuildCatalogue gave the buffer.
bool FieldChanged(const ServerDatabase& entry, const Snapshot& before, const TztDatabaseField& f) {
  return std::memcmp(entry.values.get() + f.RecordOffset, before.values.data() + f.RecordOffset,
                     static_cast<size_t>(f.KeySize)) != 0;
}

// A move of the position counts as a change even when the values stay the same; the block then
// carries the position and no fields.
bool Changed(const ServerDatabase& entry, const Snapshot& before) {
  const TztDatabase& db = entry.db;
  return db.CurrentRecord != before.currentRecord || db.LastStatus != before.lastStatus ||
         db.ListOrdinal != before.listOrdinal || db.ListEntry != before.listEntry ||
         std::memcmp(entry.values.get(), before.values.data(), before.values.size()) != 0;
}

// A block with every field, or with only those that differ from before.
void WriteBlock(const ServerDatabase& entry, const Snapshot* before, ReplyWriter& out) {
  // Null for before means a complete block. Otherwise fields are skipped, which is why each value
  // is preceded by its index: with fields 0 and 2 changed the block holds 0, value, 2, value, -1.
  const TztDatabase& db = entry.db;
  out.Long(entry.clientId);
  out.Long(db.CurrentRecord);
  out.Long(db.LastStatus);
  out.Long(db.ListOrdinal);
  out.Long(db.ListEntry);
  for (int32_t i = 0; i < db.FieldCount; ++i) {
    const TztDatabaseField& f = *db.Fields[i];
    if (before != nullptr && !FieldChanged(entry, *before, f)) continue;
    out.Long(i);
    WriteValue(f, out);
  }
  out.Long(kEndOfFields);
}

// A group's lock for the time of one operation.
class GroupGuard {
 public:
  // The destructor releases the locks on each return path. The group is empty when a seed was
  // already closed; unlocking it then does nothing.
  GroupGuard(DatabaseTable& table, const DatabaseGroup& seeds) : group_(table.LockGroup(seeds)) {}
  ~GroupGuard() { DatabaseTable::UnlockGroup(group_); }
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;
  bool Locked() const { return !group_.empty(); }
  const DatabaseGroup& Group() const { return group_; }

 private:
  DatabaseGroup group_;
};

// For one operation: a wait for a locked record (GET_WAIT), in any database
// of the group, ends when the client has gone, so that the thread and the
// connection's slot do not stay behind it.
class WaitWhileConnected {
 public:
  WaitWhileConnected(const DatabaseGroup& group, const Session& session) : group_(group) {
    for (const auto& entry : group_) {
      // The engine object outlives this operation and the callback holds a reference to the
      // session, so the destructor has to remove it again.
      entry->db.OnLockWaitCancel = [&session] { return session.ClientGone(); };
    }
  }
  ~WaitWhileConnected() {
    for (const auto& entry : group_) entry->db.OnLockWaitCancel = nullptr;
  }
  WaitWhileConnected(const WaitWhileConnected&) = delete;
  WaitWhileConnected& operator=(const WaitWhileConnected&) = delete;

 private:
  // A reference to the guard's own group: the guard must be declared first, so that the callbacks
  // are cleared while the locks are still held.
  const DatabaseGroup& group_;
};

// Looks at the binding from both ends, parent pointer and list field, so a link recorded on one
// side alone still puts the two in one group.
bool Related(const TztDatabase& a, const TztDatabase& b) {
  if (a.Parent == &b || b.Parent == &a) return true;
  for (int32_t i = 0; i < a.FieldCount; ++i) {
    if (a.Fields[i]->ListChild == &b) return true;
  }
  for (int32_t i = 0; i < b.FieldCount; ++i) {
    if (b.Fields[i]->ListChild == &a) return true;
  }
  return false;
}

// All groups are locked in this order, so two threads whose groups overlap cannot each hold what
// the other waits for. Equal handles fall back to the address, compared with std::less because
// plain < on unrelated pointers has no guaranteed order.
bool LockOrder(const std::shared_ptr<ServerDatabase>& a, const std::shared_ptr<ServerDatabase>& b) {
  if (a->handle != b->handle) return a->handle < b->handle;
  return std::less<const ServerDatabase*>()(a.get(), b.get());
}

void WriteRecordState(const ServerDatabase& self, const DatabaseGroup& others,
                      const std::vector<Snapshot>& before, ReplyWriter& out) {
  // The connection's own database goes first and in full; the others follow only if changed.
  // before[i] must be the snapshot of others[i].
  WriteBlock(self, nullptr, out);
  for (size_t i = 0; i < others.size(); ++i) {
    if (Changed(*others[i], before[i])) WriteBlock(*others[i], &before[i], out);
  }
  out.Long(kEndOfBlocks);
}

}  // namespace

// ---- DatabaseTable ----------------------------------------------------------------

DatabaseTable::DatabaseTable() : random_(std::random_device{}()) {}
DatabaseTable::~DatabaseTable() = default;

int32_t DatabaseTable::Add(const std::shared_ptr<ServerDatabase>& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Handles run from 1 to INT32_MAX, so none can be mistaken for the -1 that a failed open
  // returns. A number already in use is drawn again.
  std::uniform_int_distribution<int32_t> draw(1, INT32_MAX);
  int32_t handle = draw(random_);
  while (byHandle_.count(handle) != 0) handle = draw(random_);
  entry->handle = handle;
  byHandle_[handle] = entry;
  return handle;
}

// The returned pointer keeps the entry alive even if its owner closes it right afterwards. The
// caller learns of that from LockGroup, which refuses closed seeds.
std::shared_ptr<ServerDatabase> DatabaseTable::Find(int32_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = byHandle_.find(handle);
  return it == byHandle_.end() ? nullptr : it->second;
}

std::shared_ptr<ServerDatabase> DatabaseTable::OwnerLocked(const TztDatabase* db,
                                                           const DatabaseGroup& seeds) const {
  for (const auto& seed : seeds) {
    if (&seed->db == db) return seed;
  }
  for (const auto& [handle, entry] : byHandle_) {
    if (&entry->db == db) return entry;
  }
  return nullptr;
}

// Collects everything reachable from the seeds through bindings; the caller holds mutex_. If A is
// bound to B and B to C, the seed A yields all three.
DatabaseGroup DatabaseTable::ClosureLocked(const DatabaseGroup& seeds) const {
  DatabaseGroup group;
  for (const auto& seed : seeds) {
    if (std::find(group.begin(), group.end(), seed) == group.end()) group.push_back(seed);
  }
  // The group grows while it is walked, hence the index: push_back may move the elements and would
  // invalidate an iterator.
  for (size_t next = 0; next < group.size(); ++next) {
    const TztDatabase& db = group[next]->db;
    for (const auto& [handle, entry] : byHandle_) {
      if (std::find(group.begin(), group.end(), entry) != group.end()) continue;
      if (Related(db, entry->db)) group.push_back(entry);
    }
  }
  // Besides fixing the lock order, sorting lets LockGroup compare two closures with ==.
  std::sort(group.begin(), group.end(), LockOrder);
  return group;
}

// Works out the group, locks it, then works it out again and starts over if it changed. An empty
// result means a seed was closed.
DatabaseGroup DatabaseTable::LockGroup(const DatabaseGroup& seeds) {
  for (;;) {
    DatabaseGroup group;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& seed : seeds) {
        if (seed->closed) return {};
      }
      group = ClosureLocked(seeds);
    }
    // Taken without mutex_, since Bind and Detach acquire mutex_ while their caller holds database
    // locks. Waiting here with mutex_ held could deadlock with them, and would stall the whole
    // table behind one long operation.
    for (const auto& entry : group) entry->mutex.lock();
    // A binding made or undone while the locks were taken changes the group.
    bool same = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      same = ClosureLocked(seeds) == group;
      // A seed may have been closed while this thread waited for its lock. The next round then
      // finds it closed and returns the empty group.
      for (const auto& seed : seeds) same = same && !seed->closed;
    }
    if (same) return group;
    UnlockGroup(group);
  }
}

void DatabaseTable::UnlockGroup(const DatabaseGroup& group) {
  for (auto it = group.rbegin(); it != group.rend(); ++it) (*it)->mutex.unlock();
}

// Both databases' groups must be locked by the caller. mutex_ is needed as well, because
// ClosureLocked reads the links of databases whose locks it does not hold.
int32_t DatabaseTable::Bind(ServerDatabase* child, ServerDatabase* parent, int32_t listOptions,
                            int32_t listOrderField, int32_t parentField) {
  TztDatabase& p = parent->db;
  if (parentField < 0 || parentField >= p.FieldCount || p.Fields[parentField]->Kind != KIND_LIST) {
    return DB_NOT_A_FIELD;
  }
  if (!p.RecordFile) return DB_CANT_OPEN;
  std::lock_guard<std::mutex> lock(mutex_);
  TztDatabase& c = child->db;
  // A list whose parents lead back to the child would send the engine's
  // walks up the parents round for ever.
  for (const TztDatabase* up = &p; up != nullptr; up = up->Parent) {
    // If B already hangs under A, binding A under B is refused: the walk starts at B and reaches A
    // at the next step.
    if (up == &c) return DB_NOT_A_FIELD;
  }
  // One parent per child and one child per list field: a stale pointer left
  // on either side would outlive the database it names.
  if (c.Parent != nullptr && c.Parent->Fields[c.ParentField]->ListChild == &c) {
    // Cleared only if that list field still points to this child; it may have been given another
    // one.
    c.Parent->Fields[c.ParentField]->ListChild = nullptr;
  }
  c.Parent = nullptr;
  TztDatabase* previous = p.Fields[parentField]->ListChild;
  // The list's former child loses its parent here, before BindList installs the new one.
  if (previous != nullptr && previous->Parent == &p) previous->Parent = nullptr;
  return c.BindList(&p, listOptions, listOrderField, parentField);
}

// Runs with the entry's group locked and before the database is closed. It cuts the links in both
// directions, so no other database keeps a pointer to an object about to go away.
void DatabaseTable::Detach(ServerDatabase* entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  TztDatabase& db = entry->db;
  for (const auto& [handle, other] : byHandle_) {
    TztDatabase& o = other->db;
    if (o.Parent == &db) o.Parent = nullptr;
    for (int32_t i = 0; i < o.FieldCount; ++i) {
      if (o.Fields[i]->ListChild == &db) o.Fields[i]->ListChild = nullptr;
    }
  }
  db.Parent = nullptr;
  for (int32_t i = 0; i < db.FieldCount; ++i) db.Fields[i]->ListChild = nullptr;
  byHandle_.erase(entry->handle);
  // Set under mutex_, where LockGroup reads it. A thread that was waiting for this entry then
  // gives up instead of using it.
  entry->closed = true;
}

// ---- ConnectionDatabase ---------------------------------------------------------

ConnectionDatabase::ConnectionDatabase(DatabaseTable& table) : table_(table) {}

// A connection that ends without a close command still detaches its database, so bound databases
// keep no pointer to it.
ConnectionDatabase::~ConnectionDatabase() { Close(); }

void ConnectionDatabase::Handle(Session& session, int32_t command, PayloadReader& in,
                       ReplyWriter& out, bool* close) {
  switch (command) {
    case CMD_DB_OPEN:
    case CMD_DB_CREATE:
      return Open(session, command, in, out);
    case CMD_DB_CLOSE:
      // The status is written before close asks the caller to end the connection.
      out.Long(Close());
      *close = true;
      return;
    case CMD_DB_DROP:
      return Drop(session, in, out);
    case CMD_DB_GET:
    case CMD_DB_CLEAR:
    case CMD_DB_UPDATE:
    case CMD_DB_STORE_RESTORE:
    case CMD_DB_ADD:
    case CMD_DB_DELETE:
      return RecordCommand(session, command, in, out);
    case CMD_DB_LIVE_COUNT:
    case CMD_DB_SLOT_COUNT:
      return Count(command, out);
    case CMD_DB_SET_RECORD:
      return SetRecord(in, out);
    case CMD_DB_STORE_SAVE:
      return SavePosition(in, out);
    case CMD_DB_STORE_RELEASE:
      return ReleasePosition(in, out);
    case CMD_DB_BIND_PARENT:
      return BindParent(in, out);
    // An unknown command leaves the reply empty and close untouched, so the caller has to deal
    // with it.
    default:
      return;
  }
}

void ConnectionDatabase::Open(Session& session, int32_t command, PayloadReader& in, ReplyWriter& out) {
  Close();  // a connection works on one database at a time
  int32_t options = 0;
  int32_t mode = 0;
  std::string path;
  Definition def;
  int32_t status = DB_OK;
  // The mode word exists only in an open request. Reading it for a create would swallow the start
  // of the path.
  if (!in.ReadLong(&options) || (command == CMD_DB_OPEN && !in.ReadLong(&mode)) ||
      !in.ReadString(&path)) {
    status = DB_READ_ERROR;
  }
  if (status == DB_OK) status = ReadDefinition(in, &def);
  std::string local;
  // From here on each step runs only while status is DB_OK, so the first failure is the one
  // reported.
  if (status == DB_OK && !LocalPath(session, path, &local)) status = DB_CANT_OPEN;
  auto entry = std::make_shared<ServerDatabase>();
  if (status == DB_OK) status = BuildCatalogue(def, entry.get());
  if (status == DB_OK) {
    const int32_t writeThrough = options & kWriteThroughBit;
    status = command == CMD_DB_OPEN ? entry->db.Open(local, writeThrough, mode & kModeBits)
                                    : entry->db.Create(local, writeThrough);
  }
  if (status != DB_OK) {
    // A failure can leave the engine object open, so it is closed before the entry is dropped at
    // return. The reply keeps its two words, with -1 in place of the handle.
    if (entry->db.IsOpen) entry->db.Close();
    out.Long(status);
    out.Long(-1);
    return;
  }
  entry->db.CurrentRecord = def.currentRecord;
  current_ = entry;
  out.Long(status);
  // Up to this call no other thread can reach the entry, which is why nothing above takes its
  // lock.
  out.Long(table_.Add(entry));
}

int32_t ConnectionDatabase::Close() {
  if (!current_) return DB_OK;
  // Moved out first, so the connection has no current database whatever happens next. This local
  // pointer also keeps the entry, and the mutex inside it, alive until the guard has unlocked.
  std::shared_ptr<ServerDatabase> entry = std::move(current_);
  current_.reset();
  int32_t status = DB_OK;
  {
    GroupGuard guard(table_, {entry});
    if (!guard.Locked()) return DB_OK;
    // Detached before closing, so that no bound database can walk into it any more. The saved
    // positions are freed while the database is still open.
    table_.Detach(entry.get());
    entry->stores.clear();
    status = entry->db.Close();
  }
  return status;
}

void ConnectionDatabase::Drop(Session& session, PayloadReader& in, ReplyWriter& out) {
  std::string path;
  std::string local;
  if (!in.ReadString(&path)) {
    out.Long(DB_READ_ERROR);
    return;
  }
  if (!LocalPath(session, path, &local)) {
    out.Long(DB_CANT_OPEN);
    return;
  }
  // Uses an engine object of its own and leaves the connection's current database as it is.
  TztDatabase db;
  out.Long(db.Remove(local));
}

void ConnectionDatabase::RecordCommand(Session& session, int32_t command, PayloadReader& in,
                                       ReplyWriter& out) {
  if (!current_) {
    out.Long(DB_CANT_OPEN);
    // The end mark follows even an error, so the reply always has the form of a status and a list
    // of blocks.
    out.Long(kEndOfBlocks);
    return;
  }
  GroupGuard guard(table_, {current_});
  WaitWhileConnected connected(guard.Group(), session);
  // The bound databases are reported only with what the operation changed
  // in them, so that a value their client has set and not yet sent stays.
  DatabaseGroup others;
  std::vector<Snapshot> before;
  for (const auto& entry : guard.Group()) {
    if (entry == current_) continue;
    others.push_back(entry);
    before.push_back(TakeSnapshot(*entry));
  }
  bool ran = false;
  // ran stays false when the payload was too short or its values were refused, and the record
  // state is then left out.
  const int32_t status = RunRecordCommand(command, in, &ran);
  out.Long(status);
  // A request refused before it ran changed nothing to report.
  if (!ran) {
    out.Long(kEndOfBlocks);
    return;
  }
  WriteRecordState(*current_, others, before, out);
}

// Reads the command's arguments, then runs it. The caller holds the group's locks and has taken
// its snapshots, since the engine call may alter related databases too.
int32_t ConnectionDatabase::RunRecordCommand(int32_t command, PayloadReader& in, bool* ran) {
  TztDatabase& db = current_->db;
  int32_t key = 0;
  int32_t operation = 0;
  int32_t flags = 0;
  if (command == CMD_DB_GET &&
      (!in.ReadLong(&key) || !in.ReadLong(&operation) || !in.ReadLong(&flags))) {
    return DB_READ_ERROR;
  }
  int32_t record = 0;
  if (command == CMD_DB_DELETE && !in.ReadLong(&record)) return DB_READ_ERROR;
  *ran = true;
  if (command == CMD_DB_CLEAR) return db.ClearRecord();
  if (command == CMD_DB_DELETE) {
    db.SetCurrentRecord(record);
    return db.DeleteRecord();
  }
  if (command == CMD_DB_STORE_RESTORE) {
    int32_t id = 0;
    if (!in.ReadLong(&id)) {
      *ran = false;
      return DB_READ_ERROR;
    }
    // The position is moved out of the map, so each saved one can be restored once. For an unknown
    // id store stays null and is passed on like that.
    std::unique_ptr<TztdbStore> store;
    auto it = current_->stores.find(id);
    if (it != current_->stores.end()) {
      store = std::move(it->second);
      current_->stores.erase(it);
    }
    return db.RestorePosition(std::move(store));
  }
  std::vector<uint8_t> image;
  // Get, update and add carry a full set of values. They must be in place before the engine call,
  // because a get takes its key from them.
  const int32_t status = ReadRecordValues(in, db, &image);
  if (status != DB_OK) {
    *ran = false;
    return status;
  }
  ApplyRecordValues(image, current_.get());
  if (command == CMD_DB_GET) return db.GetRecord(key, operation, flags);
  if (command == CMD_DB_UPDATE) return db.UpdateRecord();
  return db.AddRecord();
}

void ConnectionDatabase::Count(int32_t command, ReplyWriter& out) {
  if (!current_) {
    out.Long(0);
    return;
  }
  GroupGuard guard(table_, {current_});
  TztDatabase& db = current_->db;
  const int32_t count = command == CMD_DB_LIVE_COUNT ? db.LiveRecordCount() : db.RecordCount();
  // The reply is a bare count without a status, so a negative result from the engine is sent as 0,
  // just like having no database.
  out.Long(count < 0 ? 0 : count);
}

void ConnectionDatabase::SetRecord(PayloadReader& in, ReplyWriter& out) {
  int32_t record = 0;
  if (!in.ReadLong(&record)) {
    out.Long(DB_READ_ERROR);
    return;
  }
  if (!current_) {
    out.Long(DB_CANT_OPEN);
    return;
  }
  GroupGuard guard(table_, {current_});
  out.Long(current_->db.SetCurrentRecord(record));
}

void ConnectionDatabase::SavePosition(PayloadReader& in, ReplyWriter& out) {
  // An id of 0 tells the client that nothing was saved. The limit keeps one client from piling up
  // positions without end.
  if (!current_ || current_->stores.size() >= kMaxStoresPerDatabase) {
    out.Long(0);
    return;
  }
  GroupGuard guard(table_, {current_});
  std::vector<uint8_t> image;
  if (ReadRecordValues(in, current_->db, &image) != DB_OK) {
    out.Long(0);
    return;
  }
  // The client's values go in first, so the position is saved together with what the client
  // currently holds.
  ApplyRecordValues(image, current_.get());
  std::unique_ptr<TztdbStore> store = current_->db.SavePosition();
  if (!store) {
    out.Long(0);
    return;
  }
  int32_t id = current_->nextStore;
  while (id == 0 || current_->stores.count(id) != 0) id = id == INT32_MAX ? 1 : id + 1;
  // Ids run on from the last one given and wrap from INT32_MAX to 1, skipping 0 and those in use.
  // The search ends because the number of stores is limited.
  current_->nextStore = id == INT32_MAX ? 1 : id + 1;
  current_->stores[id] = std::move(store);
  out.Long(id);
}

void ConnectionDatabase::ReleasePosition(PayloadReader& in, ReplyWriter& out) {
  int32_t id = 0;
  if (current_ && in.ReadLong(&id)) {
    GroupGuard guard(table_, {current_});
    current_->stores.erase(id);
  }
  // The answer is 0 even for an unknown id, a short payload or no open database.
  out.Long(0);
}

void ConnectionDatabase::BindParent(PayloadReader& in, ReplyWriter& out) {
  int32_t handle = 0;
  int32_t listOptions = 0;
  int32_t listOrderField = 0;
  int32_t parentField = 0;
  if (!in.ReadLong(&handle) || !in.ReadLong(&listOptions) || !in.ReadLong(&listOrderField) ||
      !in.ReadLong(&parentField)) {
    out.Long(DB_READ_ERROR);
    return;
  }
  if (!current_) {
    out.Long(DB_CANT_OPEN);
    return;
  }
  std::shared_ptr<ServerDatabase> parent = table_.Find(handle);
  // A database cannot be its own parent; the client gets the same status as for a handle that does
  // not exist.
  if (!parent || parent == current_) {
    out.Long(kUnknownParentStatus);
    return;
  }
  // Both serve as seeds because they are not related yet; one alone would leave the other's group
  // unlocked. The parent's connection may have closed it since Find, which shows as an empty
  // group.
  GroupGuard guard(table_, {current_, parent});
  if (!guard.Locked()) {
    out.Long(kUnknownParentStatus);
    return;
  }
  out.Long(table_.Bind(current_.get(), parent.get(), listOptions, listOrderField, parentField));
}

}  // namespace zt::server
