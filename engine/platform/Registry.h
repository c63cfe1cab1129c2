// The registry of this system: string values under keys, read from text
// files in the format the Windows registry editor exports (".reg").
//
// A machine-wide file stands for HKEY_LOCAL_MACHINE and a per-user file for
// HKEY_CURRENT_USER. The files are only read; a missing file is an empty
// registry and malformed lines are skipped. Key and value names ignore case.
#pragma once

#include <string>
#include <vector>

#include "platform/Platform.h"

namespace zt::platform::registry {

bool ReadValue(Hive hive, const std::string& key, const std::string& value,
               std::string* data);
bool KeyExists(Hive hive, const std::string& key);
std::vector<std::string> Subkeys(Hive hive, const std::string& key);

}  // namespace zt::platform::registry
