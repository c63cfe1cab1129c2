#include "Rebuildprogress.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace zt::cli {

namespace {

constexpr int kBarWidth = 20;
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
  database_ = database;
  key_ = key;
  stage_.clear();
  range_ = position_ = 0;
  records_ = 0;
  key_start_ = clock_();
}

void RebuildProgress::Stage(const std::string& text) {
  stage_ = text;
  position_ = 0;
  if (live_) {
    Draw();
    return;
  }
  out_ << database_ << (key_.empty() ? "" : " ") << key_ << ": " << text << "\n";
}

void RebuildProgress::Range(uint32_t range) {
  range_ = range;
  if (live_) Draw();
}

void RebuildProgress::Position(uint32_t position) {
  position_ = position;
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
  const uint64_t percent =
      range_ == 0 ? 0 : std::min<uint64_t>(100, uint64_t{position_} * 100 / range_);
  const int filled = static_cast<int>(percent * kBarWidth / 100);
  char tail[64];
  std::snprintf(tail, sizeof tail, "%3u%%  ", static_cast<unsigned>(percent));
  return database_ + (key_.empty() ? "" : " ") + key_ + "  " + stage_ + "  [" +
         std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(kBarWidth - filled), '.') + "] " + tail +
         Elapsed((clock_() - start_) / 1000) + Pace();
}

// Records per second and the time left of the current key, judged from the
// share of the scale done since the key began; every scale runs over the
// records, so the share stands for the records done.
std::string RebuildProgress::Pace() const {
  const uint64_t ms = clock_() - key_start_;
  if (records_ == 0 || range_ == 0 || position_ == 0 || ms == 0) return "";
  const uint64_t done = std::min<uint64_t>(position_, range_);
  const uint64_t perSecond = records_ * done * 1000 / range_ / ms;
  const uint64_t leftMs = ms * (range_ - done) / done;
  char text[64];
  std::snprintf(text, sizeof text, "  %llu rec/s  left ", static_cast<unsigned long long>(perSecond));
  return text + Elapsed((leftMs + 999) / 1000);
}

// Redraws only when the text changes: positions come about once a record.
void RebuildProgress::Draw() {
  std::string line = Line();
  if (line == shown_) return;
  out_ << "\r" << line << kClearToEnd << std::flush;
  shown_ = std::move(line);
}

}  // namespace zt::cli
