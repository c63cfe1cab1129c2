#include "Ztdb.h"

#include <iostream>
#include <sstream>

#include "base/Dbstatus.h"
#include "base/Version.h"

namespace zt::cli {

int Context::Fail(int32_t status) {
  err << status << " " << StatusMessage(status) << "\n";
  exit_code = 1;
  return exit_code;
}

int Context::Fail(const std::string& text) {
  err << text << "\n";
  exit_code = 1;
  return exit_code;
}

namespace {

// Exit code of a command line that cannot be read (a failure of the work
// exits 1).
constexpr int kUsageExit = 2;

// The "Usage:" line of the deepest command the arguments reached.
std::string UsageLine(CLI::App& app) {
  CLI::App* command = &app;
  for (;;) {
    const std::vector<CLI::App*> parsed = command->get_subcommands();
    if (parsed.empty()) break;
    command = parsed.front();
  }
  std::istringstream help(command->help());
  std::string line;
  while (std::getline(help, line)) {
    if (line.rfind("Usage:", 0) == 0) return line + " (--help for more)";
  }
  return "Usage: ztdb COMMAND ... (ztdb --help lists the commands)";
}

}  // namespace

int RunZtdb(const std::vector<std::string>& args, std::istream& in,
            std::ostream& out, std::ostream& err) {
  CLI::App app{"ztdb: look inside and maintain record databases", "ztdb"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "ztdb " ZTDB_VERSION);
  Context ctx{in, out, err};

  InstallSchema(app, ctx);
  InstallPath(app, ctx);
  InstallRm(app, ctx);
  InstallCreate(app, ctx);
  InstallAdd(app, ctx);
  InstallDump(app, ctx);
  InstallFind(app, ctx);
  InstallCount(app, ctx);
  InstallDelete(app, ctx);
  InstallUpdate(app, ctx);
  InstallLoad(app, ctx);
  InstallRebuild(app, ctx);
  InstallVerify(app, ctx);
  InstallStat(app, ctx);

  // CLI11 takes the arguments in reverse order, without the program name.
  std::vector<std::string> rest;
  if (!args.empty()) rest.assign(args.rbegin(), args.rend() - 1);
  try {
    app.parse(std::move(rest));
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    err << "ztdb: " << e.what() << "\n" << UsageLine(app) << "\n";
    return kUsageExit;
  }
  return ctx.exit_code;
}

}  // namespace zt::cli
