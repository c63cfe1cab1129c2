// Reading a request's payload and building its reply, as plain functions
// over bytes, so the protocol code is tested without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zt::server {

// Items of one request's payload, in order. Every Read fails (returns
// false, consumes nothing) when the payload is too short for the item.
class PayloadReader {
 public:
  PayloadReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool ReadLong(int32_t* value);
  // i32 byte count, then the bytes. A negative count fails.
  bool ReadString(std::string* text);
  // i32 count of 16-bit units, then the units.
  bool ReadWideString(std::u16string* text);
  // n raw bytes; null when fewer remain. The pointer lives as long as the
  // request.
  const uint8_t* Take(size_t n);
  size_t Remaining() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A reply: items with nothing between them, no header.
class ReplyWriter {
 public:
  void Long(int32_t value);
  void Long64(uint64_t value);
  void Bytes(const void* data, size_t n);
  // i32 byte count, then the bytes.
  void Counted(const std::string& text);
  // i32 count of 16-bit units, then the units.
  void CountedWide(const std::u16string& text);
  const std::vector<uint8_t>& Data() const { return data_; }
  void Clear() { data_.clear(); }

 private:
  std::vector<uint8_t> data_;
};

}  // namespace zt::server
