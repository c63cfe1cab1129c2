// Helpers shared by the test suites: temporary folders, whole-file reads and
// writes, and a second process for lock and sharing tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

// ---- A second process ---------------------------------------------------------
// Locks and share modes belong to a process, so the tests of what another
// program sees need a real second one. The child is this test executable
// started again: main hands it to RunChildIfAsked, which runs a body
// registered by name instead of the tests. Nothing of the parent's memory
// crosses over (Windows has no fork), so a body gets its inputs as strings:
// paths, and numbers through std::stoi. A body's result is its exit code
// (0..255).
using ChildBody = int (*)(const std::vector<std::string>& args);

// Registers a body at static initialization; a name may be taken once.
// Use ZT_CHILD_BODY rather than this.
class ChildRegistration {
 public:
  ChildRegistration(const char* name, ChildBody body);
};

// Defines a body and registers it under its own name:
//   ZT_CHILD_BODY(HoldLock) { ... args[0] ...; return 0; }
#define ZT_CHILD_BODY(name)                                                 \
  int name(const std::vector<std::string>& args);                          \
  const ::zt::test::ChildRegistration name##Registered(#name, name);       \
  int name(const std::vector<std::string>& args)

// When this process was started as a child, runs its body and gives the
// exit code; else nullopt and main goes on to the tests.
std::optional<int> RunChildIfAsked(int argc, char** argv);

// Runs body(args) in a child and returns its exit code (0..255), or -1 when
// the child did not exit normally.
int RunInChild(const std::string& body, const std::vector<std::string>& args);

// Starts one child per entry of argsOfEach, all running body and held back
// until every one has started; true when every one exits with 0.
bool RunConcurrently(const std::string& body,
                     const std::vector<std::vector<std::string>>& argsOfEach);

struct ChildProcess;  // the system's handles of a started child

// A child that runs body(args) as its setup, tells the parent it is ready,
// and then holds whatever the setup took (open files, locks) until Release()
// or destruction. Use it to hold a lock or an open file in another process.
class ChildHolder {
 public:
  // The body returns 0 when its setup succeeded; its result is status().
  ChildHolder(const std::string& body, const std::vector<std::string>& args);
  ~ChildHolder();
  ChildHolder(const ChildHolder&) = delete;
  ChildHolder& operator=(const ChildHolder&) = delete;

  // -1 when the child ended or could not start before it was ready.
  int status() const { return status_; }
  // Lets the child release what it holds and exit; waits for it.
  void Release();

 private:
  std::unique_ptr<ChildProcess> child_;
  int status_ = -1;
};

}  // namespace zt::test
