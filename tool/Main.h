// Tovrin's main window on Linux, drawn with Qt.
//
// TTovrinMainForm is the one window of the tool. Its rules, the discovery of
// applications, databases and keys, and the rebuild job live in the
// window-system-free TTovrinForm (Form.h) and TTovrinThread (Job.h); this
// class supplies the controls those call and turns the controls' signals
// into the form's handlers.
//
// Ownership: the window owns its controls (as Qt children); the form part
// owns the current database and the running job.
//
// Threads: the controls are touched on the user-interface thread only; the
// job's calls arrive through RunOnWindow (a blocking queued call) and
// PostToWindow (a queued call). A job's end is posted as a TJobDoneEvent.
#pragma once

#include <QEvent>
#include <QMessageBox>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Form.h"
#include "Job.h"

class QApplication;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace zt {

// A bevel that draws a single sunken line along its top edge.
class TBevel : public QWidget {
  Q_OBJECT

 public:
  explicit TBevel(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The end of a job, posted by the job's last step to its window. It carries
// the job's serial number, so that an end that arrives after the window has
// already freed that job (cancel) is ignored.
class TJobDoneEvent : public QEvent {
 public:
  static constexpr QEvent::Type kType = QEvent::User;
  explicit TJobDoneEvent(uint64_t job) : QEvent(kType), Job(job) {}
  const uint64_t Job;
};

// Names the application "Tovrin" without a display name, so that no window
// title (message boxes included) gets the name appended by the platform.
void SetUpApplication(QApplication& application);

class TTovrinMainForm : public QWidget, public TTovrinForm {
  Q_OBJECT

 public:
  explicit TTovrinMainForm(QWidget* parent = nullptr);
  // Cancels a job that still runs, then destroys FDatabase.
  ~TTovrinMainForm() override;

  // Shows a message box owned by the window and returns when it is closed.
  // Every box of the tool goes through here; tests replace it.
  virtual void ShowMessageBox(const QString& text, const QString& caption,
                              QMessageBox::Icon icon);

  // Esc: closes an open drop-down list, else clicks pCancel.
  void EscapePressed();

  // ---- Controls, in declaration order ------------------------------------

  QComboBox* pDatabases = nullptr;
  QPushButton* pCancel = nullptr;
  QPushButton* pTovrin = nullptr;
  TBevel* Bevel1 = nullptr;
  QProgressBar* pProgressBar = nullptr;
  QLineEdit* pStatus = nullptr;
  QLabel* pStatusLabel = nullptr;
  QLineEdit* pTimer = nullptr;
  QLabel* pTimerLabel = nullptr;
  QCheckBox* pAllKeys = nullptr;
  QComboBox* pKeys = nullptr;
  QLabel* pKeyLabel = nullptr;
  QCheckBox* pAllDatabases = nullptr;
  QLabel* pDatabaseLabel = nullptr;
  TBevel* Bevel2 = nullptr;
  QComboBox* pApplication = nullptr;
  QLabel* cxLabel5 = nullptr;
  QTimer* pTimerClock = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;

  // ---- The controls the form asks for -------------------------------------

  void SetEnabled(TControl control, bool enabled) override;
  bool Checked(TControl box) override;
  std::string Text(TControl control) override;
  void SetText(TControl control, const std::string& text) override;
  void SetItems(TControl list, const std::vector<TListItem>& items) override;
  int ItemIndex(TControl list) override;
  void SetItemIndex(TControl list, int index) override;
  void SetClockRunning(bool running) override;
  void SetBarRange(int max) override;
  void SetBarPosition(int position) override;
  void ShowBox(const std::string& text, const std::string& caption,
               TBoxIcon icon) override;
  void CloseWindow() override;
  void ServeUntil(const std::function<bool()>& ended) override;
  void RunOnWindow(const std::function<void()>& step) override;
  void PostToWindow(std::function<void()> step) override;
  void PostJobDone(uint64_t job) override;

 private:
  void CreateControls();
  void SetTabOrder();
  void ConnectHandlers();
  QWidget* Control(TControl control) const;
  QComboBox* List(TControl list) const;
};

}  // namespace zt
