// The file system as dbsrv's clients may see it, and the files each
// connection may hold open.
//
// Every name the engine opens, creates, deletes, renames, lists or asks
// about on a client's behalf must lie below the served folder without a
// symbolic link that leads out of it (platform::NewBeneathEnv: each call
// works through a handle of the root, and any failure of that check refuses
// the name). Anything else fails with kAccessDenied, which the engine
// reports as the command's failure, and which is logged with the client's
// address.
//
// Descriptors are budgeted like memory: a connection may hold at most
// ConnectionScope's count of files open at once; one more open fails with
// kTooManyFiles. With Server's cap on connections this keeps a full server
// below its descriptor limit (Descriptors.h).
//
// Ownership: dbsrv installs one RootEnv for the whole process
// (platform::SetCurrentEnv): the server touches no file outside the folder
// once it serves. A ConnectionScope lives on its connection's thread.
// Thread safety: as the wrapped Env; the scope is per thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/Platform.h"

namespace zt::server {

class RootEnv : public platform::EnvWrapper {
 public:
  // The root's Env, or null when root cannot be opened.
  // REQUIRES: root absolute and free of links (canonical); base outlives it.
  static std::unique_ptr<RootEnv> Open(platform::Env* base, const std::string& root);
  ~RootEnv() override;

  // Marks the calling thread as serving the client at peer: its opens count
  // against files, and refusals name the peer, until the scope ends.
  class ConnectionScope {
   public:
    ConnectionScope(std::string peer, size_t files);
    ~ConnectionScope();
    ConnectionScope(const ConnectionScope&) = delete;
    ConnectionScope& operator=(const ConnectionScope&) = delete;

    struct State {
      std::string peer;
      size_t files;
      std::atomic<size_t> open{0};  // files of this connection open now
    };

   private:
    std::shared_ptr<State> outer_;  // a scope this one stands inside
  };

  platform::Error OpenFile(const std::string& name, uint32_t access, uint32_t share,
                           platform::Disposition disposition,
                           std::unique_ptr<platform::File>* file) override;
  platform::Error DeleteFile(const std::string& name) override;
  platform::Error RenameFile(const std::string& from, const std::string& to) override;
  platform::Error GetFileInfo(const std::string& name, platform::FileInfo* info) override;
  platform::Error SyncFolder(const std::string& name) override;
  platform::Error FindFiles(const std::string& pattern,
                            std::unique_ptr<platform::DirSearch>* search) override;

 private:
  explicit RootEnv(std::unique_ptr<platform::Env> beneath);
  // Logs a refusal of name; passes e on.
  static platform::Error Refused(platform::Error e, const std::string& name);

  std::unique_ptr<platform::Env> beneath_;
};

}  // namespace zt::server
