#include "FaultEnv.h"

#include <csignal>
#include <cstdlib>

namespace zt::platform {

namespace {

class FaultFile final : public File {
 public:
  FaultFile(FaultEnv* env, std::unique_ptr<File> target)
      : env_(env), target_(std::move(target)) {}

  Error Read(uint64_t offset, void* buffer, uint32_t n,
             uint32_t* done) override {
    if (env_->Tick()) return Fail(done);
    return target_->Read(offset, buffer, n, done);
  }
  Error Write(uint64_t offset, const void* buffer, uint32_t n,
              uint32_t* done) override {
    if (env_->Tick()) return Fail(done);
    return target_->Write(offset, buffer, n, done);
  }
  Error Size(uint64_t* size) override {
    return env_->Tick() ? env_->error() : target_->Size(size);
  }
  Error SetSize(uint64_t length) override {
    return env_->Tick() ? env_->error() : target_->SetSize(length);
  }
  Error Lock(uint64_t offset, uint64_t length) override {
    return env_->Tick() ? env_->error() : target_->Lock(offset, length);
  }
  Error Unlock(uint64_t offset, uint64_t length) override {
    return env_->Tick() ? env_->error() : target_->Unlock(offset, length);
  }
  Error Flush() override {
    if (env_->Tick()) return env_->error();
    return env_->SkippingSyncs() ? Error::kNone : target_->Flush();
  }
  // A failed close leaves the handle open, as a real failed close does.
  Error Close() override {
    return env_->Tick() ? env_->error() : target_->Close();
  }

 private:
  Error Fail(uint32_t* done) {
    *done = 0;
    return env_->error();
  }

  FaultEnv* env_;
  std::unique_ptr<File> target_;
};

}  // namespace

void FaultEnv::FailAt(uint64_t n, Mode mode, Error error) {
  mode_ = mode;
  error_ = error;
  hit_ = false;
  count_ = 0;
  fail_at_ = n;
}

bool FaultEnv::Tick() {
  uint64_t n = ++count_;
  uint64_t at = fail_at_.load();
  bool fail = at != 0 && (n == at || (mode_ == Mode::kFromThenOn && n > at));
  // Nothing after the kill point may reach the disk, so no unwinding.
  if (fail && mode_ == Mode::kKill) {
#ifdef SIGKILL
    std::raise(SIGKILL);
#else
    std::_Exit(137);  // Windows: ends the process as abruptly, as a kill would
#endif
  }
  if (fail) hit_ = true;
  return fail;
}

Error FaultEnv::OpenFile(const std::string& name, uint32_t access,
                         uint32_t share, Disposition disposition,
                         std::unique_ptr<File>* file) {
  file->reset();
  if (Tick()) return error();
  std::unique_ptr<File> real;
  Error e = target()->OpenFile(name, access, share, disposition, &real);
  if (e == Error::kNone) *file = std::make_unique<FaultFile>(this, std::move(real));
  return e;
}

Error FaultEnv::DeleteFile(const std::string& name) {
  return Tick() ? error() : target()->DeleteFile(name);
}

Error FaultEnv::RenameFile(const std::string& from, const std::string& to) {
  return Tick() ? error() : target()->RenameFile(from, to);
}

// Only a kill stops at a folder sync; the fault modes leave syncs alone, so
// their counts are those of the files' own operations.
Error FaultEnv::SyncFolder(const std::string& name) {
  if (mode_ == Mode::kKill) Tick();
  return skip_syncs_ ? Error::kNone : target()->SyncFolder(name);
}

}  // namespace zt::platform
