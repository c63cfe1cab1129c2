/*
 * Fills three dependent lists, applications from the registry, their databases and the key fields
 * of one database, and starts and stops the job that works on the selection. Choosing an item runs
 * a handler that refills the next list and decides whether pTovrin is enabled. FThread is set
 * exactly while the form holds a job: it blocks a second start and the closing of the window, and
 * either OnJobDone or StopJob clears it. The worker's progress reaches the bar through two atomics
 * and a posted call. Shutdown has to run before the form is destroyed.
 */
#include "Form.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <new>

#include "Job.h"
#include "core/Database.h"
#include "core/Db.h"
#include "core/Dbdir.h"
#include "core/Dbpath.h"
#include "core/Dbtypes.h"
#include "platform/Platform.h"
#include "rebuild/Rebuild.h"

namespace zt {

namespace {

constexpr char kApplicationsKey[] = "Software\\Morlake";
// A file time counts units of 100 ns.
constexpr uint64_t kFileTimeUnitsPerSecond = 10'000'000;

// An application named X gives Software\Morlake\X\Paths.
std::string ApplicationPathsKey(const std::string& application) {
  return std::string(kApplicationsKey) + "\\" + application + "\\Paths";
}

// Case-blind order of ASCII letters; other bytes as they are.
int CompareText(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The cast matters: tolower is undefined for the negative values a plain char can hold.
    int x = std::tolower(static_cast<unsigned char>(a[i]));
    int y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal beginnings the shorter text comes first, so "Key" precedes "Key 1".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

// The folder is expected without a trailing separator; GetDataFolder strips it.
std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

// 3725 seconds give 1 hour, then 125 / 60 = 2 minutes and 5 left over: "01:02:05". Hours do not
// wrap at 24, so 360000 seconds show as "100:00:00".
std::string ElapsedText(int32_t seconds) {
  int32_t hours = seconds / 3600;
  int32_t minutes = (seconds - hours * 3600) / 60;
  int32_t rest = seconds - hours * 3600 - minutes * 60;
  char text[40];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(hours),
                static_cast<int>(minutes), static_cast<int>(rest));
  return text;
}

std::string UnnamedKeyLabel(uint32_t kind, int ordinal) {
  const char* prefix = "Key ";
  if (kind == KIND_TREE) prefix = "Tree ";
  if (kind == KIND_HASH) prefix = "Hash ";
  if (kind == KIND_LIST) prefix = "List ";
  return prefix + std::to_string(ordinal);
}

// Binary search for the place after the last item not greater than text, so equal texts keep their
// order of insertion. The items must already be sorted by CompareText. For a, b, d and the text B:
// mid 1 is equal, low becomes 2; mid 2 is greater, high becomes 2; the result is 2.
size_t SortedPosition(const std::vector<TListItem>& items, const std::string& text) {
  size_t low = 0;
  size_t high = items.size();
  while (low < high) {
    size_t mid = (low + high) / 2;
    if (CompareText(items[mid].text, text) <= 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// ---- Form ------------------------------------------------------------------

TTovrinForm::TTovrinForm() = default;

// A window calls Shutdown first; by now there is no job left.
TTovrinForm::~TTovrinForm() = default;

void TTovrinForm::Shutdown() {
  // The job ends before FormDestroy frees FDatabase, which StopJob still needs for AbortRebuild.
  if (FThread) StopJob();
  FormDestroy();
}

std::vector<TListItem>& TTovrinForm::ListOf(TControl list) {
  if (list == TControl::pApplication) return FApplications;
  if (list == TControl::pDatabases) return FDatabases;
  return FKeys;
}

const std::vector<TListItem>& TTovrinForm::Items(TControl list) const {
  return const_cast<TTovrinForm*>(this)->ListOf(list);
}

void TTovrinForm::SetListItems(TControl list, std::vector<TListItem> items) {
  ListOf(list) = std::move(items);
  // Passes the stored list, since items has been moved from.
  SetItems(list, ListOf(list));
}

std::string TTovrinForm::SelectedText(TControl list) {
  const std::vector<TListItem>& items = ListOf(list);
  int index = ItemIndex(list);
  if (index < 0 || static_cast<size_t>(index) >= items.size()) return "";
  return items[static_cast<size_t>(index)].text;
}

// Choosing the current index again runs no handler. Otherwise the index is set first, because the
// handlers read the new selection through ItemIndex.
void TTovrinForm::SelectItem(TControl list, int index) {
  if (ItemIndex(list) == index) return;
  SetItemIndex(list, index);
  if (list == TControl::pApplication) pApplicationPropertiesChange();
  if (list == TControl::pDatabases) pDatabasesPropertiesChange();
  if (list == TControl::pKeys) pKeysPropertiesChange();
}

// ---- Discovery -------------------------------------------------------------

void TTovrinForm::ListApplications() {
  platform::Env* env = platform::CurrentEnv();
  std::vector<TListItem> items;
  for (const std::string& name :
       env->RegistrySubkeys(platform::Hive::kLocalMachine, kApplicationsKey)) {
    std::string server;
    // The value is read only to learn whether it exists: a subkey without a data folder is not an
    // application to list.
    if (env->ReadRegistryValue(platform::Hive::kLocalMachine, ApplicationPathsKey(name),
                               DATA_FOLDER_VALUE, &server)) {
      items.push_back({name, 0});
    }
  }
  SetListItems(TControl::pApplication, std::move(items));
}

std::string TTovrinForm::GetDataFolder(const std::string& application) {
  std::string folder;
  if (!platform::CurrentEnv()->ReadRegistryValue(platform::Hive::kLocalMachine,
                                                 ApplicationPathsKey(application),
                                                 DATA_FOLDER_VALUE, &folder)) {
    return "";
  }
  // Either separator: both mean the same to the engine.
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) {
    // "C:\" becomes "C:", and JoinPath puts the separator back: "C:/ORDERS".
    folder.pop_back();
  }
  return folder;
}

void TTovrinForm::FillDatabases(const std::string& folder) {
  bool found = false;
  std::vector<TListItem> items;
  // The file search reads local and network folders only; a server's
  // address is a folder it cannot read.
  if (!IsRemoteAddress(folder)) {
    TztdbDir dir;
    for (int32_t more = dir.FindFirst(JoinPath(folder, "*.zt")); more == 1;
         more = dir.FindNext()) {
      if (dir.Attributes & platform::kAttrDirectory) continue;
      size_t dot = dir.FileName.find('.');
      // A name that starts with a dot has no base name to list.
      if (dot == std::string::npos || dot == 0) continue;
      std::string name = dir.FileName.substr(0, dot);
      // ORDERS.zt and ORDERS.V2.zt both stand for ORDERS: list it once.
      bool listed = std::any_of(items.begin(), items.end(), [&](const TListItem& item) {
        return CompareText(item.text, name) == 0;
      });
      // The check for a listed name comes first, which spares opening that database again.
      if (listed || !DatabaseHasKeys(folder, name)) continue;
      items.insert(items.begin() + static_cast<ptrdiff_t>(SortedPosition(items, name)),
                   {name, 0});
      found = true;
    }
    dir.FindEnd();
  }
  SetListItems(TControl::pDatabases, std::move(items));
  SetSelectionEnabled(found);
  // An empty FDataFolder makes FillKeys return without opening anything.
  FDataFolder = found ? folder : std::string();
}

// Uses a database object of its own, so the one in FDatabase is not disturbed. The loop needs no
// field count: GetField fails past the last field, which means no key was found.
bool TTovrinForm::DatabaseHasKeys(const std::string& folder, const std::string& name) {
  std::unique_ptr<TztDatabase> database(new (std::nothrow) TztDatabase);
  if (!database) return false;
  if (database->OpenCatalogue(JoinPath(folder, name)) != DB_OK) return false;
  for (int32_t i = 0;; ++i) {
    int32_t kind = 0;
    if (database->GetField(i, nullptr, nullptr, &kind, nullptr) != DB_OK) return false;
    if (KeyKind(static_cast<uint32_t>(kind)) != KIND_NONE) return true;
  }
}

void TTovrinForm::FillKeys(const std::string& name) {
  FDatabase.reset();
  if (FDataFolder.empty()) return;
  FDatabase.reset(new (std::nothrow) TztDatabase);
  if (!FDatabase) return;
  if (FDatabase->OpenCatalogue(JoinPath(FDataFolder, name)) != DB_OK) {
    ShowBox("Can not open database " + name, kTovrinError, TBoxIcon::kInformation);
    return;
  }
  std::vector<TListItem> items;
  // Sized so that a kind up to KIND_MASK is a valid index.
  int counters[KIND_MASK + 1] = {};
  int32_t kind = 0;
  for (int32_t i = 0; FDatabase->GetField(i, nullptr, nullptr, &kind, nullptr) == DB_OK;
       ++i) {
    uint32_t keyKind = KeyKind(static_cast<uint32_t>(kind));
    if (keyKind == KIND_NONE) continue;
    // Named keys count too: an unnamed tree key after a named one is labelled "Tree 2".
    ++counters[keyKind];
    std::string fieldName;
    FDatabase->GetFieldName(i, &fieldName);
    std::string label =
        fieldName.empty() ? UnnamedKeyLabel(keyKind, counters[keyKind]) : fieldName;
    // The item carries its field number, because sorting separates the two: fields NAME (0) and ID
    // (1) are listed as ID with 1, then NAME with 0.
    items.insert(items.begin() + static_cast<ptrdiff_t>(SortedPosition(items, label)),
                 {label, i});
  }
  SetListItems(TControl::pKeys, std::move(items));
}

void TTovrinForm::SetSelectionEnabled(bool enabled) {
  for (TControl control :
       {TControl::pDatabaseLabel, TControl::pDatabases, TControl::pAllDatabases,
        TControl::pKeyLabel, TControl::pKeys, TControl::pAllKeys, TControl::pTimerLabel,
        TControl::pTimer, TControl::pStatusLabel, TControl::pStatus}) {
    SetEnabled(control, enabled);
  }
}

// ---- Event handlers --------------------------------------------------------

void TTovrinForm::FormCreate() { ListApplications(); }

void TTovrinForm::FormDestroy() { FDatabase.reset(); }

void TTovrinForm::FormCloseQuery(bool& canClose) { canClose = FThread == nullptr; }

void TTovrinForm::pApplicationPropertiesChange() {
  std::string folder = GetDataFolder(SelectedText(TControl::pApplication));
  if (!folder.empty()) {
    FillDatabases(folder);
  } else {
    SetSelectionEnabled(false);
  }
}

void TTovrinForm::pDatabasesPropertiesChange() {
  // Emptied first, so a database that cannot be opened shows no keys. No key is selected
  // afterwards, which is why only All Keys can enable the button here.
  SetListItems(TControl::pKeys, {});
  if (ItemIndex(TControl::pDatabases) >= 0) FillKeys(SelectedText(TControl::pDatabases));
  SetEnabled(TControl::pTovrin, Checked(TControl::pAllKeys));
}

void TTovrinForm::pKeysPropertiesChange() {
  // During a job, selecting a key must not enable the button.
  if (ItemIndex(TControl::pDatabases) >= 0 && !FThread) SetEnabled(TControl::pTovrin, true);
}

void TTovrinForm::pAllDatabasesClick() {
  if (Checked(TControl::pAllDatabases)) {
    SetEnabled(TControl::pTovrin,
               ItemIndex(TControl::pKeys) >= 0 || Checked(TControl::pAllKeys));
  } else if (ItemIndex(TControl::pDatabases) < 0) {
    SetEnabled(TControl::pTovrin, false);
  }
}

void TTovrinForm::pAllKeysClick() {
  if (Checked(TControl::pAllKeys)) {
    // A job needs both halves of a choice: some key, here all of them, and a database or all
    // databases. Clearing the box turns the button off only if no single key is selected.
    SetEnabled(TControl::pTovrin,
               ItemIndex(TControl::pDatabases) >= 0 || Checked(TControl::pAllDatabases));
  } else if (ItemIndex(TControl::pKeys) < 0) {
    SetEnabled(TControl::pTovrin, false);
  }
}

void TTovrinForm::pTovrinClick() {
  if (FThread) return;
  SetEnabled(TControl::pTovrin, false);
  SetEnabled(TControl::pDatabases, false);
  SetEnabled(TControl::pKeys, false);
  SetEnabled(TControl::pApplication, false);
  SetText(TControl::pCancel, kCancelCaption);
  // Set before the clock starts, since pTimerClockTimer subtracts it.
  FStartTime = NowSeconds();
  SetClockRunning(true);
  // The job's first call onto this thread waits until this handler returns.
  FThread = std::make_unique<TTovrinThread>(this, ++FJobSerial);
}

void TTovrinForm::pCancelClick() {
  if (!FThread) {
    CloseWindow();
    return;
  }
  // Returns only when the worker has ended, so the controls are enabled again with no job left.
  StopJob();
  SetText(TControl::pCancel, kCloseCaption);
  SetEnabled(TControl::pTovrin, true);
  SetEnabled(TControl::pDatabases, true);
  SetEnabled(TControl::pKeys, true);
  SetClockRunning(false);
}

// FThread must be set; both callers check it.
void TTovrinForm::StopJob() {
  FThread->Terminate();
  if (FDatabase) AbortRebuild(FDatabase.get());
  // A plain wait would deadlock on a worker blocked in a call onto this
  // thread: serve such calls until the job has ended.
  FStopping = true;
  // The pointer stays valid during the wait: FStopping makes OnJobDone leave FThread alone.
  TTovrinThread* job = FThread.get();
  ServeUntil([job] { return job->Ended(); });
  FStopping = false;
  FThread.reset();
}

void TTovrinForm::pTimerClockTimer() {
  // Unsigned subtraction stays right when the 32-bit count passes the sign bit: 0x80000000 -
  // 0x7FFFFFFF is 1, where signed arithmetic would overflow.
  int32_t elapsed = static_cast<int32_t>(static_cast<uint32_t>(NowSeconds()) -
                                         static_cast<uint32_t>(FStartTime));
  std::string text = ElapsedText(elapsed);
  if (Text(TControl::pTimer) != text) SetText(TControl::pTimer, text);
}

void TTovrinForm::OnJobDone(uint64_t job) {
  // An end that StopJob is waiting for, or one of a job already freed, is
  // not ours to handle.
  if (!FThread || FStopping || job != FJobSerial) return;
  FThread.reset();
}

// The seconds are cut to their low 32 bits, so a result means something only as the difference
// from another one.
int32_t TTovrinForm::NowSeconds() {
  uint64_t seconds = platform::CurrentEnv()->NowFileTime() / kFileTimeUnitsPerSecond;
  return static_cast<int32_t>(static_cast<uint32_t>(seconds));
}

// The bar takes int values, so a larger maximum is halved until it fits: 4,000,000,000 exceeds
// INT_MAX, FBarShift becomes 1 and the range 2,000,000,000. SetProgressPosition shifts by the same
// amount, so the maximum has to be set before positions.
void TTovrinForm::SetProgressMax(uint32_t max) {
  FBarMax = max;
  FBarShift = 0;
  while ((max >> FBarShift) > static_cast<uint32_t>(INT_MAX)) ++FBarShift;
  int top = static_cast<int>(max >> FBarShift);
  // An empty scale shows an empty bar rather than a busy indicator.
  SetBarRange(std::max(top, 1));
}

void TTovrinForm::SetProgressPosition(uint32_t position) {
  position = std::min(position, FBarMax);
  SetBarPosition(static_cast<int>(position >> FBarShift));
}

// Keeps at most one call waiting in the window's queue. If 10, 20 and 30 arrive before the window
// gets to it, only the first posts, and the bar goes straight to 30. The position is stored before
// the flag is tested, so the waiting call finds it.
void TTovrinForm::PostPosition(uint32_t position) {
  FPostedPosition.store(position);
  if (FPositionPosted.exchange(true)) return;
  PostToWindow([this] { FlushPosition(); });
}

void TTovrinForm::FlushPosition() {
  // The flag is cleared before the position is read: a position stored after the read then finds
  // it false and posts again, so the last one is not lost.
  if (FPositionPosted.exchange(false)) SetProgressPosition(FPostedPosition.load());
}

}  // namespace zt
