// The file system as dbsrv's clients may see it: every name the engine
// opens, creates, deletes, renames, lists or asks about on a client's behalf
// must lie below the served folder without a symbolic link that leads out of
// it (Env::CheckBeneath: openat2 with RESOLVE_BENEATH where the kernel has
// it, else a check of each component). Anything else fails with
// kAccessDenied, which the engine reports as the command's failure.
//
// The check comes just before the call it guards. Clients cannot make links;
// someone with write access to the folder itself could still swap a folder
// for a link between the check and the open, so keep the folder writable
// only by the server's user.
//
// Ownership: wraps an Env it does not own. dbsrv installs one for the whole
// process (platform::SetCurrentEnv): the server touches no file outside the
// folder once it serves.
// Thread safety: as the wrapped Env.
#pragma once

#include <memory>
#include <string>

#include "platform/Platform.h"

namespace zt::server {

class RootEnv : public platform::EnvWrapper {
 public:
  // REQUIRES: root absolute and free of links (canonical).
  RootEnv(platform::Env* target, std::string root)
      : EnvWrapper(target), root_(std::move(root)) {}

  platform::Error OpenFile(const std::string& name, uint32_t access, uint32_t share,
                           platform::Disposition disposition,
                           std::unique_ptr<platform::File>* file) override;
  platform::Error DeleteFile(const std::string& name) override;
  platform::Error RenameFile(const std::string& from, const std::string& to) override;
  platform::Error GetFileInfo(const std::string& name, platform::FileInfo* info) override;
  platform::Error SyncFolder(const std::string& name) override;
  // The pattern's folder must lie below the root.
  platform::Error FindFiles(const std::string& pattern,
                            std::unique_ptr<platform::DirSearch>* search) override;

 private:
  bool Beneath(const std::string& name) { return CheckBeneath(root_, name) == platform::Error::kNone; }

  const std::string root_;
};

}  // namespace zt::server
