#include "platform/Registry.h"

#include <cstdlib>
#include <fstream>

#include "platform/RegText.h"

namespace zt::platform::registry {

namespace {

// A registry file is a few lines; anything past this is not read, so a huge
// or endless file (a device, say) cannot exhaust memory.
constexpr std::streamsize kMaxFileBytes = 4 << 20;

std::string EnvValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The file that stands for hive, or "" when there is none (no home folder).
std::string HiveFile(Hive hive) {
  const char* file = hive == Hive::kLocalMachine ? "machine.reg" : "user.reg";
  std::string dir = EnvValue("ZTDB_REGISTRY_DIR");
  if (!dir.empty()) return dir + "/" + file;
  if (hive == Hive::kLocalMachine) return std::string("/etc/ztdb/") + file;
  // An unset, empty or relative XDG_CONFIG_HOME means the default.
  std::string config = EnvValue("XDG_CONFIG_HOME");
  if (config.empty() || config.front() != '/') {
    std::string home = EnvValue("HOME");
    if (home.empty()) return "";
    config = home + "/.config";
  }
  return config + "/ztdb/" + file;
}

// Read afresh on every call: the files are small, and a change shows at once.
RegHive LoadHive(Hive hive) {
  std::string name = HiveFile(hive);
  if (name.empty()) return RegHive();
  std::ifstream in(name, std::ios::binary);
  if (!in) return RegHive();
  std::string text;
  char chunk[16384];
  while (in && std::streamsize(text.size()) < kMaxFileBytes) {
    in.read(chunk, sizeof chunk);
    text.append(chunk, size_t(in.gcount()));
  }
  if (std::streamsize(text.size()) > kMaxFileBytes) text.resize(kMaxFileBytes);
  return RegHive::Parse(text, hive);
}

}  // namespace

bool ReadValue(Hive hive, const std::string& key, const std::string& value,
               std::string* data) {
  return LoadHive(hive).ReadValue(key, value, data);
}

bool KeyExists(Hive hive, const std::string& key) {
  return LoadHive(hive).KeyExists(key);
}

std::vector<std::string> Subkeys(Hive hive, const std::string& key) {
  return LoadHive(hive).Subkeys(key);
}

}  // namespace zt::platform::registry
