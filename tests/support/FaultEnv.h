// A test double that forwards every call to another Env and fails the N-th
// file operation, once or from then on, with a chosen error, or kills its
// own process (SIGKILL) there, as a power cut or a killed writer would.
//
// File operations are counted from 1 in the order they are made: OpenFile,
// DeleteFile, RenameFile, every call on a File it opened (Read, Write, Size,
// SetSize, Lock, Unlock, Flush, Close), and with kKill SyncFolder. A test loops
// N = 1, 2, ... until the operation under test completes without meeting
// the fault, and after each failure checks what the files hold. With kKill
// the operation at N is not made: the process ends just before it.
//
// Thread safety: counting is atomic; arm it before the operation starts.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Platform.h"

namespace zt::platform {

class FaultEnv : public EnvWrapper {
 public:
  enum class Mode { kOnce, kFromThenOn, kKill };

  explicit FaultEnv(Env* target) : EnvWrapper(target) {}

  // Fails operation number n (counted from now, from 1) and, with
  // kFromThenOn, every later one. n = 0 disarms.
  void FailAt(uint64_t n, Mode mode, Error error = Error::kIo);
  void Disarm() { FailAt(0, Mode::kOnce); }
  // Operations counted since the last FailAt or Disarm.
  uint64_t Operations() const { return count_.load(); }
  // Whether an operation has been failed since the last FailAt.
  bool Hit() const { return hit_.load(); }

  // Counts Flush and SyncFolder but does not make them: a killed process
  // loses nothing the system has, so kill tests need no trip to the disk.
  void SkipSyncs(bool skip) { skip_syncs_ = skip; }
  bool SkippingSyncs() const { return skip_syncs_; }

  // True when the operation being counted now must fail.
  bool Tick();
  Error error() const { return error_; }

  Error OpenFile(const std::string& name, uint32_t access, uint32_t share,
                 Disposition disposition,
                 std::unique_ptr<File>* file) override;
  Error DeleteFile(const std::string& name) override;
  Error RenameFile(const std::string& from, const std::string& to) override;
  Error SyncFolder(const std::string& name) override;

 private:
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> fail_at_{0};
  std::atomic<bool> hit_{false};
  Mode mode_ = Mode::kOnce;
  Error error_ = Error::kIo;
  bool skip_syncs_ = false;
};

}  // namespace zt::platform
