#include "Ztdb.h"

#include <iostream>

#include "base/Dbstatus.h"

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

int RunZtdb(const std::vector<std::string>& args, std::istream& in,
            std::ostream& out, std::ostream& err) {
  CLI::App app{"ztdb: look inside and maintain record databases", "ztdb"};
  app.require_subcommand(1);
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
  InstallRebuild(app, ctx);
  InstallVerify(app, ctx);
  InstallStat(app, ctx);

  // CLI11 takes the arguments in reverse order, without the program name.
  std::vector<std::string> rest;
  if (!args.empty()) rest.assign(args.rbegin(), args.rend() - 1);
  try {
    app.parse(std::move(rest));
  } catch (const CLI::ParseError& e) {
    // CLI11 prints help and errors itself; route them to our streams.
    return app.exit(e, out, err);
  }
  return ctx.exit_code;
}

}  // namespace zt::cli
