// Test helpers for the registry files: an environment variable set for one
// scope, and a registry folder (ZTDB_REGISTRY_DIR) holding machine.reg and
// user.reg written by the test.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "test_util.h"

namespace zt::test {

// Sets (or, with nullopt, unsets) a variable and restores it on destruction.
class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, const std::optional<std::string>& value)
      : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Apply(value);
  }
  ~ScopedEnvVar() { Apply(old_); }
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  void Apply(const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable on Windows; none of ours is empty.
    _putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }
  std::string name_;
  std::optional<std::string> old_;
};

// A temporary registry folder that the platform layer reads while it lives.
class RegistryFolder {
 public:
  RegistryFolder() : var_("ZTDB_REGISTRY_DIR", dir_.path()) {}

  void WriteMachine(const std::string& text) { Write("machine.reg", text); }
  void WriteUser(const std::string& text) { Write("user.reg", text); }
  const std::string& path() const { return dir_.path(); }

 private:
  void Write(const std::string& name, const std::string& text) {
    WriteAll(dir_.File(name), std::vector<uint8_t>(text.begin(), text.end()));
  }
  TempDir dir_;
  ScopedEnvVar var_;
};

}  // namespace zt::test
