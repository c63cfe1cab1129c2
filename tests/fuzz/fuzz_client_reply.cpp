// Fuzzes the client's decoding of what a server sends: the record-state
// reply of the record commands, read through a socket that hands over the
// input and then reports the connection closed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/Database.h"
#include "core/Dbtypes.h"
#include "database/Dbremote.h"
#include "platform/Platform.h"

namespace {

class ReplaySocket : public zt::platform::Socket {
 public:
  ReplaySocket(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  zt::platform::Error Connect(uint32_t, uint16_t) override { return zt::platform::Error::kNone; }
  zt::platform::Error Send(const void*, uint32_t n, uint32_t* sent) override {
    *sent = n;
    return zt::platform::Error::kNone;
  }
  zt::platform::Error WaitReadable(int32_t) override { return zt::platform::Error::kNone; }
  zt::platform::Error Receive(void* buffer, uint32_t n, uint32_t* got) override {
    // Short pieces, as a network delivers them.
    const size_t take = std::min<size_t>({n, size_ - at_, 7});
    if (take == 0) {
      *got = 0;
      return zt::platform::Error::kConnectionClosed;
    }
    std::memcpy(buffer, data_ + at_, take);
    at_ += take;
    *got = static_cast<uint32_t>(take);
    return zt::platform::Error::kNone;
  }
  void Close() override {}

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A database of every kind of value that a record-state block can carry,
// holding client id 1 (the first the process hands out).
struct Target {
  int32_t id = 0;
  int32_t number = 0;
  char text[12] = {};
  char16_t wide[6] = {};
  uint8_t date[18] = {};
  uint8_t status[6] = {};
  zt::TztDatabase db;
  Target() {
    db.AddField(1, &number, zt::TYPE_LONG, 1, "N", "");
    db.AddField(0, text, zt::TYPE_STRING, 12, "T", "");
    db.AddField(0, wide, zt::TYPE_WSTRING, 6, "W", "");
    db.AddField(0, date, zt::TYPE_DATE, 1, "D", "");
    db.AddField(0, status, zt::TYPE_REC_INFO_EX, 1, "", "");
    id = zt::remote::RegisterObject(&db);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target* target = new Target;  // lives for the whole run
  zt::Tztdbsrv connection;
  connection.Socket = std::make_unique<ReplaySocket>(data, size);
  connection.Connected = true;
  connection.ReceiveWaitMs = 0;
  connection.MaxIdleWaits = 1;
  (void)zt::remote::ReceiveRecordState(&connection);
  (void)target;
  return 0;
}
