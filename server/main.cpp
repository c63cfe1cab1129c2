// dbsrv: serves data files, directory listings and databases below one
// folder to remote engine clients.
//
//   dbsrv --root DIR [--port N] [--listen ADDR] [--client-key K] [limits]
//
// After binding it prints "listening on PORT" as the first line on stdout
// and serves until SIGINT or SIGTERM; SIGHUP is ignored. What happens is
// logged on stderr (Log.h). The limits (Session.h, Limits) hold clients
// that do not cooperate; README.md lists them with their defaults. A usage
// error exits 2 with the usage line.
#include <CLI/CLI.hpp>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "Descriptors.h"
#include "Log.h"
#include "RootEnv.h"
#include "Server.h"
#include "base/Version.h"
#include "remote/Dbsrv.h"

namespace {

constexpr char kClientKeyVariable[] = "ZTDB_CLIENT_KEY";
constexpr char kUsage[] =
    "usage: dbsrv --root DIR [--port N] [--listen ADDR] [--client-key K] "
    "[--log-level quiet|normal|debug] [limits]; dbsrv --help lists them all\n";

int UsageError(const std::string& message) {
  std::cerr << "dbsrv: " << message << "\n" << kUsage;
  return 2;
}

// --client-key, else the environment, else the registry setting (whose
// absence gives the built-in default).
bool ResolveClientKey(const std::string& option, uint32_t* key) {
  if (!option.empty()) return zt::ParseClientKey(option, key);
  if (const char* env = std::getenv(kClientKeyVariable); env && *env) {
    return zt::ParseClientKey(env, key);
  }
  *key = zt::ConfiguredClientKey();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"dbsrv: the remote data-file and database server"};
  app.set_version_flag("--version", "dbsrv " ZTDB_VERSION);
  std::string root, listen = "127.0.0.1", clientKey;
  uint16_t port = zt::DEFAULT_PORT;
  app.add_option("--root", root, "folder that holds every path clients name")
      ->required();
  app.add_option("--port", port, "TCP port; 0 picks a free one")
      ->capture_default_str();
  app.add_option("--listen", listen, "address to listen on")
      ->capture_default_str();
  app.add_option("--client-key", clientKey,
                 "token constant (decimal or 0x hex); else $ZTDB_CLIENT_KEY, "
                 "else the registry setting ClientKey");
  zt::server::Limits limits;
  size_t budgetMiB = limits.bufferBudget >> 20;
  auto positive = CLI::Range(1, INT32_MAX);
  app.add_option("--first-message-ms", limits.firstMessageMs,
                 "a new connection must send its first valid message within this many ms")
      ->capture_default_str()->check(positive);
  app.add_option("--message-ms", limits.messageMs,
                 "a message once begun must arrive in full, and each piece of a reply "
                 "must be taken, within this many ms")
      ->capture_default_str()->check(positive);
  app.add_option("--keepalive", limits.keepaliveS,
                 "seconds of silence before TCP keepalive probes the client")
      ->capture_default_str()->check(CLI::Range(1, 32767));
  app.add_option("--max-connections", limits.maxConnections, "connections at once, in all")
      ->capture_default_str()->check(positive);
  app.add_option("--max-per-address", limits.maxPerAddress,
                 "connections at once from one client address")
      ->capture_default_str()->check(positive);
  app.add_option("--buffer-budget-mib", budgetMiB,
                 "MiB of message and reply buffers, and of directory search windows, "
                 "across all connections")
      ->capture_default_str()->check(CLI::Range(1, 1 << 20));
  app.add_option("--wrong-key-delay-ms", limits.wrongKeyDelayMs,
                 "after a few failed handshakes from one address, its next handshake "
                 "waits this long, doubling with each further failure")
      ->capture_default_str()->check(positive);
  app.add_option("--wrong-key-max-delay-ms", limits.wrongKeyMaxDelayMs,
                 "the longest such wait, and how often such failures are logged")
      ->capture_default_str()->check(positive);
  std::string logLevel = "normal";
  app.add_option("--log-level", logLevel, "what goes to stderr: quiet, normal or debug")
      ->capture_default_str()->check(CLI::IsMember({"quiet", "normal", "debug"}));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return UsageError(e.what());
  }
  limits.bufferBudget = budgetMiB << 20;
  zt::server::LogLevel level = zt::server::LogLevel::kNormal;
  zt::server::ParseLogLevel(logLevel, &level);
  zt::server::SetLogLevel(level);

  zt::server::Config config;
  std::error_code fsError;
  std::filesystem::path canonical = std::filesystem::canonical(root, fsError);
  if (fsError || !std::filesystem::is_directory(canonical, fsError)) {
    return UsageError("--root " + root + " is not a folder");
  }
  config.root = canonical.string();
  if (!ResolveClientKey(clientKey, &config.clientKey)) {
    return UsageError("the client key must be a 32-bit number");
  }
  // Descriptors are budgeted like memory: no request may meet a server out
  // of them.
  const zt::server::DescriptorPlan plan = zt::server::PlanDescriptors(limits.maxConnections);
  if (plan.maxConnections == 0) {
    std::cerr << "dbsrv: a limit of " << plan.limit << " file descriptors serves no connection\n";
    return 1;
  }
  if (plan.maxConnections < limits.maxConnections) {
    zt::server::Log(zt::server::LogLevel::kQuiet,
                    "at most " + std::to_string(plan.maxConnections) +
                        " connections: the limit of " + std::to_string(plan.limit) +
                        " file descriptors holds no more (systemd: LimitNOFILE)");
  }
  limits.maxConnections = plan.maxConnections;
  limits.filesPerConnection = plan.filesPerConnection;
  config.limits = limits;
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-reply is a write error
#endif
#ifdef SIGHUP
  // Terminals and service managers send it; nothing is reloaded, and the
  // server goes on.
  std::signal(SIGHUP, SIG_IGN);
#endif
  // From here on the engine touches files only below the root.
  std::unique_ptr<zt::server::RootEnv> rootEnv =
      zt::server::RootEnv::Open(zt::platform::CurrentEnv(), config.root);
  if (rootEnv == nullptr) {
    std::cerr << "dbsrv: cannot open --root " << config.root << "\n";
    return 1;
  }
  zt::platform::SetCurrentEnv(rootEnv.get());

  try {
    zt::server::Server server(config, listen, port);
    std::printf("listening on %u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    zt::server::Log(zt::server::LogLevel::kNormal,
                    "serving " + config.root + " on " + listen + ":" +
                        std::to_string(server.port()) + ", at most " +
                        std::to_string(limits.maxConnections) + " connections of " +
                        std::to_string(limits.filesPerConnection) + " files each");
    server.Run();
  } catch (const std::exception& e) {
    zt::server::Log(zt::server::LogLevel::kQuiet, e.what());
    return 1;
  }
  zt::server::Log(zt::server::LogLevel::kNormal, "stopped");
  return 0;
}
