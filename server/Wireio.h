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

  // The length the current message's header announced, once the header is
  // in and checked; 0 before. A socket layer that feeds at most Wanted()
  // bytes sees it before any payload byte is stored, and can make room
  // for the message first: its buffer is allocated at exactly this size.
  size_t Announced() const { return length_; }
  // Frees the buffer of the message just handled (kMessage), so that an
  // idle connection holds none. The next Feed starts a new message.
  void ReleaseMessage();

  // Why Feed said kBad.
  enum class Fault { kNone, kLength, kTooLarge, kToken };
  Fault fault() const { return fault_; }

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
  Fault fault_ = Fault::kNone;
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

// Where a reply goes while it is built, so that a large one leaves in
// pieces and no more than a piece of it is held at a time.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Room for a reply buffer of n bytes in the server's memory budget;
  // false when it cannot be had in time.
  virtual bool Reserve(size_t n) = 0;
  // Sends the next n bytes of the reply; false when they did not go out.
  virtual bool Send(const uint8_t* data, size_t n) = 0;
};

// A reply: items with nothing between them, no header. Without a sink the
// whole reply stays in Data(); with one, Flush hands it over piece by piece.
class ReplyWriter {
 public:
  ReplyWriter() = default;
  explicit ReplyWriter(ReplySink* sink) : sink_(sink) {}

  void Long(int32_t value);
  void Long64(uint64_t value);
  void Bytes(const void* data, size_t n);
  // i32 byte count, then the bytes.
  void Counted(const std::string& text);
  // i32 count of 16-bit units, then the units.
  void CountedWide(const std::u16string& text);
  // Makes room for a buffer of n bytes (the sink's Reserve) and allocates
  // it; false when the room cannot be had.
  bool Reserve(size_t n);
  // n more bytes at the end for the caller to fill; Cut(size) drops what
  // lies past size.
  uint8_t* Extend(size_t n);
  void Cut(size_t size);
  // Overwrites the word at offset (of Data()).
  void SetLong(size_t offset, int32_t value);
  // Hands the bytes written so far to the sink and empties the buffer;
  // without a sink they stay. False once the sink has failed.
  bool Flush();
  // The reply cannot be completed (the sink failed, or bytes it announced
  // cannot be produced): nothing more is sent and the connection must end,
  // so that the client sees a short reply instead of wrong bytes.
  void Break();
  bool Broken() const { return broken_; }

  // The unsent part; Size() counts what was flushed too.
  const std::vector<uint8_t>& Data() const { return data_; }
  size_t Size() const { return sent_ + data_.size(); }
  void Clear() { data_.clear(); }

 private:
  ReplySink* sink_ = nullptr;
  std::vector<uint8_t> data_;
  size_t sent_ = 0;
  bool broken_ = false;
};

}  // namespace zt::server
