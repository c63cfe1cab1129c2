#include "Dbdir.h"

namespace zt {

int32_t TztdbDir::FindFirst(const std::string& pattern) {
  search_.reset();
  if (IsRemoteAddress(pattern)) {
    // REMOTE: connect for the directory-first command, send the path and
    // receive an entry once the client exists; 0 until then.
    return 0;
  }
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
  if (Connected) return 0;  // REMOTE: the directory-next command
  if (search_ == nullptr || !search_->Next(&find_data_)) return 0;
  CopyEntry();
  return 1;
}

int32_t TztdbDir::FindEnd() {
  if (Connected) return 0;  // REMOTE: the directory-close command's answer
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

}  // namespace zt
