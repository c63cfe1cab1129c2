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

struct Context {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  int exit_code = 0;

  // Prints "CODE MESSAGE" to err, sets exit code 1 and returns it.
  int Fail(int32_t status);
  // Prints text to err, sets exit code 1 and returns it.
  int Fail(const std::string& text);
};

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
