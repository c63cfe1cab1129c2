#include "rebuild/Bulkruns.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "rebuild/Rebuild.h"

namespace zt::bulk {

namespace {

// One transfer moves at most this much, well inside the platform's count.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;
// Names tried before giving up.
constexpr uint32_t kNameAttempts = 64;
constexpr char kRunExtension[] = ".tmp";
constexpr uint32_t kDeleteAttempts = 3;
// From this gap on between two requests of a reader, reading one record
// costs less than reading a block.
constexpr uint64_t kSparseBytes = uint64_t{8} << 10;

std::atomic<uint32_t> g_runSerial{0};

}  // namespace

RunFile::~RunFile() {
  if (!file_) return;
  file_->Close();
  file_.reset();
  // A delete that fails once (a scanner holding the file a moment) is
  // tried again; a run must not stay behind.
  for (uint32_t i = 0; i < kDeleteAttempts; ++i) {
    const platform::Error e = platform::CurrentEnv()->DeleteFile(name_);
    if (e == platform::Error::kNone || e == platform::Error::kNotFound) return;
  }
}

bool RunFile::Create() {
  platform::Env* env = platform::CurrentEnv();
  const std::string folder = env->TempFolder();
  const uint64_t seed = env->NowFileTime() ^ reinterpret_cast<uintptr_t>(this);
  for (uint32_t i = 0; i < kNameAttempts; ++i) {
    const uint32_t serial = g_runSerial.fetch_add(1);
    char name[40];
    std::snprintf(name, sizeof name, "%s%08X%04X%s", REBUILD_RUN_PREFIX,
                  static_cast<uint32_t>(seed >> 8), serial & 0xffff, kRunExtension);
    const std::string candidate = folder + name;
    platform::FileInfo info;
    if (env->GetFileInfo(candidate, &info) != platform::Error::kNotFound) continue;
    if (env->OpenFile(candidate, platform::kAccessRead | platform::kAccessWrite, 0,
                      platform::Disposition::kCreateAlways, &file_) != platform::Error::kNone) {
      file_.reset();
      return false;
    }
    name_ = candidate;
    return true;
  }
  return false;
}

bool RunFile::Append(const uint8_t* records, uint64_t count) {
  if (!ok_ || !file_) return ok_ = false;
  if (used_ > 0 && !Flush()) return false;
  uint64_t offset = records_ * recordSize_;
  uint64_t left = count * recordSize_;
  while (left > 0) {
    const uint32_t n = static_cast<uint32_t>(std::min(left, kMaxTransfer));
    uint32_t done = 0;
    if (file_->Write(offset, records, n, &done) != platform::Error::kNone || done != n) {
      return ok_ = false;
    }
    records += n;
    offset += n;
    left -= n;
  }
  records_ += count;
  return true;
}

bool RunFile::UseBuffer(size_t bufferBytes) {
  bufferBytes_ = std::max(bufferBytes / recordSize_, size_t{1}) * recordSize_;
  buffer_.reset(new (std::nothrow) uint8_t[bufferBytes_]);
  return buffer_ != nullptr;
}

uint8_t* RunFile::Room() {
  if (used_ + recordSize_ > bufferBytes_ && !Flush()) return nullptr;
  uint8_t* room = buffer_.get() + used_;
  used_ += recordSize_;
  ++records_;
  return room;
}

bool RunFile::Flush() {
  if (!ok_ || !file_) return ok_ = false;
  if (used_ == 0) return true;
  const uint64_t count = used_ / recordSize_;
  used_ = 0;
  records_ -= count;  // Append counts them again
  return Append(buffer_.get(), count);
}

bool RunFile::Finish() {
  const bool ok = Flush();
  buffer_.reset();
  bufferBytes_ = 0;
  return ok;
}

bool RunFile::ReadAt(uint64_t index, uint64_t count, uint8_t* out) {
  if (!file_) return false;
  uint64_t offset = index * recordSize_;
  uint64_t left = count * recordSize_;
  while (left > 0) {
    const uint32_t n = static_cast<uint32_t>(std::min(left, kMaxTransfer));
    uint32_t done = 0;
    if (file_->Read(offset, out, n, &done) != platform::Error::kNone || done != n) return false;
    out += n;
    offset += n;
    left -= n;
  }
  return true;
}

RunReader::RunReader(RunFile* file, size_t blockRecords)
    : file_(file), block_(std::max<size_t>(blockRecords, 1)) {}

bool RunReader::Allocate() {
  buffer_.reset(new (std::nothrow) uint8_t[block_ * file_->RecordSize()]);
  return buffer_ != nullptr;
}

const uint8_t* RunReader::At(uint64_t index) {
  if (index < first_ || index >= first_ + count_) {
    // Requests far apart (a pass with a long stride) read their record
    // alone: a block would be read for it alone too.
    const bool sparse =
        index > last_ && (index - last_) * file_->RecordSize() >= kSparseBytes;
    const uint64_t count = std::min<uint64_t>(sparse ? 1 : block_, file_->Records() - index);
    if (!file_->ReadAt(index, count, buffer_.get())) {
      count_ = 0;
      return nullptr;
    }
    first_ = index;
    count_ = count;
  }
  last_ = index;
  return buffer_.get() + (index - first_) * file_->RecordSize();
}

}  // namespace zt::bulk
