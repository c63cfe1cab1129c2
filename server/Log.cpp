/*
 * Drops lines above the process-wide level and writes the others to stderr, one at a time under a
 * mutex. The level is atomic, so a dropped line never waits for that mutex.
 */
#include "Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace zt::server {

namespace {
std::atomic<int> g_level{static_cast<int>(LogLevel::kNormal)};
std::mutex g_mutex;
}  // namespace

void SetLogLevel(LogLevel level) { g_level.store(static_cast<int>(level)); }

bool Logging(LogLevel level) { return static_cast<int>(level) <= g_level.load(); }

void Log(LogLevel level, const std::string& line) {
  if (!Logging(level)) return;
  std::string whole = "dbsrv: " + line;
  // Names come from clients: no control character may forge a line.
  for (char& c : whole) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and be replaced
    // too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  // Added after the loop, which would turn it into '?'.
  whole += '\n';
  std::lock_guard<std::mutex> lock(g_mutex);
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

bool ParseLogLevel(const std::string& text, LogLevel* level) {
  if (text == "quiet") {
    *level = LogLevel::kQuiet;
  } else if (text == "normal") {
    *level = LogLevel::kNormal;
  } else if (text == "debug") {
    *level = LogLevel::kDebug;
  } else {
    // *level keeps its value.
    return false;
  }
  return true;
}

}  // namespace zt::server
