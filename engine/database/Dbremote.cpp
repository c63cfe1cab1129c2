#include "database/Dbremote.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/Database.h"
#include "core/Dbtypes.h"
#include "base/Endian.h"
#include "remote/Dbwire.h"

namespace zt::remote {

namespace {

constexpr int32_t kWideUnit = 2;
// A reply names each object once or a few times, each field once or a few
// times; these bounds only keep a hostile peer from growing the staging
// without end.
constexpr size_t kMaxBlocks = 256;
constexpr size_t kMaxValuesPerField = 4;

// ---- Client object ids ------------------------------------------------------

struct IdTable {
  std::mutex mutex;
  std::map<int32_t, TztDatabase*> objects;
  int32_t next = 1;
};

IdTable& Ids() {
  static IdTable table;
  return table;
}

TztDatabase* FindLocked(IdTable& table, int32_t id) {
  auto it = table.objects.find(id);
  return it == table.objects.end() ? nullptr : it->second;
}


// ---- Record-state reply -------------------------------------------------------

// What the reader needs of a field, copied while the id table is locked so
// that the reply can be read without holding it.
struct FieldShape {
  int32_t type = 0;
  int32_t keySize = 0;
  int32_t count = 0;
};

struct StagedValue {
  int32_t index = 0;
  std::vector<uint8_t> bytes;  // text: the characters only; else KeySize bytes
};

struct StagedBlock {
  int32_t id = 0;
  TztDatabase* db = nullptr;
  int32_t currentRecord = 0;
  int32_t lastStatus = 0;
  int32_t listOrdinal = 0;
  int32_t listEntry = 0;
  std::vector<FieldShape> shapes;
  std::vector<StagedValue> values;
};

bool ReceiveBytes(Tztdbsrv* conn, std::vector<uint8_t>* bytes, size_t n) {
  bytes->resize(n);
  if (n == 0) return true;
  return conn->Receive(bytes->data(), static_cast<int32_t>(n)) == static_cast<int32_t>(n);
}

// One field's value as the reply carries it. False for a short reply or a
// text longer than the field's buffer allows (KeySize less the terminator).
bool ReceiveValue(Tztdbsrv* conn, const FieldShape& shape, StagedValue* value) {
  if (!IsTextType(shape.type) && !IsWideTextType(shape.type)) {
    return ReceiveBytes(conn, &value->bytes, static_cast<size_t>(shape.keySize));
  }
  int32_t n = 0;
  if (!conn->ReceiveLong(&n)) return false;
  const int32_t limit = IsTextType(shape.type) ? shape.keySize - 1 : shape.count - 1;
  if (n < 0 || n > limit) return false;
  const size_t unit = IsTextType(shape.type) ? 1 : kWideUnit;
  return ReceiveBytes(conn, &value->bytes, static_cast<size_t>(n) * unit);
}

// The head of a block whose id was read: finds its object and copies its
// shape. False for an id that no open object holds.
bool StartBlock(int32_t id, StagedBlock* block) {
  IdTable& table = Ids();
  std::lock_guard<std::mutex> lock(table.mutex);
  TztDatabase* db = FindLocked(table, id);
  if (db == nullptr) return false;
  block->id = id;
  block->db = db;
  block->shapes.resize(static_cast<size_t>(db->FieldCount));
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    const TztDatabaseField& f = *db->Fields[i];
    block->shapes[static_cast<size_t>(i)] = FieldShape{f.Type, f.KeySize, f.Count};
  }
  return true;
}

bool ReceiveBlock(Tztdbsrv* conn, StagedBlock* block) {
  if (!conn->ReceiveLong(&block->currentRecord) || !conn->ReceiveLong(&block->lastStatus) ||
      !conn->ReceiveLong(&block->listOrdinal) || !conn->ReceiveLong(&block->listEntry)) {
    return false;
  }
  for (;;) {
    int32_t index = 0;
    if (!conn->ReceiveLong(&index)) return false;
    if (index == wire::kEndOfFields) return true;
    if (index < 0 || static_cast<size_t>(index) >= block->shapes.size()) return false;
    if (block->values.size() >= block->shapes.size() * kMaxValuesPerField) return false;
    StagedValue value;
    value.index = index;
    if (!ReceiveValue(conn, block->shapes[static_cast<size_t>(index)], &value)) return false;
    block->values.push_back(std::move(value));
  }
}

void ApplyValue(TztDatabase* db, const StagedValue& value) {
  TztDatabaseField* field = db->Fields[value.index].get();
  if (field->Value == nullptr) return;
  const size_t size = static_cast<size_t>(field->KeySize);
  if (IsTextType(field->Type) || IsWideTextType(field->Type)) {
    std::memset(field->Value, 0, size);
    if (!value.bytes.empty()) std::memcpy(field->Value, value.bytes.data(), value.bytes.size());
  } else if (size > 0) {
    std::memcpy(field->Value, value.bytes.data(), size);
  }
}

// Writes the staged blocks into their objects. An object that closed while
// the reply was read (its id is gone or names another object) is left out.
void ApplyBlocks(const std::vector<StagedBlock>& blocks) {
  IdTable& table = Ids();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (const StagedBlock& block : blocks) {
    TztDatabase* db = FindLocked(table, block.id);
    if (db != block.db) continue;
    db->CurrentRecord = block.currentRecord;
    db->LastStatus = block.lastStatus;
    db->ListOrdinal = block.listOrdinal;
    db->ListEntry = block.listEntry;
    for (const StagedValue& value : block.values) ApplyValue(db, value);
  }
}

// ---- Record values ------------------------------------------------------------

bool AppendText(Tztdbsrv* conn, const TztDatabaseField& f) {
  const size_t size = static_cast<size_t>(f.KeySize);
  size_t n = f.Value == nullptr ? 0 : strnlen(reinterpret_cast<const char*>(f.Value), size);
  // No terminator inside the field: the value is not a text the server could
  // take, so it goes as empty.
  if (n == size) n = 0;
  return conn->AppendString(std::string(reinterpret_cast<const char*>(f.Value), n));
}

bool AppendWideText(Tztdbsrv* conn, const TztDatabaseField& f) {
  std::u16string text;
  bool terminated = false;
  for (int32_t i = 0; f.Value != nullptr && i < f.Count; ++i) {
    const uint16_t unit = Load16(f.Value + static_cast<size_t>(i) * kWideUnit);
    if (unit == 0) {
      terminated = true;
      break;
    }
    text.push_back(static_cast<char16_t>(unit));
  }
  if (!terminated) text.clear();
  return conn->AppendWideString(text);
}

bool AppendRaw(Tztdbsrv* conn, const TztDatabaseField& f) {
  if (!conn->AppendLong(f.KeySize)) return false;
  if (f.KeySize <= 0) return true;
  if (f.Value != nullptr) return conn->Append(f.Value, f.KeySize);
  std::vector<uint8_t> zeros(static_cast<size_t>(f.KeySize));
  return conn->Append(zeros.data(), f.KeySize);
}

}  // namespace

int32_t RegisterObject(TztDatabase* db) {
  IdTable& table = Ids();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (int64_t tries = 0; tries < INT32_MAX; ++tries) {
    const int32_t id = table.next;
    table.next = id == INT32_MAX ? 1 : id + 1;
    if (table.objects.emplace(id, db).second) return id;
  }
  return 0;
}

void UnregisterObject(int32_t id, const TztDatabase* db) {
  IdTable& table = Ids();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.objects.find(id);
  if (it != table.objects.end() && it->second == db) table.objects.erase(it);
}

TztDatabase* FindObject(int32_t id) {
  IdTable& table = Ids();
  std::lock_guard<std::mutex> lock(table.mutex);
  return FindLocked(table, id);
}

bool AppendDefinition(Tztdbsrv* conn, const TztDatabase& db, int32_t clientId) {
  bool ok = conn->AppendLong(db.RecordSize) && conn->AppendLong(db.CurrentRecord) &&
            conn->AppendLong(db.FieldCount) && conn->AppendLong(clientId);
  for (int32_t i = 0; ok && i < db.FieldCount; ++i) {
    const TztDatabaseField& f = *db.Fields[i];
    ok = conn->AppendLong(static_cast<int32_t>(f.Kind)) && conn->AppendLong(f.Type) &&
         conn->AppendLong(f.Count) && conn->AppendLong(f.BucketCount) &&
         conn->AppendString(f.Name) && conn->AppendString(f.ListName);
  }
  return ok;
}

bool AppendRecordValues(Tztdbsrv* conn, const TztDatabase& db) {
  bool ok = true;
  for (int32_t i = 0; ok && i < db.FieldCount; ++i) {
    const TztDatabaseField& f = *db.Fields[i];
    if (IsTextType(f.Type)) {
      ok = AppendText(conn, f);
    } else if (IsWideTextType(f.Type)) {
      ok = AppendWideText(conn, f);
    } else {
      ok = AppendRaw(conn, f);
    }
  }
  return ok;
}

int32_t ReceiveRecordState(Tztdbsrv* conn) {
  std::vector<StagedBlock> blocks;
  for (;;) {
    int32_t id = 0;
    if (!conn->ReceiveLong(&id)) return DB_READ_ERROR;
    if (id == wire::kEndOfBlocks) break;
    if (blocks.size() >= kMaxBlocks) return DB_READ_ERROR;
    StagedBlock block;
    if (!StartBlock(id, &block) || !ReceiveBlock(conn, &block)) return DB_READ_ERROR;
    blocks.push_back(std::move(block));
  }
  ApplyBlocks(blocks);
  return DB_OK;
}

}  // namespace zt::remote
