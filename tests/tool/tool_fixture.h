// Helpers for the Tovrin tests: a window whose message boxes are recorded
// instead of shown, data folders of format files, and a registry that names
// them.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "Main.h"
#include "scoped_env.h"
#include "test_util.h"

namespace zt::test {

struct Box {
  QString text;
  QString caption;
  QMessageBox::Icon icon;
};

// The window with its boxes recorded and its members open to the tests.
class TestForm : public TTovrinMainForm {
 public:
  void ShowMessageBox(const QString& text, const QString& caption,
                      QMessageBox::Icon icon) override {
    boxes.push_back({text, caption, icon});
  }

  bool Running() const { return JobRunning(); }
  // Waits, serving the job's calls, until no job runs.
  bool WaitForIdle(int timeoutMs = 20000);

  using TTovrinMainForm::FDatabase;
  using TTovrinMainForm::FDataFolder;
  using TTovrinMainForm::FStartTime;
  using TTovrinMainForm::NowSeconds;
  using TTovrinMainForm::SetProgressMax;
  using TTovrinMainForm::SetProgressPosition;
  using TTovrinMainForm::PostPosition;
  using TTovrinMainForm::ItemIndex;

  std::vector<Box> boxes;
};

// One field of a catalogue; the status field is added after the last one.
struct FieldDef {
  uint32_t kind;
  int32_t type;
  int32_t count;
  std::string name;
  std::string listName = "";
};

// Writes the format file of folder/name; fails the test when it cannot.
void WriteDatabase(const std::string& folder, const std::string& name,
                   const std::vector<FieldDef>& fields);

// A machine registry in which each application's "Server" is the folder
// given (no value at all for nullptr).
struct App {
  std::string name;
  const char* server;
};
void WriteApplications(RegistryFolder& registry, const std::vector<App>& apps);

// Item texts of a combo box, and the item data of each.
std::vector<QString> Items(const QComboBox* box);
std::vector<int> ItemData(const QComboBox* box);

}  // namespace zt::test
