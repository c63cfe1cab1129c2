// tovrin_bench: how long a Tovrin job takes next to `ztdb rebuild` doing the
// same keys of the same databases.
//
// It makes the two databases of Benchdata.h (BENCHT with tree keys, BENCHH
// with hash keys; ids shuffled) in the data folder of an application BENCH
// registered in a registry of its own (ZTDB_REGISTRY_DIR), reads the files
// once so that they sit in the page cache, and times, best of --repeat runs:
//
//   ztdb:   the ztdb program, `ztdb rebuild FOLDER/DB --all-keys` for each
//           database, run as a child process and waited for;
//   Tovrin: the tool's window on the offscreen platform, application BENCH,
//           the database (or All Databases) and All Keys chosen, from the
//           click on Tovrin until the job has ended.
//
// Both rebuild every key and then the delete list of each database. A job
// that does not end with "Tovrin complete", or a ztdb that exits non-zero,
// fails the row.
#include <CLI/CLI.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleFactory>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Benchdata.h"
#include "core/Dbtypes.h"
#include "Main.h"
#include "Measure.h"

extern char** environ;

namespace zt::bench {
namespace {

namespace fs = std::filesystem;

constexpr char kApplication[] = "BENCH";
constexpr double kTarget = 1.2;

struct Options {
  uint32_t n = 1000000;
  int repeat = 5;
  std::string dir;
  bool keep = false;
};

// The window with its boxes written to stderr instead of shown.
class BenchForm : public TTovrinMainForm {
 public:
  void ShowMessageBox(const QString& text, const QString& caption,
                      QMessageBox::Icon) override {
    std::fprintf(stderr, "box \"%s\": %s\n", caption.toUtf8().constData(),
                 text.toUtf8().constData());
    boxes += 1;
  }
  bool Running() const { return FThread != nullptr; }
  int boxes = 0;
};

// ---- ztdb ------------------------------------------------------------------------

// Runs ztdb with args, its output thrown away; true when it exits 0.
bool RunZtdb(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = ZTDB_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Sample ZtdbOnce(const std::string& folder, const std::vector<std::string>& databases) {
  Stopwatch clock;
  for (const std::string& db : databases) {
    if (!RunZtdb({"rebuild", folder + "/" + db, "--all-keys"})) {
      return Sample::Failed("ztdb failed");
    }
  }
  Sample s;
  s.ok = true;
  s.seconds = clock.Seconds();
  return s;
}

// ---- Tovrin ----------------------------------------------------------------------

// database: an index into the database list, or -1 for All Databases.
Sample TovrinOnce(int database) {
  BenchForm form;
  form.pApplication->setCurrentIndex(form.pApplication->findText(kApplication));
  if (!form.pDatabases->isEnabled()) return Sample::Failed("no databases");
  if (database < 0) {
    form.pAllDatabases->click();
  } else {
    form.pDatabases->setCurrentIndex(database);
  }
  form.pAllKeys->click();
  if (!form.pTovrin->isEnabled()) return Sample::Failed("Tovrin disabled");
  Stopwatch clock;
  form.pTovrin->click();
  while (form.Running()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  Sample s;
  s.seconds = clock.Seconds();
  s.ok = form.boxes == 0 && form.pStatus->text() == "Tovrin complete";
  if (!s.ok) s.failure = form.pStatus->text().toStdString();
  return s;
}

// ---- Set-up ----------------------------------------------------------------------

bool WriteRegistry(const std::string& registry, const std::string& folder) {
  std::ofstream out(registry + "/machine.reg", std::ios::trunc);
  std::string escaped;
  for (char c : folder) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  out << "Windows Registry Editor Version 5.00\n\n"
      << "[HKEY_LOCAL_MACHINE\\Software\\Morlake\\" << kApplication << "\\Paths]\n"
      << "\"Server\"=\"" << escaped << "/\"\n";
  return static_cast<bool>(out);
}

int Run(const Options& options) {
  std::string top = MakeRunFolder(options.dir, "tovrin_bench");
  if (top.empty()) {
    std::fprintf(stderr, "cannot make a folder for the data\n");
    return 1;
  }
  std::string folder = top + "/data";
  std::string registry = top + "/registry";
  fs::create_directories(folder);
  fs::create_directories(registry);
  if (!WriteRegistry(registry, folder)) return 1;
  setenv("ZTDB_REGISTRY_DIR", registry.c_str(), 1);

  std::printf("Tovrin job next to ztdb rebuild: N = %u, ids shuffled, best of %d, in %s\n",
              options.n, options.repeat, top.c_str());
  std::fflush(stdout);
  RowSet rows(options.n, IdOrder::kRandom, kSeed);
  if (MakeBenchDatabase(rows, folder, KIND_TREE, nullptr) != 0 ||
      MakeBenchDatabase(rows, folder, KIND_HASH, nullptr) != 0) {
    std::fprintf(stderr, "cannot make the databases\n");
    return 1;
  }
  for (const auto& entry : fs::directory_iterator(folder)) WarmCache(entry.path().string());

  struct Row {
    const char* label;
    std::vector<std::string> databases;
    int tovrinIndex;  // in the tool's sorted list; -1: All Databases
  };
  // The tool lists BENCHH before BENCHT.
  const std::vector<Row> table = {
      {"BENCHT: 2 tree keys + delete list", {kTreeDatabase}, 1},
      {"BENCHH: 2 hash keys + delete list", {kHashDatabase}, 0},
      {"both databases, all keys", {kHashDatabase, kTreeDatabase}, -1},
  };
  std::printf("\n%-36s %10s %10s %7s %7s\n", "job", "ztdb s", "Tovrin s", "ratio", "target");
  bool allMet = true;
  for (const Row& row : table) {
    Sample ztdb = BestOf(options.repeat, [&] { return ZtdbOnce(folder, row.databases); });
    Sample tool = BestOf(options.repeat, [&] { return TovrinOnce(row.tovrinIndex); });
    std::string ratio = "n/a";
    if (ztdb.ok && tool.ok && ztdb.seconds > 0) {
      double r = tool.seconds / ztdb.seconds;
      ratio = std::to_string(r).substr(0, 4);
      allMet = allMet && r <= kTarget;
    } else {
      allMet = false;
    }
    std::printf("%-36s %10s %10s %7s %7.1f\n", row.label, FormatSeconds(ztdb).c_str(),
                FormatSeconds(tool).c_str(), ratio.c_str(), kTarget);
    std::fflush(stdout);
  }
  std::printf("\n%s\n", allMet ? "every job within the target" : "TARGET MISSED");
  if (!options.keep) fs::remove_all(top);
  return 0;
}

}  // namespace
}  // namespace zt::bench

int main(int argc, char** argv) {
  zt::bench::Options options;
  CLI::App app{"Times a Tovrin job next to ztdb rebuild over the same databases."};
  app.add_option("--n", options.n, "records per database")->check(CLI::Range(1u, 10000000u));
  app.add_option("--repeat", options.repeat, "runs per job; the best counts")
      ->check(CLI::Range(1, 100));
  app.add_option("--dir", options.dir, "folder for the data (default: the temporary folder)");
  app.add_flag("--keep", options.keep, "keep the data afterwards");
  CLI11_PARSE(app, argc, argv);

  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  if (QStyle* fusion = QStyleFactory::create("Fusion")) application.setStyle(fusion);
  return zt::bench::Run(options);
}
