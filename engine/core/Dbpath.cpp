/*
 * Turns a database name into a path, and a path into the files on disk that belong to it. A name
 * with a colon in its last component takes its folder from the registry; other names pass through,
 * cut to length. Removal resolves the name first, then either asks a server to drop the database
 * or deletes the files that the directory listing yields after filtering by stem and extension.
 */
#include "core/Dbpath.h"

#include <cstdio>

#include "core/Db.h"
#include "core/Dbdir.h"
#include "base/Dbstatus.h"
#include "core/Dbtypes.h"
#include "platform/Platform.h"
#include "remote/Dbwire.h"

namespace zt {

namespace {

using platform::Hive;

constexpr char kSeparators[] = "\\/";
constexpr char kApplicationsKey[] = "Software\\Morlake\\";
constexpr char kPathsKey[] = "\\Paths";
constexpr size_t kNumberedExtensionLength = 4;  // ".t01", ".h12"

// Folds ASCII letters alone, whatever the locale: bytes from 0x80 up stay as they are, so accented
// letters in names match only byte for byte.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string LowerCase(std::string text) {
  for (char& c : text) c = Lower(c);
  return text;
}

bool SameText(const std::string& a, const std::string& b) {
  return LowerCase(a) == LowerCase(b);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A folder value as a registry read would give it: the text up to its first
// zero, and nothing when it is missing or too long for the engine's buffer
// of MAX_NAME_LENGTH characters and a terminator.
bool ReadFolderValue(Hive hive, const std::string& key,
                     const std::string& value, std::string* folder) {
  std::string data;
  if (!platform::CurrentEnv()->ReadRegistryValue(hive, key, value, &data)) {
    return false;
  }
  data = data.substr(0, data.find('\0'));
  // Measured after the cut, so bytes behind the first zero do not count: 259 characters pass, 260
  // fail and leave *folder unchanged.
  if (data.size() > MAX_NAME_LENGTH) return false;
  *folder = data;
  return true;
}

// An empty folder stays empty, because a separator added to it would turn a relative name into one
// at the root.
std::string WithTrailingSeparator(std::string folder) {
  if (folder.empty() || folder.back() == '\\' || folder.back() == '/') {
    return folder;
  }
  bool slashesOnly = folder.find('/') != std::string::npos &&
                     folder.find('\\') == std::string::npos;
  folder.push_back(slashesOnly ? '/' : '\\');
  return folder;
}

// The folder part of a path, with its separator: "" when there is none.
std::string FolderOf(const std::string& path) {
  size_t sep = path.find_last_of(kSeparators);
  return sep == std::string::npos ? "" : path.substr(0, sep + 1);
}

std::string LastComponent(const std::string& path) {
  size_t sep = path.find_last_of(kSeparators);
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

bool IsDataFileExtension(const std::string& ext) {
  if (ext == ".zt" || ext == ".ztr" || ext == ".ztx" || ext == ".ztl") {
    return true;
  }
  // The size test comes first and keeps the indexing in range: ".t1" already stops there.
  return ext.size() == kNumberedExtensionLength && ext[0] == '.' &&
         (ext[1] == 't' || ext[1] == 'h') && IsDigit(ext[2]) && IsDigit(ext[3]);
}

// Whether a listed name is a file of the database whose last component is
// stem: stem itself (in any case) and an extension of the database's kinds.
// The stem is compared too, so that wildcards in a name never reach the
// files of another database.
bool IsFileOf(const std::string& stem, const std::string& fileName) {
  // The last dot counts, because a stem may hold dots itself: for stem "a" the pattern "a.*" also
  // matches "a.b.zt", whose stem "a.b" then fails the comparison.
  size_t dot = fileName.rfind('.');
  if (dot == std::string::npos) return false;  // its extension is all of it
  return IsDataFileExtension(LowerCase(fileName.substr(dot))) &&
         SameText(fileName.substr(0, dot), stem);
}

}  // namespace

bool SplitApplicationName(const std::string& name, std::string* application,
                          std::string* database) {
  const std::string text = name.substr(0, MAX_NAME_LENGTH);
  size_t sep = text.find_last_of(kSeparators);
  // Starting after the last separator skips a drive colon: "C:\data\x" names no application, while
  // "C:x" gives application "C" and database "x".
  size_t colon = text.find(':', sep == std::string::npos ? 0 : sep + 1);
  if (colon == std::string::npos) return false;
  if (application) *application = text.substr(0, colon);
  if (database) *database = text.substr(text.rfind(':') + 1);
  return true;
}

std::string ResolvePath(const std::string& name) {
  std::string application, rest;
  if (!SplitApplicationName(name, &application, &rest)) return name.substr(0, MAX_NAME_LENGTH);
  // Cut a second time, since folder and database can each fit the limit and still exceed it
  // together.
  return (LookupDataFolder(application, "") + rest).substr(0, MAX_NAME_LENGTH);
}

std::string LookupDataFolder(const std::string& application,
                             const std::string& valueName) {
  const std::string value = valueName.empty() ? DATA_FOLDER_VALUE : valueName;
  const std::string key = kApplicationsKey + application + kPathsKey;
  std::string folder;
  // The result can be ignored: a failed read leaves folder empty, so a missing value and an empty
  // one both move on to the current user. There, an empty value that exists ends the search, and
  // just a failed read reaches the fallback.
  ReadFolderValue(Hive::kLocalMachine, key, value, &folder);
  if (folder.empty() &&
      !ReadFolderValue(Hive::kCurrentUser, key, value, &folder) &&
      SameText(value, DATA_FOLDER_VALUE)) {
    ReadFolderValue(Hive::kCurrentUser, key, USER_DATA_FOLDER_VALUE, &folder);
  }
  return WithTrailingSeparator(folder);
}

std::string BaseNameOf(const std::string& path) {
  size_t sep = path.find_last_of(kSeparators);
  if (sep == std::string::npos) sep = path.rfind(':');
  std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
  return name.substr(0, name.find('.'));
}

std::string KeyFileNameOf(const std::string& resolvedPath,
                          const std::vector<uint32_t>& kinds, size_t field,
                          const std::string& listName) {
  if (field >= kinds.size()) return "";
  const uint32_t kind = KeyKind(kinds[field]);
  if (kind == KIND_LIST) return listName;
  if (kind != KIND_TREE && kind != KIND_HASH) return "";
  // Counted per kind, up to and including this field: for kinds tree, hash, tree, field 2 gives
  // ".t02" and field 1 gives ".h01". A key inserted before others of its kind therefore shifts the
  // file names they map to.
  int32_t ordinal = 0;
  for (size_t i = 0; i <= field; ++i) {
    if (KeyKind(kinds[i]) == kind) ++ordinal;
  }
  char ext[16];
  std::snprintf(ext, sizeof ext, kind == KIND_TREE ? ".t%02d" : ".h%02d",
                static_cast<int>(ordinal));
  return resolvedPath + ext;
}

std::vector<std::string> ListDatabaseFiles(const std::string& resolvedPath) {
  std::vector<std::string> files;
  const std::string folder = FolderOf(resolvedPath);
  const std::string stem = LastComponent(resolvedPath);
  TztdbDir dir;
  for (int32_t found = dir.FindFirst(resolvedPath + ".*"); found == 1;
       found = dir.FindNext()) {
    if (IsFileOf(stem, dir.FileName)) files.push_back(folder + dir.FileName);
  }
  dir.FindEnd();
  return files;
}

namespace {

int32_t RemoveRemote(const std::string& address, Tztdbsrv* conn) {
  if (conn->Connected) conn->Disconnect();
  conn->ParseAddress(address);
  int32_t status = conn->Connect();
  if (status != DB_OK) return status;
  conn->BeginMessage();
  const bool ok = conn->AppendString(conn->Path);
  conn->EndMessage(wire::CMD_DB_DROP);
  // A failed append is caught here before Send runs, so an incomplete request is not sent.
  if (!ok || !conn->Send()) return DB_WRITE_ERROR;
  return conn->ReceiveLong(&status) ? status : DB_READ_ERROR;
}

}  // namespace

int32_t RemoveDatabase(const std::string& name, Tztdbsrv* connection) {
  const std::string path = ResolvePath(name);
  if (IsRemoteAddress(path)) {
    Tztdbsrv own;
    return RemoveRemote(path, connection != nullptr ? connection : &own);
  }
  Tztdb file;
  // The list is complete before the first deletion, so deleting does not disturb a directory
  // search in progress.
  for (const std::string& victim : ListDatabaseFiles(path)) {
    int32_t status = file.Delete(victim);
    if (status != DB_OK) return status;
  }
  return DB_OK;
}

}  // namespace zt
