#include "RootEnv.h"

namespace zt::server {

using platform::Error;

Error RootEnv::OpenFile(const std::string& name, uint32_t access, uint32_t share,
                        platform::Disposition disposition,
                        std::unique_ptr<platform::File>* file) {
  file->reset();
  if (!Beneath(name)) return Error::kAccessDenied;
  return EnvWrapper::OpenFile(name, access, share, disposition, file);
}

Error RootEnv::DeleteFile(const std::string& name) {
  return Beneath(name) ? EnvWrapper::DeleteFile(name) : Error::kAccessDenied;
}

Error RootEnv::RenameFile(const std::string& from, const std::string& to) {
  return Beneath(from) && Beneath(to) ? EnvWrapper::RenameFile(from, to) : Error::kAccessDenied;
}

Error RootEnv::GetFileInfo(const std::string& name, platform::FileInfo* info) {
  return Beneath(name) ? EnvWrapper::GetFileInfo(name, info) : Error::kAccessDenied;
}

Error RootEnv::SyncFolder(const std::string& name) {
  return Beneath(name) ? EnvWrapper::SyncFolder(name) : Error::kAccessDenied;
}

Error RootEnv::FindFiles(const std::string& pattern,
                         std::unique_ptr<platform::DirSearch>* search) {
  search->reset();
  const size_t cut = pattern.find_last_of("/\\");
  const std::string folder = cut == std::string::npos ? std::string() : pattern.substr(0, cut);
  return Beneath(folder) ? EnvWrapper::FindFiles(pattern, search) : Error::kAccessDenied;
}

}  // namespace zt::server
