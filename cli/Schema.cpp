#include "Ztdb.h"

#include <memory>

namespace zt::cli {

void InstallSchema(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("schema", "Print the field catalogue of a database");
  auto path = std::make_shared<std::string>();
  cmd->add_option("DB", *path, "database path without extension")->required();
  cmd->callback([&ctx, path] { ctx.Fail(std::string("schema: not built yet: ") + *path); });
}

}  // namespace zt::cli
