// Tovrin's rebuild job, without a window system: for the chosen databases of
// the form it rebuilds the chosen keys, then each database's delete list, on
// a worker thread of its own.
//
// TTovrinThread reaches its form only through the form's RunOnWindow (each
// Sync* step and every read of the lists and check boxes run on the window's
// thread while the worker waits) and through PostPosition and PostJobDone,
// which return at once. Engine work (catalogue queries, RebuildKey,
// RebuildDeleteList) runs on the worker between those calls. The one value
// the window's thread touches behind the worker's back is the database's
// atomic RebuildActive flag (AbortRebuild).
//
// Ownership: the form creates the job running and frees it once it has ended
// (TTovrinForm::OnJobDone) or has been cancelled (TTovrinForm::pCancelClick).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "Form.h"
#include "rebuild/Rebuild.h"

namespace zt {

// Tovrin's settings, in the registry like its other configuration: under
// HKEY_CURRENT_USER TOVRIN_SETTINGS_KEY, the value TOVRIN_MEMORY_VALUE (a
// size such as 256M or 1G, 1M at least) bounds the memory of each key's
// rebuild. A job reads them when it starts; a missing or unreadable value
// leaves the engine's default (256M).
constexpr char TOVRIN_SETTINGS_KEY[] = "Software\\Morlake\\Tovrin";
constexpr char TOVRIN_MEMORY_VALUE[] = "Memory";
constexpr uint64_t TOVRIN_LEAST_MEMORY = uint64_t{1} << 20;
RebuildOptions ReadTovrinSettings();

// Decides which progress positions are worth sending to the window: one
// that moves the shown percentage, or one that comes at least kInterval
// after the last position shown. The engine reports about once per record,
// and a repaint per report would cost more than the rebuild.
class TProgressGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{50};

  // A new scale: the next position always passes.
  void Reset(uint32_t max);
  // True when the position at time now should be shown; it then counts as
  // the position shown.
  bool Pass(uint32_t position, Clock::time_point now);

 private:
  uint32_t max_ = 0;
  int shown_percent_ = -1;  // -1: nothing shown on this scale yet
  uint32_t shown_position_ = 0;
  Clock::time_point shown_at_{};
};

// The percentage of max that position stands for, 0 to 100 (0 when max is 0).
int ProgressPercent(uint32_t position, uint32_t max);

class TTovrinThread {
 public:
  // Starts the worker at once.
  TTovrinThread(TTovrinForm* form, uint64_t job);
  // Waits for a worker that still runs. REQUIRES: the worker makes no more
  // calls onto the window (it has ended, or the caller serves them).
  ~TTovrinThread();
  TTovrinThread(const TTovrinThread&) = delete;
  TTovrinThread& operator=(const TTovrinThread&) = delete;

  // Asks the job to stop at its next check.
  void Terminate() { FTerminated = true; }
  bool Terminated() const { return FTerminated.load(); }
  // True once Execute has returned.
  bool Ended() const { return FEnded.load(); }

  // The job whose worker is the calling thread, or none.
  static TTovrinThread* Current();

 private:
  void Run();
  void Execute();
  // Runs step on the window's thread and waits until it is done; a position
  // posted before it is shown first.
  void Synchronize(const std::function<void()>& step);

  // One database of the job: its keys, then its delete list. False when a
  // failure stops the job.
  bool RebuildDatabase(int32_t selectedKey);
  // Rebuilds one catalogue field when it is a key. False on a failure that
  // stops the job.
  bool RebuildField(TztDatabase* database, const std::string& path, int32_t field);
  void InstallCallbacks(TztDatabase* database);
  void RemoveCallbacks(TztDatabase* database);
  // Stops the engine's rebuild once the job has been asked to stop.
  void StopIfCancelled();

  // Engine callbacks (worker thread).
  void DoRange(uint32_t value);
  void DoPosition(uint32_t value);
  void DoStage(std::string text);

  // Steps on the window's thread.
  void SyncSelectDatabase();
  void SyncShowKey();
  void SyncRange();
  void SyncStatus();
  void SyncFinished();

  TTovrinForm* FForm;
  int32_t FDatabaseIndex = 0;
  uint32_t FProgressMax = 0;
  std::string FStatusText;
  const uint64_t FJob;              // serial number given by the form
  TztDatabase* FWorking = nullptr;  // the database the engine works on, if any
  RebuildOptions FOptions;          // read when the job starts
  TProgressGate FGate;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FEnded{false};
  std::thread FWorker;  // last: starts once the members above exist
};

}  // namespace zt
