// The text form of one registry hive, as the Windows registry editor exports
// it (".reg"), parsed without touching any file.
//
// Understood: the header line ("Windows Registry Editor Version 5.00" or
// "REGEDIT4"), sections such as [HKEY_LOCAL_MACHINE\Software\Morlake], string
// values ("Name"="text" and the default value @="text", with the escapes
// \\ and \"), comments after ';', blank lines, CRLF line ends, a UTF-8 byte-order
// mark and UTF-16LE text with its byte-order mark (what regedit writes).
// Values of other types (dword:, hex:, hex(n): and their continuation lines)
// and deletions ([-KEY], "Name"=-) are skipped, and so is every line that
// cannot be read: a damaged line never spoils the lines around it.
//
// Sections whose root is not the hive's own (HKEY_LOCAL_MACHINE or HKLM for
// the machine hive, HKEY_CURRENT_USER or HKCU for the user hive) are ignored.
// A key named twice gathers the values of both sections; a value named twice
// keeps the later text. Key and value names compare without regard to ASCII
// case; a key keeps the spelling of its first appearance.
//
// Thread safety: a RegHive is immutable after Parse and may be shared.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Platform.h"

namespace zt::platform::registry {

class RegHive {
 public:
  static RegHive Parse(std::string_view text, Hive hive);

  // Keys are paths below the hive root with '\' between names, such as
  // "Software\Morlake\SALES\Paths"; "" is the root itself. A key with an
  // empty name in it (a doubled, leading or trailing '\') does not exist.
  // The value name "" is the default value (@).
  bool ReadValue(const std::string& key, const std::string& value,
                 std::string* data) const;
  // True also when only deeper keys name the key; the root always exists.
  bool KeyExists(const std::string& key) const;
  // Names of the direct subkeys, in the order they first appear.
  std::vector<std::string> Subkeys(const std::string& key) const;

 private:
  struct Value {
    std::string name;
    std::string data;
  };
  struct Key {
    std::vector<std::string> path;  // names below the root
    std::vector<Value> values;
    // Adds the value, or replaces the text of one with the same name.
    void Set(std::string name, std::string data);
  };

  const Key* Find(const std::vector<std::string>& path) const;
  Key* FindOrAdd(const std::vector<std::string>& path);

  std::vector<Key> keys_;  // in order of first appearance
};

}  // namespace zt::platform::registry
