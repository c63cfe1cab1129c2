/*
 * Passes file operations to an Env confined to the root, logs the names it denies, and limits how
 * many files a connection has open. A ConnectionScope puts a State in a thread-local pointer,
 * where OpenFile finds it and reserves a place. The CountedFile it returns shares that State and
 * gives the place back when it is closed or destroyed.
 */
#include "RootEnv.h"

#include "Log.h"

namespace zt::server {

using platform::Error;

namespace {

// Null outside a scope: opens are then not counted and refusals name no peer. Shared ownership
// lets a file outlive the scope it was opened in.
thread_local std::shared_ptr<RootEnv::ConnectionScope::State> t_state;

// A file that gives its place in its connection's count back when it
// closes, on whichever thread that happens.
class CountedFile final : public platform::File {
 public:
  CountedFile(std::unique_ptr<platform::File> file,
              std::shared_ptr<RootEnv::ConnectionScope::State> state)
      : file_(std::move(file)), state_(std::move(state)) {}
  // Does nothing more when Close has already succeeded.
  ~CountedFile() override { Release(); }

  Error Read(uint64_t offset, void* buffer, uint32_t n, uint32_t* done) override {
    return file_->Read(offset, buffer, n, done);
  }
  Error ReadUnguarded(uint64_t offset, void* buffer, uint32_t n, uint32_t* done) override {
    return file_->ReadUnguarded(offset, buffer, n, done);
  }
  Error Write(uint64_t offset, const void* buffer, uint32_t n, uint32_t* done) override {
    return file_->Write(offset, buffer, n, done);
  }
  Error Size(uint64_t* size) override { return file_->Size(size); }
  Error SetSize(uint64_t length) override { return file_->SetSize(length); }
  Error Lock(uint64_t offset, uint64_t length) override { return file_->Lock(offset, length); }
  Error Unlock(uint64_t offset, uint64_t length) override {
    return file_->Unlock(offset, length);
  }
  Error Flush() override { return file_->Flush(); }
  Error Close() override {
    const Error e = file_->Close();
    // After a failed close the file may still hold its descriptor, so the place stays taken until
    // a later close succeeds or the object is destroyed.
    if (e == Error::kNone) Release();
    return e;
  }

 private:
  void Release() {
    if (state_) state_->open.fetch_sub(1);
    // Dropping the pointer makes a second call do nothing, so each file is subtracted once.
    state_.reset();
  }

  std::unique_ptr<platform::File> file_;
  std::shared_ptr<RootEnv::ConnectionScope::State> state_;
};

std::string Peer() { return t_state ? " from " + t_state->peer : std::string(); }

}  // namespace

RootEnv::ConnectionScope::ConnectionScope(std::string peer, size_t files)
    : outer_(std::move(t_state)) {
  // An inner scope counts from zero; files opened under the outer one stay on the outer count.
  t_state = std::make_shared<State>();
  t_state->peer = std::move(peer);
  t_state->files = files;
}

// Has to run on the thread that made the scope, and inner scopes before outer ones, or the wrong
// State is put back.
RootEnv::ConnectionScope::~ConnectionScope() { t_state = std::move(outer_); }

std::unique_ptr<RootEnv> RootEnv::Open(platform::Env* base, const std::string& root) {
  std::unique_ptr<platform::Env> beneath = platform::NewBeneathEnv(base, root);
  if (beneath == nullptr) return nullptr;
  return std::unique_ptr<RootEnv>(new RootEnv(std::move(beneath)));
}

RootEnv::RootEnv(std::unique_ptr<platform::Env> beneath)
    : EnvWrapper(beneath.get()), beneath_(std::move(beneath)) {}

RootEnv::~RootEnv() = default;

// Other errors, such as a file that does not exist, pass through without a log line.
Error RootEnv::Refused(Error e, const std::string& name) {
  if (e == Error::kAccessDenied) {
    Log(LogLevel::kNormal, "refused path " + name + Peer());
  }
  return e;
}

Error RootEnv::OpenFile(const std::string& name, uint32_t access, uint32_t share,
                        platform::Disposition disposition,
                        std::unique_ptr<platform::File>* file) {
  // A failed open leaves the caller with null, and a counted file held here before gives up its
  // place first.
  file->reset();
  std::shared_ptr<ConnectionScope::State> state = t_state;
  // The place is taken before the check, so two threads cannot both get the last one. fetch_add
  // returns the old count: with files at 2, the third open sees 2 and is refused.
  if (state != nullptr && state->open.fetch_add(1) >= state->files) {
    state->open.fetch_sub(1);
    Log(LogLevel::kNormal, "refused to open " + name + Peer() + ": " +
                               std::to_string(state->files) + " files open (budget)");
    return Error::kTooManyFiles;
  }
  std::unique_ptr<platform::File> opened;
  const Error e = EnvWrapper::OpenFile(name, access, share, disposition, &opened);
  if (e != Error::kNone) {
    // No file came of it, so the reserved place goes back.
    if (state != nullptr) state->open.fetch_sub(1);
    return Refused(e, name);
  }
  if (state == nullptr) {
    *file = std::move(opened);
  } else {
    *file = std::make_unique<CountedFile>(std::move(opened), std::move(state));
  }
  return Error::kNone;
}

Error RootEnv::DeleteFile(const std::string& name) {
  return Refused(EnvWrapper::DeleteFile(name), name);
}

Error RootEnv::RenameFile(const std::string& from, const std::string& to) {
  // Either name may be the one refused, so the log gets both.
  return Refused(EnvWrapper::RenameFile(from, to), from + " to " + to);
}

Error RootEnv::GetFileInfo(const std::string& name, platform::FileInfo* info) {
  return Refused(EnvWrapper::GetFileInfo(name, info), name);
}

Error RootEnv::SyncFolder(const std::string& name) {
  return Refused(EnvWrapper::SyncFolder(name), name);
}

Error RootEnv::FindFiles(const std::string& pattern,
                         std::unique_ptr<platform::DirSearch>* search) {
  return Refused(EnvWrapper::FindFiles(pattern, search), pattern);
}

}  // namespace zt::server
