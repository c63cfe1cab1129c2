#include "test_util.h"

#ifdef _WIN32
#include <gtest/gtest.h>

#include <random>
#else
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zt::test {

namespace fs = std::filesystem;

#ifdef _WIN32
TempDir::TempDir() {
  static std::mt19937_64 random{std::random_device{}()};
  std::error_code ec;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() / ("zttest-" + std::to_string(random() % 1000000000));
    if (fs::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
  throw std::runtime_error("create_directory");
}
#else
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "zttest-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write permission so that read-only test files can be removed.
  for (auto& e : fs::recursive_directory_iterator(path_, ec)) {
    fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const {
  return path_ + "/" + name;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) { return fs::exists(path); }

#ifdef _WIN32
// These helpers fork, which Windows cannot do; the tests that use them are
// left out of the Windows run by scripts/windows.sh. A call fails the test.

int RunInChild(const std::function<int()>&) {
  ADD_FAILURE() << "RunInChild needs fork";
  return -1;
}

bool RunConcurrently(int, const std::function<int(int)>&) {
  ADD_FAILURE() << "RunConcurrently needs fork";
  return false;
}

ChildHolder::ChildHolder(const std::function<int()>&) {
  ADD_FAILURE() << "ChildHolder needs fork";
}

void ChildHolder::Release() {}
#else
namespace {

// A forked child shares the parent's open file descriptions, and with them
// their locks and share modes. Close the child's copies (which leaves the
// parent's intact) so that the child stands for a separate process.
void CloseInheritedFiles(int keep1, int keep2) {
  std::vector<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) {
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != keep1 && fd != keep2 && fd != dirfd(dir)) fds.push_back(fd);
    }
    closedir(dir);
  }
  for (int fd : fds) close(fd);
}

}  // namespace

int RunInChild(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    CloseInheritedFiles(-1, -1);
    _exit(body() & 0xff);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool RunConcurrently(int n, const std::function<int(int)>& body) {
  int start[2];
  if (pipe(start) != 0) return false;
  fflush(nullptr);
  std::vector<pid_t> pids;
  for (int k = 0; k < n; ++k) {
    pid_t pid = fork();
    if (pid == 0) {
      close(start[1]);
      char c;
      (void)!read(start[0], &c, 1);  // returns when the parent closes its end
      _exit(body(k));
    }
    if (pid > 0) pids.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  bool ok = static_cast<int>(pids.size()) == n;
  for (pid_t pid : pids) {
    int status = 0;
    ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

ChildHolder::ChildHolder(const std::function<int()>& setup) {
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) throw std::runtime_error("pipe");
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    close(go[1]);
    CloseInheritedFiles(ready[1], go[0]);
    unsigned char result = static_cast<unsigned char>(setup() & 0xff);
    if (write(ready[1], &result, 1) != 1) _exit(99);
    char c;
    (void)!read(go[0], &c, 1);  // blocks until the parent releases us
    _exit(0);
  }
  close(ready[1]);
  close(go[0]);
  to_child_ = go[1];
  unsigned char result = 0xff;
  if (read(ready[0], &result, 1) == 1) status_ = result;
  close(ready[0]);
}

void ChildHolder::Release() {
  if (pid_ <= 0) return;
  close(to_child_);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

#endif

ChildHolder::~ChildHolder() { Release(); }

}  // namespace zt::test
