// dbsrv: serves data files, directory listings and databases below one
// folder to remote engine clients.
//
//   dbsrv --root DIR [--port N] [--listen ADDR] [--client-key K] [limits]
//
// After binding it prints "listening on PORT" and serves until SIGINT or
// SIGTERM. The limits (Session.h, Limits) hold clients that do not
// cooperate; README.md lists them with their defaults.
#include <CLI/CLI.hpp>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "RootEnv.h"
#include "Server.h"
#include "base/Version.h"
#include "remote/Dbsrv.h"

namespace {

constexpr char kClientKeyVariable[] = "ZTDB_CLIENT_KEY";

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
                 "MiB of message and reply buffers across all connections")
      ->capture_default_str()->check(CLI::Range(1, 1 << 20));
  CLI11_PARSE(app, argc, argv);
  limits.bufferBudget = budgetMiB << 20;

  zt::server::Config config;
  std::error_code fsError;
  std::filesystem::path canonical = std::filesystem::canonical(root, fsError);
  if (fsError || !std::filesystem::is_directory(canonical, fsError)) {
    std::cerr << "dbsrv: --root " << root << " is not a folder\n";
    return 2;
  }
  config.root = canonical.string();
  config.limits = limits;
  if (!ResolveClientKey(clientKey, &config.clientKey)) {
    std::cerr << "dbsrv: the client key must be a 32-bit number\n";
    return 2;
  }
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-reply is a write error
#endif
  // From here on the engine touches files only below the root.
  zt::server::RootEnv rootEnv(zt::platform::CurrentEnv(), config.root);
  zt::platform::SetCurrentEnv(&rootEnv);

  try {
    zt::server::Server server(config, listen, port);
    std::printf("listening on %u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    server.Run();
  } catch (const std::exception& e) {
    std::cerr << "dbsrv: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
