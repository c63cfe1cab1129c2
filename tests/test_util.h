// Helpers shared by the test suites: temporary folders, whole-file reads and
// writes, and a second process for lock and sharing tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zt::test {

// A fresh folder under the system's temporary folder, removed with all its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

std::vector<uint8_t> ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes);
bool Exists(const std::string& path);

// Runs body in a forked child and returns its exit status (0..255), or -1
// when the child did not exit normally. The child exits with body's result.
int RunInChild(const std::function<int()>& body);

// Runs body(k) for k = 0 .. n-1 in n forked processes that start together;
// true when every one exits with 0.
bool RunConcurrently(int n, const std::function<int(int)>& body);

// A child process that runs setup, tells the parent it is ready, and then
// holds whatever setup took (open files, locks) until Release() or
// destruction. Use it to hold a lock or an open file in another process.
class ChildHolder {
 public:
  // setup returns 0 when it succeeded; its result is available as status().
  explicit ChildHolder(const std::function<int()>& setup);
  ~ChildHolder();
  ChildHolder(const ChildHolder&) = delete;
  ChildHolder& operator=(const ChildHolder&) = delete;

  int status() const { return status_; }
  // Lets the child release what it holds and exit; waits for it.
  void Release();

 private:
  int pid_ = -1;
  int to_child_ = -1;
  int status_ = -1;
};

}  // namespace zt::test
