// ztdb rm NAME: deletes every file of a database.
#include <memory>

#include "core/Db.h"
#include "core/Dbpath.h"
#include "base/Dbstatus.h"
#include "Openeddatabase.h"
#include "Ztdb.h"

namespace zt::cli {

namespace {

int RunRm(Context& ctx, const std::string& name) {
  const std::string path = ResolvePath(name);
  // A typo must not pass for success. (A server that cannot be reached
  // lists nothing: its failure is reported below instead.)
  const bool none = ListDatabaseFiles(path).empty();
  const std::string missing = name + ": no such database (no file " + path + ".* of its kinds)";
  if (none && !IsRemoteAddress(path)) return ctx.Fail(missing);
  ClearFileFailure();
  const int32_t status = RemoveDatabase(name);
  if (status == DB_OK) return none ? ctx.Fail(missing) : ctx.exit_code;
  const FileFailure& failure = LastFileFailure();
  const bool unreached = status == DB_CONNECT_FAILED || status == DB_NO_RESULT ||
                         status == DB_SOCKET_FAILED || status == DB_HANDSHAKE_FAILED;
  if (failure.path.empty() && IsRemoteAddress(path) && unreached) {
    return ctx.Fail(path + ": " + ConnectFailureReason(status) + " (" + StatusText(status) + ")");
  }
  if (failure.path.empty()) return FailWith(ctx, status, name);
  return ctx.Fail(failure.path + ": " + failure.reason + " (" + StatusText(status) +
                  "); files deleted before it stay deleted");
}

}  // namespace

void InstallRm(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("rm", "Delete every file of a database");
  auto name = std::make_shared<std::string>();
  cmd->add_option("NAME", *name,
                  "database path without extension, or APPLICATION:DATABASE")
      ->required();
  cmd->callback([&ctx, name] { RunRm(ctx, *name); });
}

}  // namespace zt::cli
