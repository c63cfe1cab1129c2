#include "keys/Listjournal.h"

#include <cstring>
#include <new>

#include "base/Dbstatus.h"
#include "base/Endian.h"
#include "core/Database.h"
#include "core/Dbmain.h"
#include "core/Dbwait.h"

namespace zt {

namespace {

// Layout (docs/list-keys.md): a head, then one record per write.
constexpr char kMagic[4] = {'Z', 'T', 'L', 'W'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeadFixed = 4 + 4 + 2;   // magic, version, name length
constexpr uint32_t kRecordFixed = 1 + 4 + 4;  // file, offset, size
constexpr uint32_t kCheckBytes = 4;
// A journal holds a few links, an anchor and whole entries; anything
// larger is not one of ours.
constexpr uint32_t kMaxJournal = 1u << 24;

uint32_t Checksum(const uint8_t* bytes, size_t n) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 16777619u;
  return h;
}

void Seal(std::vector<uint8_t>* bytes) {
  const uint32_t sum = Checksum(bytes->data(), bytes->size());
  bytes->resize(bytes->size() + kCheckBytes);
  Store32(bytes->data() + bytes->size() - kCheckBytes, sum);
}

std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

bool HasFolder(const std::string& path) { return path.find_first_of("/\\") != std::string::npos; }

// The parent's record file as the journal names it: its bare name when it
// lies beside the journal, so that a folder moved or copied whole undoes
// into its own files.
std::string NameFromJournal(const std::string& journal, const std::string& file) {
  return FolderOf(file) == FolderOf(journal) ? file.substr(FolderOf(file).size()) : file;
}

std::string NameForJournal(const std::string& journal, const std::string& stored) {
  return HasFolder(stored) ? stored : FolderOf(journal) + stored;
}

int32_t WriteExactly(Tztdb* file, const void* bytes, uint32_t n, uint64_t at) {
  const int32_t count = static_cast<int32_t>(n);
  return file->WriteAt(bytes, count, static_cast<int32_t>(static_cast<uint32_t>(at))) == count
             ? DB_OK
             : DB_WRITE_ERROR;
}

int32_t Delete(const std::string& name) {
  return RetryBounded([&] {
    Tztdb probe;
    if (probe.Open(name, OPEN_READ_ONLY) == DB_FILE_NOT_FOUND) return DB_OK;
    probe.Close();
    return Tztdb().Delete(name);
  });
}

struct Parsed {
  std::string parent;  // the parent's record file
  struct Record {
    ListFile file;
    uint32_t offset;
    uint32_t at;  // of its bytes in the journal
    uint32_t size;
  };
  std::vector<Record> records;
};

// The head and every whole record; a record cut short or damaged ends the
// list (its write never happened). false when the head is not whole.
bool Parse(const std::vector<uint8_t>& text, Parsed* parsed) {
  if (text.size() < kHeadFixed + kCheckBytes || std::memcmp(text.data(), kMagic, 4) != 0 ||
      Load32(text.data() + 4) != kVersion) {
    return false;
  }
  const uint32_t nameLength = Load16(text.data() + 8);
  uint32_t at = kHeadFixed + nameLength;
  if (text.size() < at + kCheckBytes || Checksum(text.data(), at) != Load32(text.data() + at)) {
    return false;
  }
  parsed->parent.assign(reinterpret_cast<const char*>(text.data()) + kHeadFixed, nameLength);
  at += kCheckBytes;
  while (text.size() - at >= kRecordFixed + kCheckBytes) {
    const uint8_t* r = text.data() + at;
    const uint32_t size = Load32(r + 5);
    if (r[0] > static_cast<uint8_t>(ListFile::kParent) ||
        size > text.size() - at - kRecordFixed - kCheckBytes) {
      break;
    }
    const uint32_t end = kRecordFixed + size;
    if (Checksum(r, end) != Load32(r + end)) break;
    parsed->records.push_back({static_cast<ListFile>(r[0]), Load32(r + 1), at + kRecordFixed, size});
    at += end + kCheckBytes;
  }
  return true;
}

int32_t ReadJournal(const std::string& name, std::vector<uint8_t>* text) {
  Tztdb file;
  const int32_t opened = file.Open(name, OPEN_READ_ONLY);
  if (opened != DB_OK) return opened;
  uint64_t length = 0;
  int32_t result = FileLength(&file, &length);
  if (result != DB_OK) return result;
  if (length > kMaxJournal) return DB_FORMAT_MISMATCH;
  text->resize(static_cast<size_t>(length));
  const int32_t n = static_cast<int32_t>(length);
  if (n > 0 && file.ReadAt(text->data(), n, 0) != n) return DB_READ_ERROR;
  return DB_OK;
}

// Writes the journal's records back, last first, and flushes what it wrote.
// A child opened read-only is written through a handle of its own: a
// reader's open puts the lists back too.
int32_t UndoFromFile(TztDatabase* child, const std::string& name) {
  std::vector<uint8_t> text;
  int32_t result = ReadJournal(name, &text);
  if (result == DB_FILE_NOT_FOUND) return DB_OK;
  if (result != DB_OK) return result;
  Parsed parsed;
  // A head cut short: the process ended before its first write.
  if (!Parse(text, &parsed)) return Delete(name);
  Tztdb own;
  Tztdb* list = child->RecordFile.get();
  if (child->OpenMode & OPEN_READ_ONLY) {
    result = own.Open(list->Name());
    if (result != DB_OK) return result;
    list = &own;
  }
  Tztdb parent;
  bool parentOpen = false;
  for (auto it = parsed.records.rbegin(); result == DB_OK && it != parsed.records.rend(); ++it) {
    Tztdb* target = list;
    if (it->file == ListFile::kParent) {
      if (!parentOpen) {
        result = parent.Open(NameForJournal(name, parsed.parent));
        if (result != DB_OK) return result;
        parentOpen = true;
      }
      target = &parent;
    }
    result = WriteExactly(target, text.data() + it->at, it->size, it->offset);
  }
  if (result == DB_OK) result = RetryBounded([&] { return list->Flush(); });
  if (result == DB_OK && parentOpen) result = RetryBounded([&] { return parent.Flush(); });
  if (parentOpen) parent.Close();
  return result == DB_OK ? Delete(name) : result;
}

}  // namespace

ListJournal::~ListJournal() {
  if (child_ != nullptr) Undo();
}

void ListJournal::Detach() {
  if (child_ != nullptr && child_->ListWrites == this) child_->ListWrites = nullptr;
  child_ = nullptr;
  saved_.clear();
}

int32_t ListJournal::Begin(TztDatabase* child) {
  if (child->Parent == nullptr || !child->Parent->RecordFile || !child->RecordFile) {
    return DB_CANT_OPEN;
  }
  name_ = child->Path + LIST_JOURNAL_EXTENSION;
  const std::string parent = NameFromJournal(name_, child->Parent->RecordFile->Name());
  std::vector<uint8_t> head(kHeadFixed);
  std::memcpy(head.data(), kMagic, 4);
  Store32(head.data() + 4, kVersion);
  Store16(head.data() + 8, static_cast<uint16_t>(parent.size()));
  head.insert(head.end(), parent.begin(), parent.end());
  Seal(&head);
  int32_t result = file_.Create(name_);
  if (result == DB_OK) result = WriteExactly(&file_, head.data(), static_cast<uint32_t>(head.size()), 0);
  if (result != DB_OK) {
    file_.Close();
    Delete(name_);
    return result;
  }
  end_ = static_cast<uint32_t>(head.size());
  child_ = child;
  child->ListWrites = this;
  return DB_OK;
}

int32_t ListJournal::Write(ListFile which, uint64_t offset, const void* bytes, int32_t size) {
  TztDatabase* child = child_;
  Tztdb* target = which == ListFile::kChild ? child->RecordFile.get() : child->Parent->RecordFile.get();
  std::vector<uint8_t> record(kRecordFixed + static_cast<size_t>(size));
  record[0] = static_cast<uint8_t>(which);
  Store32(record.data() + 1, static_cast<uint32_t>(offset));
  Store32(record.data() + 5, static_cast<uint32_t>(size));
  // Nobody else writes these bytes while the writers' locks are held.
  if (target->ReadAtUnguarded(record.data() + kRecordFixed, size,
                              static_cast<int32_t>(static_cast<uint32_t>(offset))) != size) {
    return DB_READ_ERROR;
  }
  saved_.push_back({which, offset,
                    std::vector<uint8_t>(record.begin() + kRecordFixed, record.end())});
  Seal(&record);
  int32_t result = WriteExactly(&file_, record.data(), static_cast<uint32_t>(record.size()), end_);
  if (result == DB_OK && child->WriteThrough) result = RetryBounded([&] { return file_.Flush(); });
  if (result != DB_OK) {
    saved_.pop_back();  // its write is not made
    return result;
  }
  end_ += static_cast<uint32_t>(record.size());
  return WriteExactly(target, bytes, static_cast<uint32_t>(size), offset);
}

int32_t ListJournal::Commit() {
  if (child_ == nullptr) return DB_OK;
  if (child_->WriteThrough) {
    RetryBounded([&] { return child_->RecordFile->Flush(); });
    RetryBounded([&] { return child_->Parent->RecordFile->Flush(); });
  }
  Detach();
  file_.Close();
  return Delete(name_);
}

int32_t ListJournal::Undo() {
  if (child_ == nullptr) return DB_OK;
  int32_t result = DB_OK;
  for (auto it = saved_.rbegin(); result == DB_OK && it != saved_.rend(); ++it) {
    Tztdb* target = it->file == ListFile::kChild ? child_->RecordFile.get()
                                                 : child_->Parent->RecordFile.get();
    result = WriteExactly(target, it->bytes.data(), static_cast<uint32_t>(it->bytes.size()),
                          it->offset);
  }
  Detach();
  file_.Close();
  return result == DB_OK ? Delete(name_) : result;
}

int32_t RecoverListWrites(TztDatabase* child, bool lockHeld) {
  if (!child->RecordFile) return DB_OK;
  const std::string name = child->Path + LIST_JOURNAL_EXTENSION;
  {
    Tztdb probe;
    if (probe.Open(name, OPEN_READ_ONLY) == DB_FILE_NOT_FOUND) return DB_OK;
  }
  if (lockHeld) return UndoFromFile(child, name);
  // A writer at work holds the lock and its journal is its own.
  if (child->LockWriters() != DB_OK) return DB_OK;
  const int32_t result = UndoFromFile(child, name);
  child->UnlockWriters();
  return result;
}

}  // namespace zt
