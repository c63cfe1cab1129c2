// Database names, paths and files.
//
// A database is named by its path without extension; each of its files is
// that path plus an extension of its own (.zt, .ztr or .ztl, .ztx, .tNN,
// .hNN). A name may also be APPLICATION:DATABASE, in which case the data
// folder registered for the application is put in front of the database.
// Both '\' and '/' separate folders.
//
// The registry is read through platform::CurrentEnv(); nothing is cached.
// Thread safety: the functions keep no state; callers may use them from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zt {

class Tztdbsrv;

// A name given to the engine is used up to this many characters.
constexpr size_t MAX_NAME_LENGTH = 259;

// The registry value that names an application's data folder, and the one
// read instead under the current user when it is missing there.
constexpr char DATA_FOLDER_VALUE[] = "Server";
constexpr char USER_DATA_FOLDER_VALUE[] = "DataPath";

// The path of a database name: the name itself, or, for the form
// APPLICATION:DATABASE (a ':' in the last component), the application's data
// folder followed by the text after the last ':'. When nothing is
// registered, that text alone. The result has at most MAX_NAME_LENGTH
// characters.
std::string ResolvePath(const std::string& name);

// Whether name has the form APPLICATION:DATABASE (a ':' in its last
// component); if so, the text before that ':' goes to application and the
// text after the last ':' to database (either may be null). Whether the
// application is registered is not asked: LookupDataFolder answers that.
bool SplitApplicationName(const std::string& name, std::string* application,
                          std::string* database);

// The data folder of an application: the value valueName ("" means "Server")
// of "Software\Morlake\APPLICATION\Paths", looked for under the local
// machine first and the current user second; under the current user a
// missing "Server" falls back to "DataPath". The folder ends in a separator:
// when the value ends in neither '\' nor '/', '/' is appended to a value
// written with '/' only, '\' to any other. "" when nothing is registered.
std::string LookupDataFolder(const std::string& application,
                             const std::string& valueName);

// The last component of a path (after the last '\' or '/', else after the
// last ':') cut at its first '.'.
std::string BaseNameOf(const std::string& path);

// The key file of catalogue field number `field` (0-based) whose kind words,
// in catalogue order, are kinds: resolvedPath + ".tNN" for the NN-th tree key,
// + ".hNN" for the NN-th hash key; listName as it is for a list key; "" for
// a field that is not a key or is past the catalogue.
std::string KeyFileNameOf(const std::string& resolvedPath,
                          const std::vector<uint32_t>& kinds, size_t field,
                          const std::string& listName);

// The files of the database at resolvedPath that exist, as the folder of
// resolvedPath followed by each name as the folder lists it, whatever its
// case, in listing order; a remote address is listed by its server. Only names of the database's own kinds count:
// .zt, .ztr, .ztl, .ztx, .t00 to .t99 and .h00 to .h99.
std::vector<std::string> ListDatabaseFiles(const std::string& resolvedPath);

// Removes every file of the database that ListDatabaseFiles finds. Stops at
// the first file that cannot be deleted and returns -5; files deleted before
// stay deleted. 0 also when there was nothing to delete.
// A remote name is removed by the server: connection connects (after
// dropping any connection it had) and keeps the connection afterwards; with
// none, a connection of the call's own is used and closed. The connect's
// code, -3 when the request cannot be sent, -2 for a short reply, else the
// server's status.
int32_t RemoveDatabase(const std::string& name, Tztdbsrv* connection = nullptr);

}  // namespace zt
