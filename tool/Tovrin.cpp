// Start-up of Tovrin: the application object, the main window, the loop.
#include <QApplication>
#include <QMessageBox>
#include <QStyleFactory>
#include <cstdio>
#include <cstring>
#include <exception>

#include "Main.h"
#include "base/Version.h"

namespace {

// Shows an exception that escapes an event handler instead of ending the
// program; one of another kind shows an empty message.
class TTovrinApplication : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      ShowException(QString::fromLocal8Bit(e.what()));
    } catch (...) {
      ShowException(QString());
    }
    return false;
  }

 private:
  static void ShowException(const QString& message) {
    QMessageBox::critical(activeWindow(), applicationName(), message);
  }
};

}  // namespace

namespace {

// --version and --help answer before the application object exists: it
// needs a display, which a terminal or a package check may not have.
// Returns the exit code, or -1 to go on.
int AnswerWithoutDisplay(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::printf("tovrin %s\n", ZTDB_VERSION);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "Usage: tovrin [--version] [--help]\n"
          "Tovrin rebuilds the key indexes of the databases of a registered application\n"
          "in a window: pick the application, a database (or all) and a key (or all),\n"
          "then Tovrin. It takes no other options; ztdb rebuild does the same from a\n"
          "terminal.\n");
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int answered = AnswerWithoutDisplay(argc, argv);
  if (answered >= 0) return answered;
  TTovrinApplication application(argc, argv);
  zt::SetUpApplication(application);
  // The style closest to a plain desktop dialog.
  if (QStyle* fusion = QStyleFactory::create("Fusion")) application.setStyle(fusion);
  zt::TTovrinMainForm TovrinMainForm;
  TovrinMainForm.show();
  return application.exec();
}
