// The progress display of ztdb rebuild. On a terminal it keeps one line up
// to date in place: database, key, stage text, a bar, the percentage and
// the elapsed time as hh:mm:ss. Elsewhere it prints one line per stage.
//
// The stream and the clock are given, so that tests can check the lines.
// Thread safety: one thread (the one that runs the rebuild).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

namespace zt::cli {

class RebuildProgress {
 public:
  // Milliseconds on any steady scale; the elapsed time counts from the
  // construction.
  using Clock = std::function<uint64_t()>;

  // live: redraw one line in place (a terminal) instead of a line per stage.
  RebuildProgress(std::ostream& out, bool live, Clock clock);

  // A rebuild of key (empty for the delete list) of database begins.
  void Begin(const std::string& database, const std::string& key);
  // The number of records the work covers, for the rate and the time left
  // shown on a terminal; 0 when unknown.
  void Records(uint64_t records) { records_ = records; }
  // The callbacks of the rebuild.
  void Stage(const std::string& text);
  void Range(uint32_t range);
  void Position(uint32_t position);
  // A message of its own line, below the progress line.
  void Note(const std::string& text);
  // Ends the progress line, so that other output starts on a fresh line.
  void End();

  // "hh:mm:ss" of a number of seconds.
  static std::string Elapsed(uint64_t seconds);

 private:
  std::string Line() const;
  std::string Pace() const;
  void Draw();

  std::ostream& out_;
  bool live_;
  Clock clock_;
  uint64_t start_;
  uint64_t key_start_ = 0;  // when Begin ran
  uint64_t records_ = 0;
  std::string database_, key_, stage_;
  uint32_t range_ = 0, position_ = 0;
  std::string shown_;  // the line on the terminal; empty when none
};

}  // namespace zt::cli
