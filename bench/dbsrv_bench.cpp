// What a large folder costs dbsrv: a folder of --files empty files served by
// an in-process server on the loopback, and the time of an open of a name
// that exists, of one that does not (the case-blind lookup then reads the
// folder), and of a whole listing, each as a client sees it.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "Log.h"
#include "RootEnv.h"
#include "Server.h"
#include "core/Db.h"
#include "core/Dbdir.h"
#include "remote/Dbsrv.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double BestMs(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"dbsrv_bench: opens and searches in a large served folder"};
  int files = 20000;
  int runs = 20;
  app.add_option("--files", files, "files in the folder")->capture_default_str();
  app.add_option("--runs", runs, "runs of each task; the best counts")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  const std::filesystem::path root =
      std::filesystem::canonical(std::filesystem::temp_directory_path()) /
      ("dbsrv_bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "big");
  for (int i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%06d.dat", i);
    const int fd = open((root / "big" / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }

  zt::server::Config config;
  config.root = root.string();
  config.clientKey = zt::ConfiguredClientKey();
  zt::server::SetLogLevel(zt::server::LogLevel::kQuiet);
  auto rootEnv = zt::server::RootEnv::Open(zt::platform::CurrentEnv(), config.root);
  zt::platform::SetCurrentEnv(rootEnv.get());
  zt::server::Server server(config, "127.0.0.1", 0);
  std::thread serving([&] { server.Run(); });
  const std::string address = "ztdb://127.0.0.1:" + std::to_string(server.port()) + "/big/";

  const double present = BestMs(runs, [&] {
    zt::Tztdb f;
    f.Open(address + "f000001.dat");
  });
  const double missing = BestMs(runs, [&] {
    zt::Tztdb f;
    f.Open(address + "none.dat");
  });
  const double listing = BestMs(std::max(1, runs / 10), [&] {
    zt::TztdbDir d;
    for (int found = d.FindFirst(address + "*"); found == 1; found = d.FindNext()) {
    }
  });
  std::printf("folder of %d files, best of %d runs\n", files, runs);
  std::printf("  open of a name that exists       %8.3f ms\n", present);
  std::printf("  open of a name that does not     %8.3f ms\n", missing);
  std::printf("  listing of every name            %8.1f ms\n", listing);

  server.Stop();
  serving.join();
  zt::platform::SetCurrentEnv(nullptr);
  std::filesystem::remove_all(root);
  return 0;
}
