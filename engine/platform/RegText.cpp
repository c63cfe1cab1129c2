#include "platform/RegText.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace zt::platform::registry {

namespace {

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// True when path begins with the names of prefix.
bool StartsWithPath(const std::vector<std::string>& path,
                    const std::vector<std::string>& prefix) {
  if (path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (!SameName(path[i], prefix[i])) return false;
  }
  return true;
}

bool SamePath(const std::vector<std::string>& a,
              const std::vector<std::string>& b) {
  return a.size() == b.size() && StartsWithPath(a, b);
}

// "A\\B\" gives {A, B}: empty names (doubled or trailing '\') are dropped.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    if (end > start) names.emplace_back(key.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// The names of a key asked for; nothing when a name is empty (a doubled,
// leading or trailing '\'), as no key has an empty name. "" is the root.
std::optional<std::vector<std::string>> QueryPath(std::string_view key) {
  std::vector<std::string> names = SplitKey(key);
  size_t separators = size_t(std::count(key.begin(), key.end(), '\\'));
  if (!key.empty() && names.size() != separators + 1) return std::nullopt;
  return names;
}

bool IsRootOf(std::string_view root, Hive hive) {
  if (hive == Hive::kLocalMachine) {
    return SameName(root, "HKEY_LOCAL_MACHINE") || SameName(root, "HKLM");
  }
  return SameName(root, "HKEY_CURRENT_USER") || SameName(root, "HKCU");
}

void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(char(cp));
  } else if (cp < 0x800) {
    out->push_back(char(0xC0 | (cp >> 6)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(char(0xE0 | (cp >> 12)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(char(0xF0 | (cp >> 18)));
    out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  }
}

// UTF-16LE without its mark to UTF-8; a lone surrogate becomes U+FFFD and an
// odd last byte is dropped.
std::string Utf16LeToUtf8(std::string_view bytes) {
  constexpr uint32_t kReplacement = 0xFFFD;
  std::string out;
  out.reserve(bytes.size() / 2);
  auto unit = [&](size_t i) {
    return uint32_t(uint8_t(bytes[i])) | uint32_t(uint8_t(bytes[i + 1])) << 8;
  };
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes.size()) {
      uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (cp >= 0xD800 && cp < 0xE000) cp = kReplacement;
    AppendUtf8(cp, &out);
  }
  return out;
}

std::string DecodeText(std::string_view text) {
  constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
  constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
  if (text.starts_with(kUtf8Mark)) return std::string(text.substr(3));
  if (text.starts_with(kUtf16LeMark)) return Utf16LeToUtf8(text.substr(2));
  return std::string(text);
}

std::string_view TrimLeft(std::string_view s) {
  size_t i = s.find_first_not_of(" \t");
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view TrimRight(std::string_view s) {
  size_t i = s.find_last_not_of(" \t\r");
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

// Reads a quoted text at the start of *s (which begins with '"') and leaves
// *s after the closing quote. \\ and \" are escapes; any other '\' stands
// for itself. Nothing when the closing quote is missing.
std::optional<std::string> TakeQuoted(std::string_view* s) {
  std::string out;
  size_t i = 1;
  while (i < s->size()) {
    char c = (*s)[i];
    if (c == '"') {
      s->remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s->size() &&
        ((*s)[i + 1] == '\\' || (*s)[i + 1] == '"')) {
      ++i;
      c = (*s)[i];
    }
    out.push_back(c);
    ++i;
  }
  return std::nullopt;
}

bool OnlyCommentLeft(std::string_view s) {
  s = TrimLeft(s);
  return s.empty() || s.front() == ';';
}

// A line that holds a string value.
struct StringValue {
  std::string name;
  std::string data;
};

// Nothing when the line holds no string value. *continued tells whether the
// line is a value of another type that goes on in the next line.
std::optional<StringValue> ParseValueLine(std::string_view line,
                                          bool* continued) {
  *continued = false;
  StringValue v;
  if (line.front() == '@') {
    line.remove_prefix(1);
  } else {
    auto name = TakeQuoted(&line);
    if (!name) return std::nullopt;
    v.name = std::move(*name);
  }
  line = TrimLeft(line);
  if (line.empty() || line.front() != '=') return std::nullopt;
  line = TrimLeft(line.substr(1));
  if (line.empty() || line.front() != '"') {
    *continued = !line.empty() && line.back() == '\\';
    return std::nullopt;
  }
  auto data = TakeQuoted(&line);
  if (!data || !OnlyCommentLeft(line)) return std::nullopt;
  v.data = std::move(*data);
  return v;
}

// The key path below the root of a section line "[...]", or nothing when the
// section is damaged, deletes a key, or belongs to another hive.
std::optional<std::vector<std::string>> ParseSectionLine(std::string_view line,
                                                         Hive hive) {
  if (line.size() < 2 || line.back() != ']') return std::nullopt;
  std::string_view inner = line.substr(1, line.size() - 2);
  if (inner.empty() || inner.front() == '-') return std::nullopt;
  size_t cut = inner.find('\\');
  std::string_view root = inner.substr(0, cut);
  if (!IsRootOf(root, hive)) return std::nullopt;
  if (cut == std::string_view::npos) return std::vector<std::string>();
  return SplitKey(inner.substr(cut + 1));
}

}  // namespace

RegHive RegHive::Parse(std::string_view text, Hive hive) {
  RegHive result;
  const std::string decoded = DecodeText(text);
  std::string_view rest = decoded;
  Key* current = nullptr;  // where value lines go; null outside a good section
  bool continued = false;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = TrimRight(TrimLeft(line));
    if (continued) {  // hex data going on from the line before
      continued = !line.empty() && line.back() == '\\';
      continue;
    }
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      auto path = ParseSectionLine(line, hive);
      current = path ? result.FindOrAdd(*path) : nullptr;
    } else if ((line.front() == '"' || line.front() == '@') && current) {
      auto value = ParseValueLine(line, &continued);
      if (value) current->Set(std::move(value->name), std::move(value->data));
    }
  }
  return result;
}

void RegHive::Key::Set(std::string name, std::string data) {
  for (Value& v : values) {
    if (SameName(v.name, name)) {
      v.data = std::move(data);
      return;
    }
  }
  values.push_back({std::move(name), std::move(data)});
}

const RegHive::Key* RegHive::Find(const std::vector<std::string>& path) const {
  for (const Key& k : keys_) {
    if (SamePath(k.path, path)) return &k;
  }
  return nullptr;
}

RegHive::Key* RegHive::FindOrAdd(const std::vector<std::string>& path) {
  for (Key& k : keys_) {
    if (SamePath(k.path, path)) return &k;
  }
  keys_.push_back({path, {}});
  return &keys_.back();
}

bool RegHive::ReadValue(const std::string& key, const std::string& value,
                        std::string* data) const {
  const auto path = QueryPath(key);
  const Key* k = path ? Find(*path) : nullptr;
  if (k == nullptr) return false;
  for (const Value& v : k->values) {
    if (SameName(v.name, value)) {
      if (data != nullptr) *data = v.data;
      return true;
    }
  }
  return false;
}

bool RegHive::KeyExists(const std::string& key) const {
  const auto path = QueryPath(key);
  if (!path) return false;
  for (const Key& k : keys_) {
    if (StartsWithPath(k.path, *path)) return true;
  }
  return path->empty();
}

std::vector<std::string> RegHive::Subkeys(const std::string& key) const {
  std::vector<std::string> names;
  const auto path = QueryPath(key);
  if (!path) return names;
  for (const Key& k : keys_) {
    if (k.path.size() <= path->size() || !StartsWithPath(k.path, *path)) continue;
    const std::string& name = k.path[path->size()];
    bool seen = std::any_of(names.begin(), names.end(),
                            [&](const std::string& n) { return SameName(n, name); });
    if (!seen) names.push_back(name);
  }
  return names;
}

}  // namespace zt::platform::registry
