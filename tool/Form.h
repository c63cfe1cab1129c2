// Tovrin's window without a window system: what the window lists, which
// control is enabled when, the captions it changes, the elapsed time and the
// progress bar's scale, and the ownership of the current database and of the
// running job.
//
// TTovrinForm is the base of each window (Qt on Linux, Win32 on Windows). It
// holds the handlers and the rules; the window supplies the controls through
// the pure virtual calls below and calls the handlers from its own events.
// The lists' items (text and the catalogue index each carries) are kept here
// and handed to the window whole; the window keeps which item is selected,
// the check boxes' states and the texts of the edits.
//
// Threads: every member runs on the window's thread, except RunOnWindow,
// PostToWindow and PostJobDone, which the job calls from its worker. The job
// (Job.h) reaches the window only through RunOnWindow, which runs a step on
// the window's thread while the worker waits.
//
// Ownership: the form owns FDatabase (the current database's catalogue) and
// FThread (the running job). A window's destructor calls Shutdown while its
// controls still exist.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zt {

class TztDatabase;
class TTovrinThread;

// The controls the rules address, by their names in the window.
enum class TControl {
  pDatabases,
  pCancel,
  pTovrin,
  pProgressBar,
  pStatus,
  pStatusLabel,
  pTimer,
  pTimerLabel,
  pAllKeys,
  pKeys,
  pKeyLabel,
  pAllDatabases,
  pDatabaseLabel,
  pApplication,
  cxLabel5,
};

enum class TBoxIcon { kInformation, kError };

// One item of a list: its text and, for keys, the catalogue index of its
// field.
struct TListItem {
  std::string text;
  int32_t data = 0;
  bool operator==(const TListItem&) const = default;
};

constexpr char kCloseCaption[] = "&Close";
constexpr char kCancelCaption[] = "&Cancel";
constexpr char kTovrinComplete[] = "Tovrin complete";
constexpr char kTovrinAborted[] = "Tovrin aborted";
constexpr char kDatabaseError[] = "Database Error";
constexpr char kTovrinError[] = "Tovrin Error";
constexpr int kTimerIntervalMs = 1000;

// Folder and database name joined into a database path.
std::string JoinPath(const std::string& folder, const std::string& name);

// The elapsed-time text: "%02d:%02d:%02d" of hours (not wrapped at 24),
// minutes and seconds.
std::string ElapsedText(int32_t seconds);

// The label of a key whose field has no name: its kind and its ordinal among
// the keys of that kind ("Tree 2").
std::string UnnamedKeyLabel(uint32_t kind, int ordinal);

// Where text goes in a list kept in case-blind text order: after the items
// it equals.
size_t SortedPosition(const std::vector<TListItem>& items, const std::string& text);

class TTovrinForm {
 public:
  TTovrinForm();
  virtual ~TTovrinForm();
  TTovrinForm(const TTovrinForm&) = delete;
  TTovrinForm& operator=(const TTovrinForm&) = delete;

  // ---- What each window supplies (window thread) ---------------------------

  virtual void SetEnabled(TControl control, bool enabled) = 0;
  virtual bool Checked(TControl box) = 0;
  // The text of an edit or the caption of a button.
  virtual std::string Text(TControl control) = 0;
  virtual void SetText(TControl control, const std::string& text) = 0;
  // Replaces the items of a list; none is selected afterwards. Runs no
  // handler.
  virtual void SetItems(TControl list, const std::vector<TListItem>& items) = 0;
  // The selected item of a list, -1 for none.
  virtual int ItemIndex(TControl list) = 0;
  // Selects an item (-1: none) without running the list's handler.
  virtual void SetItemIndex(TControl list, int index) = 0;
  virtual void SetClockRunning(bool running) = 0;
  // The progress bar's scale and position, both within int.
  virtual void SetBarRange(int max) = 0;
  virtual void SetBarPosition(int position) = 0;
  // A message box with an OK button, owned by the window; returns when the
  // user has closed it.
  virtual void ShowBox(const std::string& text, const std::string& caption,
                       TBoxIcon icon) = 0;
  // Asks the window to close (through FormCloseQuery).
  virtual void CloseWindow() = 0;
  // Runs the window's thread until ended() is true, carrying out the job's
  // RunOnWindow and PostToWindow calls meanwhile but no user input. Woken by
  // a PostToWindow call.
  virtual void ServeUntil(const std::function<bool()>& ended) = 0;

  // ---- What each window supplies (any thread) ------------------------------

  // Runs step on the window's thread and returns when it is done.
  virtual void RunOnWindow(const std::function<void()>& step) = 0;
  // Runs step on the window's thread soon; returns at once.
  virtual void PostToWindow(std::function<void()> step) = 0;
  // Tells the window that job has ended: OnJobDone(job) on its thread soon.
  virtual void PostJobDone(uint64_t job) = 0;

  // ---- Discovery -------------------------------------------------------------

  // The data folder registered for the application, without one trailing
  // separator; "" when none is registered.
  std::string GetDataFolder(const std::string& application);
  // Lists the databases of folder that have a key; enables the ten selection
  // controls and sets FDataFolder when there is one, else disables them and
  // empties FDataFolder.
  void FillDatabases(const std::string& folder);
  // True when the catalogue of folder/name holds a key field.
  bool DatabaseHasKeys(const std::string& folder, const std::string& name);
  // Replaces FDatabase with the catalogue of the database name of FDataFolder
  // and lists its keys. When the catalogue cannot be read, shows a box and
  // keeps the old key items (FDatabase then has no fields).
  void FillKeys(const std::string& name);

  // ---- Event handlers ----------------------------------------------------------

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
  void OnJobDone(uint64_t job);

  // Cancels a job that still runs, then frees FDatabase. For the window's
  // destructor, while its controls exist.
  void Shutdown();

  bool JobRunning() const { return FThread != nullptr; }
  const std::vector<TListItem>& Items(TControl list) const;

 protected:
  friend class TTovrinThread;

  // The system clock in whole seconds, as a signed 32-bit number.
  static int32_t NowSeconds();
  // The progress bar on the engine's unsigned scale.
  void SetProgressMax(uint32_t max);
  void SetProgressPosition(uint32_t position);
  // Any thread: shows position on the bar soon. Of several posted in a row
  // only the latest is shown, and one posted before a RunOnWindow step is
  // shown before that step runs (FlushPosition).
  void PostPosition(uint32_t position);
  // Window thread: shows a posted position not yet shown.
  void FlushPosition();

  // The selected item's text, "" for none.
  std::string SelectedText(TControl list);
  // Selects an item and runs the list's handler when the selection changed,
  // as a user's choice would.
  void SelectItem(TControl list, int index);

  std::unique_ptr<TztDatabase> FDatabase;  // the current database's catalogue
  std::string FDatabaseName;  // database being shown or processed
  std::string FKeyName;       // key being processed
  std::string FDataFolder;    // data folder of the chosen application
  int32_t FStartTime = 0;     // seconds of the system clock when the job started
  std::unique_ptr<TTovrinThread> FThread;  // the running job, or none

 private:
  void ListApplications();
  void SetSelectionEnabled(bool enabled);
  void SetListItems(TControl list, std::vector<TListItem> items);
  std::vector<TListItem>& ListOf(TControl list);
  // Asks the job to stop, waits for it while serving its calls, frees it.
  void StopJob();

  std::vector<TListItem> FApplications;
  std::vector<TListItem> FDatabases;
  std::vector<TListItem> FKeys;
  uint32_t FBarMax = 0;     // the bar's scale as the engine gave it
  int FBarShift = 0;        // right shift that fits that scale into an int
  uint64_t FJobSerial = 0;  // serial number of the latest job
  bool FStopping = false;   // StopJob is waiting for the job
  std::atomic<uint32_t> FPostedPosition{0};  // latest position of PostPosition
  std::atomic<bool> FPositionPosted{false};  // one not shown yet
};

}  // namespace zt
