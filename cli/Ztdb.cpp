#include "Ztdb.h"

#include <cstdio>
#include <iostream>
#include <sstream>

#include "base/Dbstatus.h"
#include "base/Version.h"
#include "core/Dbpath.h"

namespace zt::cli {

int Context::Fail(int32_t status) {
  err << "ztdb: " << status << " " << StatusMessage(status) << "\n";
  exit_code = 1;
  return exit_code;
}

int Context::Fail(const std::string& text) {
  err << "ztdb: " << text << "\n";
  exit_code = 1;
  return exit_code;
}

int Context::Usage(const std::string& text) {
  err << "ztdb: " << text << "\n";
  usage_error = true;
  exit_code = USAGE_EXIT;
  return exit_code;
}

std::string UnregisteredApplication(const std::string& name) {
  std::string application;
  if (!SplitApplicationName(name, &application, nullptr)) return std::string();
  if (!LookupDataFolder(application, "").empty()) return std::string();
  return "application " + application + " is not registered: see README, The registry";
}

namespace {

// Options and arguments that take a database name, in every command.
constexpr const char* kNameOptions[] = {"DB", "NAME", "--parent"};

// Thrown from a command's parse-complete callback: the command line names
// a database through an application that is not registered. Nothing has
// run yet.
struct Unregistered {
  std::string message;
};

void CheckDatabaseNames(const CLI::App& command) {
  for (const char* option : kNameOptions) {
    const CLI::Option* opt = command.get_option_no_throw(option);
    if (opt == nullptr) continue;
    for (const std::string& name : opt->results()) {
      const std::string refusal = UnregisteredApplication(name);
      if (!refusal.empty()) throw Unregistered{refusal};
    }
  }
}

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

// The command of that name, or null.
CLI::App* CommandNamed(CLI::App& app, const std::string& name) {
  for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
    if (command->get_name() == name) return command;
  }
  return nullptr;
}

constexpr const char* kTopUsage = "Usage: ztdb COMMAND ... (ztdb --help lists the commands)";

// `ztdb help [COMMAND]`: the help of ztdb or of one command. -1 when args
// are no call for help.
int Help(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
         std::ostream& err) {
  if (args.size() < 2 || args[1] != "help") return -1;
  if (args.size() == 2) {
    out << app.help();
    return 0;
  }
  CLI::App* command = CommandNamed(app, args[2]);
  if (args.size() > 3 || command == nullptr) {
    err << "ztdb: help: no command " << args[2] << "\n" << kTopUsage << "\n";
    return USAGE_EXIT;
  }
  out << command->help();
  return 0;
}

// A first argument that is neither an option nor a command: CLI11 would
// only say that a subcommand is required.
bool UnknownCommand(CLI::App& app, const std::vector<std::string>& args, std::ostream& err) {
  if (args.size() < 2) {
    err << "ztdb: give a command\n" << kTopUsage << "\n";
    return true;
  }
  const std::string& first = args[1];
  if (first.empty() || first[0] == '-' || CommandNamed(app, first) != nullptr) {
    return false;
  }
  err << "ztdb: unknown command " << first << "\n" << kTopUsage << "\n";
  return true;
}

}  // namespace

int RunZtdb(const std::vector<std::string>& args, std::istream& in,
            std::ostream& out, std::ostream& err) {
  CLI::App app{"ztdb: look inside and maintain record databases", "ztdb"};
  app.require_subcommand(1);
  app.set_version_flag("-V,--version", "ztdb " ZTDB_VERSION);
  app.footer("ztdb help COMMAND (or ztdb COMMAND --help) shows the help of a command.");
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
  for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
    command->parse_complete_callback([command] { CheckDatabaseNames(*command); });
  }

  // `ztdb help COMMAND` is `ztdb COMMAND --help`.
  if (args.size() == 3 && args[1] == "help" && CommandNamed(app, args[2]) != nullptr) {
    return RunZtdb({args[0], args[2], "--help"}, in, out, err);
  }
  const int help = Help(app, args, out, err);
  if (help >= 0) return help;
  if (UnknownCommand(app, args, err)) return USAGE_EXIT;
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
    return USAGE_EXIT;
  } catch (const Unregistered& e) {
    err << "ztdb: " << e.message << "\n";
    return 1;
  }
  if (ctx.usage_error) err << UsageLine(app) << "\n";
  // Output that could not be written (a full disk) is a failure, not a
  // success with less output.
  out.flush();
  if (!out && ctx.exit_code == 0) {
    err << "ztdb: cannot write the output\n";
    return 1;
  }
  return ctx.exit_code;
}

}  // namespace zt::cli
