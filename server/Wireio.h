// The server's side of the framing, as plain code over bytes so it is tested
// without sockets: assembling and checking the messages of one connection,
// reading a request's payload and building its reply.
//
// Thread safety: each object belongs to one connection's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zt::server {

// Assembles the messages of one connection from bytes as they arrive, in
// pieces of any size, and checks each header: the length must lie between
// the header size and wire::kMaxMessage, and the token must be the next one
// of the connection (wire::NextToken from the seed the server sent). A
// message that fails either check ends the connection: Feed returns kBad and
// every later call returns kBad too.
class FrameReader {
 public:
  enum class Result { kNeedMore, kMessage, kBad };

  FrameReader(uint32_t seed, uint32_t clientKey);

  // Takes bytes from data (at most n) into the message being assembled and
  // sets *used to how many it took. kMessage when a whole message is ready:
  // command() and payload() describe it until the next Feed. Bytes after the
  // message are left for the next call.
  Result Feed(const uint8_t* data, size_t n, size_t* used);

  // The header and payload sizes still missing from the current message (at
  // least 1); a socket layer may read this much without blocking on bytes
  // the client has not sent.
  size_t Wanted() const;

  int32_t command() const { return command_; }
  const uint8_t* payload() const { return message_.data() + kHeader; }
  size_t payloadSize() const { return message_.size() - kHeader; }

 private:
  static constexpr size_t kHeader = 12;
  bool CheckHeader();

  uint32_t seed_;
  int32_t counter_;
  uint32_t key_;
  std::vector<uint8_t> message_;  // the bytes of the current message so far
  size_t length_ = 0;             // its length, once the header is in
  int32_t command_ = 0;
  bool bad_ = false;
  bool done_ = false;             // the last Feed completed a message
};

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
