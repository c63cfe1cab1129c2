// Fuzzes dbsrv's request decoding: the framing of raw bytes from a client,
// and requests of every command with hostile payloads, handled by a session
// whose root is a scratch folder.
//
// Input: byte 0 picks the command from the server's vocabulary (or, when it
// is 0xFF, the whole rest goes to the frame reader as raw stream bytes); the
// rest is the payload. Several requests may follow each other in one input,
// separated by the bytes "\n#\n", so that a session carries state (an open
// file, a directory search, an open database) from one request to the next.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "Dbcommands.h"
#include "Session.h"
#include "Wireio.h"

namespace {

const zt::server::Config& ScratchConfig() {
  static const zt::server::Config config = [] {
    const char* dir = getenv("TMPDIR");
    std::string root = std::string(dir && *dir ? dir : "/tmp") + "/fuzzsrv" + std::to_string(getpid());
    mkdir(root.c_str(), 0700);
    zt::server::Config c;
    c.root = root;
    c.clientKey = 0x1234;
    return c;
  }();
  return config;
}

// The commands dbsrv knows, and a few it does not.
constexpr int32_t kCommands[] = {3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,
                                 15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,
                                 101, 102, 103, 105, 106, 108, 109, 110, 115, 116, 120, 136,
                                 137, 140, 141, 0,   -1,  999};

void FeedFrames(const uint8_t* data, size_t size) {
  zt::server::FrameReader reader(0x9E3779B9u, 0x1234);
  size_t at = 0;
  while (at < size) {
    size_t used = 0;
    const auto result = reader.Feed(data + at, size - at, &used);
    if (result == zt::server::FrameReader::Result::kBad || used == 0) break;
    at += used;
    (void)reader.Wanted();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] == 0xFF) {
    FeedFrames(data + 1, size - 1);
    return 0;
  }
  zt::server::DatabaseTable databases;
  zt::server::Session session(ScratchConfig(), databases);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find("\n#\n", start);
    if (end == std::string_view::npos) end = input.size();
    const auto* piece = reinterpret_cast<const uint8_t*>(input.data() + start);
    const size_t length = end - start;
    if (length > 0) {
      const int32_t command = kCommands[piece[0] % (sizeof(kCommands) / sizeof(kCommands[0]))];
      zt::server::PayloadReader in(piece + 1, length - 1);
      zt::server::ReplyWriter out;
      bool close = false;
      session.Handle(command, in, out, &close);
      if (close) break;
    }
    start = end + 3;
  }
  return 0;
}
