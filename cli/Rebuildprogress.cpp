#include "Rebuildprogress.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace zt::cli {

namespace {

constexpr int kBarWidth = 20;
constexpr uint64_t kWhole = 1000000;  // millionths
// The time left waits for a steady rate: this long and this share of the job.
constexpr uint64_t kSteadyMs = 1000;
constexpr uint64_t kSteadyShare = kWhole / 20;
constexpr char kClearToEnd[] = "\x1b[K";

}  // namespace

RebuildProgress::RebuildProgress(std::ostream& out, bool live, Clock clock)
    : out_(out), live_(live), clock_(std::move(clock)), start_(clock_()) {}

std::string RebuildProgress::Elapsed(uint64_t seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu",
                static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60),
                static_cast<unsigned long long>(seconds % 60));
  return text;
}

void RebuildProgress::Begin(const std::string& database, const std::string& key) {
  End();
  // Past the parts announced, the last one starts again: the bar stays.
  if (begun_ && part_ + 1 < parts_) ++part_;
  begun_ = true;
  database_ = database;
  key_ = key;
  stage_.clear();
  range_ = position_ = 0;
  records_ = 0;
  part_base_ = part_done_ = 0;
  key_start_ = clock_();
  Advance();  // the parts before are done
}

// A stage either goes on along the scale of the one before (the tree
// stages share one) or starts it again; a scale that starts again (a
// smaller position, another range) takes the part's share so far as its
// base.
void RebuildProgress::Advance() {
  if (range_ != 0) {
    const uint64_t done = std::min<uint64_t>(position_, range_);
    part_done_ = std::max(part_done_, part_base_ + (kWhole - part_base_) * done / range_);
  }
  const uint64_t job = (uint64_t{part_} * kWhole + part_done_) / parts_;
  job_done_ = std::max(job_done_, std::min(job, kWhole));
}

void RebuildProgress::Stage(const std::string& text) {
  stage_ = text;
  if (live_) {
    Draw();
    return;
  }
  out_ << database_ << (key_.empty() ? "" : " ") << key_ << ": " << text << "\n";
}

void RebuildProgress::Range(uint32_t range) {
  if (range != range_) {
    part_base_ = part_done_;
    position_ = 0;
  }
  range_ = range;
  if (live_) Draw();
}

void RebuildProgress::Position(uint32_t position) {
  if (position < position_) part_base_ = part_done_;
  position_ = position;
  Advance();
  if (live_) Draw();
}

void RebuildProgress::Note(const std::string& text) {
  End();
  out_ << text << "\n";
}

void RebuildProgress::End() {
  if (shown_.empty()) return;
  out_ << "\n" << std::flush;
  shown_.clear();
}

std::string RebuildProgress::Line() const {
  const uint64_t percent = job_done_ * 100 / kWhole;
  const int filled = static_cast<int>(job_done_ * kBarWidth / kWhole);
  char tail[64];
  std::snprintf(tail, sizeof tail, "%3u%%  ", static_cast<unsigned>(percent));
  return database_ + (key_.empty() ? "" : " ") + key_ + "  " + stage_ + "  [" +
         std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(kBarWidth - filled), '.') + "] " + tail +
         Elapsed((clock_() - start_) / 1000) + Pace();
}

// Records per second of the current key, from the share of it done since
// it began (every scale runs over the records); the time left from the
// share of the whole job done since it began, once that share is steady.
std::string RebuildProgress::Pace() const {
  const uint64_t now = clock_();
  std::string text;
  const uint64_t keyMs = now - key_start_;
  if (records_ != 0 && part_done_ != 0 && keyMs != 0) {
    const uint64_t perSecond = records_ * part_done_ / kWhole * 1000 / keyMs;
    text += "  " + std::to_string(perSecond) + " rec/s";
  }
  const uint64_t jobMs = now - start_;
  if (jobMs >= kSteadyMs && job_done_ >= kSteadyShare) {
    const uint64_t leftMs = jobMs * (kWhole - job_done_) / job_done_;
    text += "  left " + Elapsed((leftMs + 999) / 1000);
  }
  return text;
}

// Redraws only when the text changes: positions come about once a record.
void RebuildProgress::Draw() {
  std::string line = Line();
  if (line == shown_) return;
  out_ << "\r" << line << kClearToEnd << std::flush;
  shown_ = std::move(line);
}

}  // namespace zt::cli
