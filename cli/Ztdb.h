// ztdb: the command-line shell for databases. Each subcommand lives in its
// own file and installs itself on the CLI11 app; its output goes to the
// streams of the context so tests can run it in-process.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace zt::cli {

// Exit code of a command line that cannot be read: an unknown command, a
// bad option value, a missing argument (a failure of the work exits 1).
constexpr int USAGE_EXIT = 2;

struct Context {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  int exit_code = 0;
  bool usage_error = false;  // RunZtdb adds the usage line

  // Prints "ztdb: CODE MESSAGE" to err, sets exit code 1 and returns it.
  int Fail(int32_t status);
  // Prints "ztdb: " and text to err, sets exit code 1 and returns it.
  int Fail(const std::string& text);
  // A command line that cannot be read: prints "ztdb: " and text, then the
  // command's usage line; sets exit code 2 and returns it.
  int Usage(const std::string& text);
};

// The message that refuses an APPLICATION:DATABASE name whose application
// has no data folder registered, or "" for any other name. The engine
// falls back to the bare DATABASE there, which the command line must not:
// a typo would read or delete whatever has that name in the current folder.
std::string UnregisteredApplication(const std::string& name);

// Every subcommand: adds itself to app; its callback does the work and sets
// ctx.exit_code.
void InstallSchema(CLI::App& app, Context& ctx);
void InstallPath(CLI::App& app, Context& ctx);
void InstallRm(CLI::App& app, Context& ctx);
void InstallCreate(CLI::App& app, Context& ctx);
void InstallAdd(CLI::App& app, Context& ctx);
void InstallDump(CLI::App& app, Context& ctx);
void InstallFind(CLI::App& app, Context& ctx);
void InstallCount(CLI::App& app, Context& ctx);
void InstallDelete(CLI::App& app, Context& ctx);
void InstallUpdate(CLI::App& app, Context& ctx);
void InstallLoad(CLI::App& app, Context& ctx);
void InstallRebuild(CLI::App& app, Context& ctx);
void InstallVerify(CLI::App& app, Context& ctx);
void InstallStat(CLI::App& app, Context& ctx);

// Runs ztdb with args (args[0] is the program name). Returns the exit code.
int RunZtdb(const std::vector<std::string>& args, std::istream& in,
            std::ostream& out, std::ostream& err);

}  // namespace zt::cli
