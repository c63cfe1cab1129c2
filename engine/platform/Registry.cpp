#include "Registry.h"

namespace zt::platform::registry {

// Placeholder until the .reg reader lands: an empty registry.
bool ReadValue(Hive, const std::string&, const std::string&, std::string*) {
  return false;
}
bool KeyExists(Hive, const std::string&) { return false; }
std::vector<std::string> Subkeys(Hive, const std::string&) { return {}; }

}  // namespace zt::platform::registry
