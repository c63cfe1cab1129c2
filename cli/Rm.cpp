#include <memory>

#include "core/Dbpath.h"
#include "base/Dbstatus.h"
#include "Ztdb.h"

namespace zt::cli {

void InstallRm(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("rm", "Delete every file of a database");
  auto name = std::make_shared<std::string>();
  cmd->add_option("NAME", *name,
                  "database path without extension, or APPLICATION:DATABASE")
      ->required();
  cmd->callback([&ctx, name] {
    int32_t status = RemoveDatabase(*name);
    if (status != DB_OK) ctx.Fail(status);
  });
}

}  // namespace zt::cli
