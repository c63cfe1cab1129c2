/*
 * Turns a connection's byte stream into checked messages, reads items out of a payload and
 * collects the bytes of a reply. Feed gathers a header, has CheckHeader verify it, then gathers
 * the payload, which a PayloadReader can walk with a position that advances only past items read
 * in full. ReplyWriter appends to one buffer, which Flush sends to the sink and empties. Failure
 * is final on both sides: bad_ ends feeding and broken_ ends flushing.
 */
#include "Wireio.h"

#include <cstring>

#include "base/Endian.h"
#include "remote/Dbwire.h"

namespace zt::server {

// Wireio.h writes the size as a literal 12 without including Dbwire.h; this stops the build if the
// two differ.
static_assert(wire::kHeaderSize == 12, "FrameReader's header size");

FrameReader::FrameReader(uint32_t seed, uint32_t clientKey)
    : seed_(seed), counter_(wire::kInitialCounter), key_(clientKey) {}

// Never 0, so Feed's loop advances on every pass. For a 20-byte message with 15 bytes in, it asks
// for 5.
size_t FrameReader::Wanted() const {
  if (done_) return kHeader;
  if (message_.size() < kHeader) return kHeader - message_.size();
  return length_ > message_.size() ? length_ - message_.size() : 1;
}

FrameReader::Result FrameReader::Feed(const uint8_t* data, size_t n,
                                      size_t* used) {
  *used = 0;
  if (bad_) return Result::kBad;
  // Cleared only now, so payload() stays readable between the two calls.
  if (done_) {  // the previous message has been handled
    message_.clear();
    length_ = 0;
    done_ = false;
  }
  while (*used < n) {
    size_t want = Wanted();
    // Stopping at Wanted() gets the header checked before any payload is copied. Given 30 bytes
    // that start with a 20-byte message, the loop takes 12, then 8, and leaves 10.
    size_t take = n - *used < want ? n - *used : want;
    if (message_.size() == kHeader) message_.reserve(length_);
    message_.insert(message_.end(), data + *used, data + *used + take);
    *used += take;
    if (message_.size() == kHeader && length_ == 0 && !CheckHeader()) {
      bad_ = true;
      return Result::kBad;
    }
    if (length_ != 0 && message_.size() == length_) {
      done_ = true;
      return Result::kMessage;
    }
  }
  return Result::kNeedMore;
}

void FrameReader::ReleaseMessage() {
  // clear() would keep the capacity; the swap gives the memory back.
  std::vector<uint8_t>().swap(message_);
  length_ = 0;
  done_ = false;
}

// Length and token of a header that has just arrived in full. The token is
// computed only here, once per message, so client and server stay in step.
bool FrameReader::CheckHeader() {
  uint32_t length = Load32(message_.data() + wire::kLengthOffset);
  uint32_t token = Load32(message_.data() + wire::kTokenOffset);
  if (length < kHeader || length > static_cast<uint32_t>(wire::kMaxMessage)) {
    fault_ = length < kHeader ? Fault::kLength : Fault::kTooLarge;
    return false;
  }
  if (token != wire::NextToken(&seed_, &counter_, key_)) {
    fault_ = Fault::kToken;
    return false;
  }
  // Set only after both checks, so Announced() stays 0 for a refused header.
  length_ = length;
  command_ = static_cast<int32_t>(Load32(message_.data() + wire::kCommandOffset));
  if (length_ == kHeader) done_ = true;
  return true;
}

bool PayloadReader::ReadLong(int32_t* value) {
  if (Remaining() < 4) return false;
  *value = static_cast<int32_t>(Load32(data_ + pos_));
  pos_ += 4;
  return true;
}

bool PayloadReader::ReadString(std::string* text) {
  size_t start = pos_;
  int32_t n = 0;
  if (!ReadLong(&n)) return false;
  // ReadLong has already passed the count, so a failure must step back to start.
  if (n < 0 || Remaining() < static_cast<size_t>(n)) {
    pos_ = start;
    return false;
  }
  text->assign(reinterpret_cast<const char*>(data_ + pos_), static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return true;
}

bool PayloadReader::ReadWideString(std::u16string* text) {
  size_t start = pos_;
  int32_t n = 0;
  if (!ReadLong(&n)) return false;
  // Halving the rest instead of doubling n cannot overflow; 5 remaining bytes hold 2 units.
  if (n < 0 || Remaining() / 2 < static_cast<size_t>(n)) {
    pos_ = start;
    return false;
  }
  text->resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    (*text)[static_cast<size_t>(i)] = static_cast<char16_t>(Load16(data_ + pos_));
    pos_ += 2;
  }
  return true;
}

const uint8_t* PayloadReader::Take(size_t n) {
  if (Remaining() < n) return nullptr;
  const uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

void ReplyWriter::Long(int32_t value) {
  uint8_t bytes[4];
  Store32(bytes, static_cast<uint32_t>(value));
  Bytes(bytes, 4);
}

void ReplyWriter::Long64(uint64_t value) {
  uint8_t bytes[8];
  Store64(bytes, value);
  Bytes(bytes, 8);
}

void ReplyWriter::Bytes(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  data_.insert(data_.end(), p, p + n);
}

void ReplyWriter::Counted(const std::string& text) {
  Long(static_cast<int32_t>(text.size()));
  Bytes(text.data(), text.size());
}

void ReplyWriter::CountedWide(const std::u16string& text) {
  Long(static_cast<int32_t>(text.size()));
  for (char16_t c : text) {
    uint8_t unit[2];
    Store16(unit, static_cast<uint16_t>(c));
    Bytes(unit, 2);
  }
}

bool ReplyWriter::Reserve(size_t n) {
  // n is the size of the whole buffer, not an addition to it.
  if (broken_ || (sink_ != nullptr && !sink_->Reserve(n))) return false;
  data_.reserve(n);
  return true;
}

uint8_t* ReplyWriter::Extend(size_t n) {
  data_.resize(data_.size() + n);
  return data_.data() + data_.size() - n;
}

void ReplyWriter::Cut(size_t size) {
  if (size < data_.size()) data_.resize(size);
}

// Offsets count from the first unsent byte, so a word must be patched before Flush.
void ReplyWriter::SetLong(size_t offset, int32_t value) {
  if (offset + 4 <= data_.size()) Store32(data_.data() + offset, static_cast<uint32_t>(value));
}

bool ReplyWriter::Flush() {
  if (broken_) return false;
  if (sink_ == nullptr || data_.empty()) return true;
  if (!sink_->Send(data_.data(), data_.size())) {
    Break();
    return false;
  }
  // Added before clear() zeroes the size, so Size() is the same before and after a Flush.
  sent_ += data_.size();
  data_.clear();
  return true;
}

void ReplyWriter::Break() {
  broken_ = true;
  data_.clear();
}

}  // namespace zt::server
