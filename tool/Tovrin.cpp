// Start-up of Tovrin: the application object, the main window, the loop.
#include <QApplication>
#include <QMessageBox>
#include <QStyleFactory>
#include <cstdio>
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

int main(int argc, char** argv) {
  TTovrinApplication application(argc, argv);
  zt::SetUpApplication(application);
  if (application.arguments().contains("--version")) {
    std::printf("tovrin %s\n", ZTDB_VERSION);
    return 0;
  }
  // The style closest to a plain desktop dialog.
  if (QStyle* fusion = QStyleFactory::create("Fusion")) application.setStyle(fusion);
  zt::TTovrinMainForm TovrinMainForm;
  TovrinMainForm.show();
  return application.exec();
}
