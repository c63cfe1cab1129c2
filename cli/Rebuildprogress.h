// The progress display of ztdb rebuild and ztdb load. On a terminal it
// keeps one line up to date in place: database, key, stage text, a bar and
// the percentage of the whole job, the elapsed time as hh:mm:ss, the rate
// of the current key and the time left. Elsewhere it prints one line per
// stage.
//
// The job is made of parts (Parts), each begun by Begin and of equal
// weight; a part's stages share its share of the bar, a stage whose scale
// starts again taking its share from what the part has left. The bar never
// moves back. The time left is judged from the rate of the whole job, and
// shown only once that rate is steady: after a second and 5% of the job.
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

  // The parts of the job (at least 1; 1 until called): each Begin after
  // the first starts the next one.
  void Parts(uint32_t parts) { parts_ = parts < 1 ? 1 : parts; }
  // A part of the job begins: a rebuild of key (empty for the delete list
  // or the records) of database.
  void Begin(const std::string& database, const std::string& key);
  // The number of records the part covers, for the rate shown on a
  // terminal; 0 when unknown.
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
  // Moves the part's share on to position_ of the scale.
  void Advance();

  std::ostream& out_;
  bool live_;
  Clock clock_;
  uint64_t start_;
  uint64_t key_start_ = 0;  // when Begin ran
  uint64_t records_ = 0;
  std::string database_, key_, stage_;
  uint32_t range_ = 0, position_ = 0;  // the scale: stages do not reset it
  // The job's progress in millionths: parts done, the share of the current
  // part (part_done_ at the last position, part_base_ where its scale last
  // started again), and the most shown so far.
  uint32_t parts_ = 1, part_ = 0;
  bool begun_ = false;
  uint64_t part_base_ = 0, part_done_ = 0, job_done_ = 0;
  std::string shown_;  // the line on the terminal; empty when none
};

}  // namespace zt::cli
