// dbsrv's log for operators: one line per event on stderr, which systemd
// takes into the journal. Each line is written whole, so lines of different
// connections never mix.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>

namespace zt::server {

enum class LogLevel {
  kQuiet,   // errors that stop the server
  kNormal,  // connections, their ends, refusals and error answers
  kDebug,   // every request as well
};

// The level below which lines are dropped; kNormal until set.
void SetLogLevel(LogLevel level);
bool Logging(LogLevel level);
// Writes "dbsrv: " + line when level is logged.
void Log(LogLevel level, const std::string& line);

// "quiet", "normal" or "debug"; false for anything else.
bool ParseLogLevel(const std::string& text, LogLevel* level);

}  // namespace zt::server
