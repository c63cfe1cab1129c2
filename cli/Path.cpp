/*
 * Prints the path a database name resolves to, then its files in sorted order, whatever order the
 * listing gives them in.
 */
#include <algorithm>
#include <memory>

#include "core/Dbpath.h"
#include "Ztdb.h"

namespace zt::cli {

void InstallPath(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand(
      "path", "Print the path a database name resolves to, then its files");
  auto name = std::make_shared<std::string>();
  cmd->add_option("NAME", *name,
                  "database path without extension, or APPLICATION:DATABASE")
      ->required();
  // Parsing fills the name after this function has returned, so the callback shares its ownership;
  // ctx must outlive the parsing.
  cmd->callback([&ctx, name] {
    const std::string path = ResolvePath(*name);
    ctx.out << path << "\n";
    std::vector<std::string> files = ListDatabaseFiles(path);
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) ctx.out << f << "\n";
  });
}

}  // namespace zt::cli
