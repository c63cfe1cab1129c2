// Tovrin's main window and its rebuild job.
//
// TTovrinMainForm is the one window of the tool: the user picks an
// application (from the machine's registry), a database of its data folder
// or all of them, and a key or all keys, and starts the job. The window
// lists what there is to rebuild (applications, databases with keys, keys)
// and keeps the enable rules of its controls.
//
// TTovrinThread is the job: it rebuilds the chosen keys of the chosen
// databases and then each database's delete list, on a worker thread.
//
// Ownership: the window owns its controls (as Qt children), the current
// database object FDatabase and the running job FThread; it frees the job
// when the job has ended (OnJobDone) or has been cancelled (pCancelClick).
//
// Threads: everything of the window, its controls and its members runs on
// the user-interface thread. The worker reaches the window only through
// blocking calls onto that thread (TTovrinThread::Synchronize) and the
// progress positions it posts without waiting (PostPosition), and does
// engine work (catalogue queries, RebuildKey, RebuildDeleteList) on the
// database object between those calls; while a job runs only the worker's
// own blocking calls replace FDatabase. The one value the user-interface
// thread touches behind the worker's back is the database's atomic
// RebuildActive flag (AbortRebuild). A job's end is posted to the window as
// a TJobDoneEvent.
#pragma once

#include <QEvent>
#include <QMessageBox>
#include <QString>
#include <QThread>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "rebuild/Rebuild.h"

class QApplication;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace zt {

class TztDatabase;

// Tovrin's settings, in the registry like its other configuration: under
// HKEY_CURRENT_USER TOVRIN_SETTINGS_KEY, the value TOVRIN_MEMORY_VALUE (a
// size such as 256M or 1G, 1M at least) bounds the memory of each key's
// rebuild. A job reads them when it starts; a missing or unreadable value
// leaves the engine's default (256M).
constexpr char TOVRIN_SETTINGS_KEY[] = "Software\\Morlake\\Tovrin";
constexpr char TOVRIN_MEMORY_VALUE[] = "Memory";
constexpr uint64_t TOVRIN_LEAST_MEMORY = uint64_t{1} << 20;
RebuildOptions ReadTovrinSettings();
class TTovrinThread;

// A bevel that draws a single sunken line along its top edge.
class TBevel : public QWidget {
  Q_OBJECT

 public:
  explicit TBevel(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Decides which progress positions are worth sending to the window: one
// that moves the shown percentage, or one that comes at least kInterval
// after the last position shown. The engine reports about once per record,
// and a repaint per report would cost more than the rebuild.
class TProgressGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{50};

  // A new scale: the next position always passes.
  void Reset(uint32_t max);
  // True when the position at time now should be shown; it then counts as
  // the position shown.
  bool Pass(uint32_t position, Clock::time_point now);

 private:
  uint32_t max_ = 0;
  int shown_percent_ = -1;  // -1: nothing shown on this scale yet
  uint32_t shown_position_ = 0;
  Clock::time_point shown_at_{};
};

// The percentage of max that position stands for, 0 to 100 (0 when max is 0).
int ProgressPercent(uint32_t position, uint32_t max);

// The elapsed-time text: "%02d:%02d:%02d" of hours (not wrapped at 24),
// minutes and seconds.
QString ElapsedText(int32_t seconds);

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

class TTovrinMainForm : public QWidget {
  Q_OBJECT

 public:
  explicit TTovrinMainForm(QWidget* parent = nullptr);
  // Cancels a job that still runs, then destroys FDatabase.
  ~TTovrinMainForm() override;

  // ---- Discovery ---------------------------------------------------------

  // The data folder registered for the application, without one trailing
  // separator; "" when none is registered.
  QString GetDataFolder(const QString& application);
  // Lists the databases of folder that have a key; enables the ten
  // selection controls and sets FDataFolder when there is one, else
  // disables them and empties FDataFolder.
  void FillDatabases(const QString& folder);
  // True when the catalogue of folder/name holds a key field.
  bool DatabaseHasKeys(const QString& folder, const QString& name);
  // Replaces FDatabase with the catalogue of the database name of
  // FDataFolder and lists its keys. When the catalogue cannot be read, shows
  // a box and keeps the old key items (FDatabase then has no fields).
  void FillKeys(const QString& name);

  // Shows a message box owned by the window and returns when it is closed.
  // Every box of the tool goes through here; tests replace it.
  virtual void ShowMessageBox(const QString& text, const QString& caption,
                              QMessageBox::Icon icon);

  // ---- Event handlers ----------------------------------------------------

  void FormCreate();
  void FormDestroy();
  void FormCloseQuery(bool& canClose);
  void pApplicationPropertiesChange();
  void pDatabasesPropertiesChange();
  void pKeysPropertiesChange();
  void pAllDatabasesClick();
  void pAllKeysClick();
  void pTovrinClick();
  void pCancelClick();
  void pTimerClockTimer();
  // Esc: closes an open drop-down list, else clicks pCancel.
  void EscapePressed();
  void OnJobDone(uint64_t job);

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
  bool event(QEvent* event) override;

  // The system clock in whole seconds, as a signed 32-bit number.
  static int32_t NowSeconds();
  // The progress bar on the engine's unsigned scale.
  void SetProgressMax(uint32_t max);
  void SetProgressPosition(uint32_t position);
  // Any thread: shows position on the bar soon, without waiting for the
  // window. Positions posted before a blocking call are shown before it;
  // of several posted in a row only the latest is shown.
  void PostPosition(uint32_t position);

  std::unique_ptr<TztDatabase> FDatabase;  // the current database's catalogue
  QString FDatabaseName;  // database being shown or processed
  QString FKeyName;       // key being processed
  QString FDataFolder;    // data folder of the chosen application
  int32_t FStartTime = 0; // seconds of the system clock when the job started
  std::unique_ptr<TTovrinThread> FThread;  // the running job, or none

 private:
  friend class TTovrinThread;

  void CreateControls();
  void SetTabOrder();
  void ConnectHandlers();
  void ListApplications();
  void SetSelectionEnabled(bool enabled);
  // Asks the job to stop, waits for it while serving its blocking calls,
  // and frees it.
  void StopJob();

  uint32_t FBarMax = 0;    // the bar's scale as the engine gave it
  int FBarShift = 0;       // right shift that fits that scale into an int
  uint64_t FJobSerial = 0;    // serial number of the latest job
  bool FStopping = false;     // StopJob is waiting for the job
  std::atomic<uint32_t> FPostedPosition{0};  // latest position of PostPosition
  std::atomic<bool> FPositionPosted{false};  // a PostPosition call is queued
};

// The rebuild job. Created running; the window frees it after the job has
// ended. Every Sync* step runs on the user-interface thread while the
// worker waits.
class TTovrinThread : public QThread {
 public:
  explicit TTovrinThread(TTovrinMainForm* form, uint64_t job);
  // Waits for a worker that still runs. REQUIRES: the worker makes no more
  // blocking calls (it has ended, or the caller serves them).
  ~TTovrinThread() override;

  // True once Execute has returned; the window is then woken by an event.
  bool Ended() const { return FEnded.load(); }

 protected:
  void run() override;
  void Execute();

 private:
  // Runs step on the user-interface thread and waits until it is done.
  template <typename Step>
  void Synchronize(Step step);

  // One database of the job: its keys, then its delete list. False when a
  // failure stops the job.
  bool RebuildDatabase(int32_t selectedKey);
  // Rebuilds one catalogue field when it is a key. False on a failure that
  // stops the job.
  bool RebuildField(TztDatabase* database, const std::string& path,
                    int32_t field);
  void InstallCallbacks(TztDatabase* database);
  void RemoveCallbacks(TztDatabase* database);
  // Stops the engine's rebuild once the job has been asked to stop.
  void StopIfCancelled();
  std::string DatabasePath();

  // Engine callbacks (worker thread).
  void DoRange(uint32_t value);
  void DoPosition(uint32_t value);
  void DoStage(std::string text);

  // Steps on the user-interface thread.
  void SyncSelectDatabase();
  void SyncShowKey();
  void SyncRange();
  void SyncStatus();
  void SyncFinished();

  TTovrinMainForm* FForm;
  int32_t FDatabaseIndex = 0;
  uint32_t FProgressMax = 0;
  QString FStatusText;
  const uint64_t FJob;             // serial number given by the window
  TztDatabase* FWorking = nullptr; // the database the engine works on, if any
  RebuildOptions FOptions;         // read when the job starts
  TProgressGate FGate;
  std::atomic<bool> FEnded{false};
};

}  // namespace zt
