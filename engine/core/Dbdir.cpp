#include "core/Dbdir.h"

#include <new>

#include "base/Endian.h"
#include "remote/Dbwire.h"

namespace zt {

namespace {

// A name longer than this is no file name: the entry is refused rather than
// allocated for.
constexpr int32_t kMaxEntryName = 32768;

}  // namespace

TztdbDir::~TztdbDir() = default;  // the base closes a connection left open

int32_t TztdbDir::FindFirst(const std::string& pattern) {
  search_.reset();
  if (IsRemoteAddress(pattern)) return FindFirstRemote(pattern);
  Disconnect();  // a local search: nothing may go to a server
  std::unique_ptr<platform::DirSearch> search;
  if (platform::CurrentEnv()->FindFiles(pattern, &search) !=
          platform::Error::kNone ||
      search == nullptr || !search->Next(&find_data_)) {
    return 0;
  }
  search_ = std::move(search);
  CopyEntry();
  return 1;
}

int32_t TztdbDir::FindNext() {
  if (Connected) return Request(wire::CMD_DIR_NEXT) ? ReceiveEntry() : 0;
  if (search_ == nullptr || !search_->Next(&find_data_)) return 0;
  CopyEntry();
  return 1;
}

int32_t TztdbDir::FindEnd() {
  if (Connected) {
    int32_t answer = 0;
    if (!Request(wire::CMD_DIR_CLOSE)) return 0;
    if (!ReceiveLong(&answer)) {
      Disconnect();
      return 0;
    }
    return answer;  // the connection stays until destruction
  }
  if (search_ == nullptr) return 0;
  search_.reset();
  return 1;
}

void TztdbDir::CopyEntry() {
  Attributes = find_data_.info.attributes;
  CreationTime = find_data_.info.creation_time;
  LastAccessTime = find_data_.info.last_access_time;
  LastWriteTime = find_data_.info.last_write_time;
  FileSize = find_data_.info.size;
  FileName = find_data_.name;
}

int32_t TztdbDir::FindFirstRemote(const std::string& pattern) {
  ParseAddress(pattern);
  if (Connect() != DB_OK) return 0;
  BeginMessage();
  if (!AppendString(Path) || !Request(wire::CMD_DIR_FIRST, false)) {
    Disconnect();
    return 0;
  }
  if (ReceiveEntry() == 1) return 1;
  Disconnect();
  return 0;
}

bool TztdbDir::Request(int32_t command, bool begin) {
  if (!HasSocket()) return false;
  if (begin) BeginMessage();
  EndMessage(command);
  return Send();
}

// Each member is stored as soon as it has arrived in full. A short read
// drops the connection: its byte stream is out of step.
int32_t TztdbDir::ReceiveEntry() {
  int32_t found = 0;
  if (!ReceiveLong(&found)) return Broken();
  if (found == 0) return 0;
  int32_t attributes = 0;
  if (!ReceiveLong(&attributes)) return Broken();
  Attributes = static_cast<uint32_t>(attributes);
  for (uint64_t* member :
       {&CreationTime, &LastAccessTime, &LastWriteTime, &FileSize}) {
    uint8_t bytes[8];
    if (Receive(bytes, 8) != 8) return Broken();
    *member = Load64(bytes);
  }
  int32_t n = 0;
  if (!ReceiveLong(&n)) return Broken();
  if (n < 0 || n > kMaxEntryName) return Broken();
  std::unique_ptr<char[]> name(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
  if (name == nullptr) return Broken();
  if (n > 0 && Receive(name.get(), n) != n) return Broken();
  FileName.assign(name.get(), static_cast<size_t>(n));
  return 1;
}

int32_t TztdbDir::Broken() {
  Disconnect();
  return 0;
}

}  // namespace zt
