#include "core/Database.h"

#include "core/Dbpath.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/Dbmain.h"
#include "core/Dbtypes.h"
#include "core/Dbwait.h"
#include "platform/Platform.h"

namespace zt {

namespace {

constexpr int32_t kFieldStep = 20;  // the field array grows by this many slots
// How long OpenCatalogue waits for another opener's check of the format file.
constexpr int32_t kFormatOpenWaitMs = 2000;

// Reads the whole format file. 0; -5 when it cannot be opened; -2 when it
// cannot be read in full; -40 when it is absurdly large; -24.
int32_t ReadFormatFile(const std::string& name, std::vector<uint8_t>* bytes) {
  auto file = std::unique_ptr<Tztdb>(new (std::nothrow) Tztdb());
  if (!file) return DB_NO_MEMORY;
  // Read-only: a catalogue can be read from a read-only folder or another
  // user's file. Another opener holds the file alone for the moment of its
  // own check: waited out.
  int32_t opened = DB_NO_RESULT;
  RetryWhileHeld(
      [&] {
        opened = file->Open(name, OPEN_READ_ONLY);
        return opened == DB_ACCESS_DENIED ? opened : DB_OK;
      },
      [](int32_t status) { return status == DB_ACCESS_DENIED; }, kFormatOpenWaitMs);
  if (opened != DB_OK) return DB_CANT_OPEN;
  int32_t size = file->Size();
  int32_t result = DB_NO_RESULT;
  if (size < 0) {
    result = DB_READ_ERROR;
  } else if (static_cast<uint32_t>(size) > FORMAT_MAX_FILE_SIZE) {
    result = DB_FORMAT_MISMATCH;
  } else {
    bytes->resize(static_cast<size_t>(size));
    int32_t got = 0;
    if (file->Seek(0, SEEK_FROM_START) == 0) {
      // Another opener's length query holds the header byte for a moment,
      // which a read of it meets: waited out. A read that keeps bringing
      // nothing (the file shrank) ends the loop rather than spinning.
      while (got < size) {
        int32_t n = 0;
        RetryWhileHeld(
            [&] {
              n = file->Read(bytes->data() + got, size - got);
              return n > 0 ? DB_OK : DB_RECORD_LOCKED;
            },
            [&](int32_t status) { return HeldElsewhere(*file, status); });
        if (n <= 0) break;
        got += n;
      }
    }
    result = got == size ? DB_OK : DB_READ_ERROR;
  }
  file->Close();
  return result;
}

}  // namespace

// A field that still has a list child is a caller's mistake (the child
// should have been unbound by Close); beep, and unbind the child so that it
// does not reach back into this object when it is destroyed later.
void TztDatabase::ClearCatalogue() {
  for (int32_t i = 0; i < FieldCount; ++i) {
    TztDatabaseField* field = Fields[i].get();
    if (field != nullptr && field->ListChild != nullptr) {
      platform::CurrentEnv()->Beep();
      if (field->ListChild->Parent == this) field->ListChild->Parent = nullptr;
    }
  }
  Fields.reset();
  FieldCount = 0;
  FieldCapacity = 0;
}

bool TztDatabase::ReserveField() {
  if (!Fields) {
    Fields.reset(new (std::nothrow) std::unique_ptr<TztDatabaseField>[kFieldStep]);
    if (Fields) FieldCapacity = kFieldStep;
  } else if (FieldCount + 1 >= FieldCapacity) {
    int32_t capacity = FieldCapacity + kFieldStep;
    auto grown = std::unique_ptr<std::unique_ptr<TztDatabaseField>[]>(
        new (std::nothrow) std::unique_ptr<TztDatabaseField>[capacity]);
    if (grown) {
      for (int32_t i = 0; i < FieldCount; ++i) grown[i] = std::move(Fields[i]);
      Fields = std::move(grown);
      FieldCapacity = capacity;
    }
  }
  return Fields && FieldCount < FieldCapacity;
}

int32_t TztDatabase::AddField(uint32_t kind, void* value, int32_t type,
                              int32_t count, std::string name,
                              std::string listName) {
  // A count below 1 gives a field too small for the value copies, which
  // write at least one unit (and a terminator at KeySize - 1).
  if (count < 1) return DB_FORMAT_MISMATCH;
  int64_t keySize = static_cast<int64_t>(UnitSize(type)) * count;
  if (keySize > FORMAT_MAX_RECORD_SIZE - RecordSize) return DB_FORMAT_MISMATCH;
  if (!ReserveField()) return DB_NO_MEMORY;
  auto field = std::unique_ptr<TztDatabaseField>(new (std::nothrow) TztDatabaseField());
  if (!field) return DB_NO_MEMORY;
  field->Kind = kind;
  field->Value = static_cast<uint8_t*>(value);
  field->Type = type;
  field->Count = count;
  field->Name = std::move(name);
  field->ListName = std::move(listName);
  field->KeySize = static_cast<int32_t>(keySize);
  field->RecordOffset = RecordSize;
  if (field->KeySize > 0) std::memset(value, 0, static_cast<size_t>(field->KeySize));
  RecordSize += field->KeySize;
  Fields[FieldCount++] = std::move(field);
  return DB_OK;
}

int32_t TztDatabase::OpenCatalogue(std::string path) {
  BeginFailureRecord();
  if (FieldCount != 0 || RecordSize != 0 || Fields) return DB_FORMAT_MISMATCH;
  Path = ResolvePath(path);
  std::vector<uint8_t> bytes;
  int32_t result = ReadFormatFile(Path + FORMAT_EXTENSION, &bytes);
  if (result == DB_OK) {
    FormatImage image;
    result = DecodeFormat(bytes.data(), bytes.size(), &image);
    if (result == DB_OK) return LoadCatalogue(image);
  }
  if (result == DB_READ_ERROR || result == DB_FORMAT_MISMATCH) {
    FailedFile = Path + FORMAT_EXTENSION;
    FailedReason = NOT_A_DATABASE_FILE;
  } else {
    EndFailureRecord(result);
  }
  return result;
}

void TztDatabase::BeginFailureRecord() {
  ClearFileFailure();
  FailedFile.clear();
  FailedReason.clear();
}

void TztDatabase::EndFailureRecord(int32_t status) {
  // Only a failure to open, create or reach a file is one of a file: a probe
  // for a file that need not exist leaves its note behind, which a lock or
  // a read that fails later must not be blamed on.
  const bool ofAFile = status == DB_CANT_OPEN || status == DB_FILE_NOT_FOUND ||
                       status == DB_ACCESS_DENIED || status == DB_OUT_OF_HANDLES ||
                       status == DB_CONNECT_FAILED || status == DB_HANDSHAKE_FAILED ||
                       status == DB_SOCKET_FAILED;
  if (!ofAFile || !FailedFile.empty()) return;
  FailedFile = LastFileFailure().path;
  FailedReason = LastFileFailure().reason;
}

int32_t TztDatabase::LoadCatalogue(const FormatImage& image) {
  const int32_t result = LoadFields(image);
  if (result != DB_OK) {
    ClearCatalogue();
    RecordSize = 0;
    FieldStorage.reset();
    return result;
  }
  BaseName = image.BaseName;
  return DB_OK;
}

int32_t TztDatabase::LoadFields(const FormatImage& image) {
  int32_t n = static_cast<int32_t>(image.Fields.size());
  Fields.reset(new (std::nothrow) std::unique_ptr<TztDatabaseField>[n]);
  if (!Fields) return DB_NO_MEMORY;
  FieldCapacity = n;
  for (const FormatField& entry : image.Fields) {
    auto field = std::unique_ptr<TztDatabaseField>(new (std::nothrow) TztDatabaseField());
    if (!field) return DB_NO_MEMORY;
    field->Name = entry.Name;
    field->ListName = entry.ListName;
    field->Kind = entry.Kind;
    field->Type = entry.Type;
    field->Count = entry.Count;
    field->KeySize = UnitSize(entry.Type) * entry.Count;
    field->RecordOffset = RecordSize;
    RecordSize += field->KeySize;
    if (entry.Kind == KIND_LIST) {
      field->ListOptions = entry.ListOptions;
      field->ListOrderField = entry.ListOrderField;
    }
    Fields[FieldCount++] = std::move(field);
  }
  // DecodeFormat has checked that the sizes add up to the stored size.
  FieldStorage.reset(new (std::nothrow) uint8_t[RecordSize]());
  if (!FieldStorage) return DB_NO_MEMORY;
  for (int32_t i = 0; i < FieldCount; ++i) {
    Fields[i]->Value = FieldStorage.get() + Fields[i]->RecordOffset;
  }
  return DB_OK;
}

int32_t TztDatabase::GetField(int32_t index, void* value, int32_t* type,
                              int32_t* kind, int32_t* count) {
  int32_t result = DB_NO_RESULT;
  if (RecordBuffer) FieldsToBuffer();
  if (!ValidIndex(index)) {
    result = DB_NOT_A_FIELD;
  } else {
    const TztDatabaseField& f = *Fields[index];
    if (value != nullptr && RecordBuffer) {
      KeyCopy(static_cast<uint8_t*>(value), RecordBuffer.get() + f.RecordOffset,
              f.Type, f.Count);
    }
    if (type != nullptr) *type = f.Type;
    if (kind != nullptr) *kind = static_cast<int32_t>(f.Kind);
    if (count != nullptr) *count = f.Count;
    result = DB_OK;
  }
  LastStatus = result;
  return result;
}

int32_t TztDatabase::GetFieldName(int32_t index, std::string* name) {
  if (!ValidIndex(index)) return DB_NOT_A_FIELD;
  if (name != nullptr) *name = Fields[index]->Name;
  return DB_OK;
}

int32_t TztDatabase::GetListInfo(int32_t index, std::string* listName,
                                 int32_t* listOptions, int32_t* listOrderField) {
  if (!ValidIndex(index)) return DB_NOT_A_FIELD;
  const TztDatabaseField& f = *Fields[index];
  if (f.Kind != KIND_LIST) return DB_NOT_KEY_FIELD;
  if (listName != nullptr) *listName = f.ListName;
  if (listOptions != nullptr) *listOptions = f.ListOptions;
  if (listOrderField != nullptr) *listOrderField = f.ListOrderField;
  return DB_OK;
}

int32_t TztDatabase::SetListInfo(int32_t index, int32_t listOptions,
                                 int32_t listOrderField) {
  if (!ValidIndex(index)) return DB_NOT_A_FIELD;
  TztDatabaseField& f = *Fields[index];
  if (f.Kind != KIND_LIST) return DB_NOT_KEY_FIELD;
  f.ListOptions = listOptions;
  f.ListOrderField = listOrderField;
  return DB_OK;
}

int32_t TztDatabase::SetBucketCount(int32_t index, int32_t count) {
  if (!ValidIndex(index) || KeyKind(Fields[index]->Kind) != KIND_HASH) {
    return DB_NOT_KEY_FIELD;
  }
  Fields[index]->BucketCount = count;
  return DB_OK;
}

int32_t TztDatabase::FieldIndexOf(const void* value) const {
  for (int32_t i = 0; i < FieldCount; ++i) {
    if (Fields[i]->Value == value) return i;
  }
  return DB_NOT_A_FIELD;
}

FormatImage TztDatabase::CatalogueImage() const {
  FormatImage image;
  image.RecordSize = RecordSize;
  image.BaseName = BaseName;
  image.Fields.reserve(static_cast<size_t>(FieldCount));
  for (int32_t i = 0; i < FieldCount; ++i) {
    const TztDatabaseField& f = *Fields[i];
    image.Fields.push_back(FormatField{f.Name, f.Type, f.Kind, f.Count,
                                       f.ListName, f.ListOptions,
                                       f.ListOrderField});
    if (!f.Name.empty()) ++image.NamedCount;
  }
  image.Signature = DefinitionSignature(image.Fields);
  return image;
}

uint16_t TztDatabase::Signature() const {
  return DefinitionSignature(CatalogueImage().Fields);
}

int32_t TztDatabase::WriteFormatFile() {
  std::vector<uint8_t> bytes;
  try {
    bytes = EncodeFormat(CatalogueImage());
  } catch (const std::bad_alloc&) {
    return DB_NO_MEMORY;
  }
  Tztdb file;
  int32_t result = file.Create(Path + FORMAT_EXTENSION, OPEN_EXCLUSIVE, 0);
  if (result != DB_OK) {
    LastStatus = result;
    return result;
  }
  int32_t size = static_cast<int32_t>(bytes.size());
  result = file.Write(bytes.data(), size) == size ? DB_OK : DB_WRITE_ERROR;
  file.Close();
  return result;
}

uint32_t TztDatabase::TimeStamp() {
  uint64_t ms = platform::CurrentEnv()->NowFileTime() / 10000;
  uint64_t s = ms / 1000;
  return static_cast<uint32_t>((s % (1u << 22)) * 1024 +
                               static_cast<uint32_t>(ms) % 1000);
}

}  // namespace zt
