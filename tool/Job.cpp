/*
 * Drives the rebuild from a worker thread: Execute reads the selection, RebuildDatabase takes the
 * chosen databases in list order, and RebuildField handles one catalogue field. Engine reports
 * come back on the worker through the installed callbacks; a range or stage report blocks until
 * the window has taken it, while positions pass through the gate and are posted without waiting.
 * The database object belongs to the form and FillKeys replaces it, so its pointer is fetched
 * again after such a call. Failure travels upwards as a false return, cancellation as the
 * Terminated flag tested between steps and at engine reports.
 */
#include "Job.h"

#include <algorithm>
#include <cstdio>

#include "base/Dbstatus.h"
#include "core/Database.h"
#include "core/Dbtypes.h"
#include "platform/Platform.h"

namespace zt {

namespace {
// Set only while Execute runs on that worker, so Current() gives null on the window's thread.
thread_local TTovrinThread* tCurrentJob = nullptr;
}  // namespace

int ProgressPercent(uint32_t position, uint32_t max) {
  if (max == 0) return 0;
  // Capping at max keeps the result at 100 or below. The 64-bit type keeps the product from
  // wrapping: 50,000,000 of 100,000,000 gives 5,000,000,000, too large for 32 bits, and then 50.
  uint64_t shown = std::min(position, max);
  return static_cast<int>(shown * 100 / max);
}

void TProgressGate::Reset(uint32_t max) {
  max_ = max;
  // This alone makes the next Pass succeed, so the old position and time may stay from the
  // previous scale.
  shown_percent_ = -1;
}

bool TProgressGate::Pass(uint32_t position, Clock::time_point now) {
  int percent = ProgressPercent(position, max_);
  // Percentages round down: on a scale of 1000, positions 10 to 19 are all 1%. Once 10 has been
  // shown, 15 passes only through the time test below, and 20 passes at once.
  bool moved = shown_percent_ < 0 || percent != shown_percent_;
  bool due = position != shown_position_ && now - shown_at_ >= kInterval;
  if (!moved && !due) return false;
  shown_percent_ = percent;
  shown_position_ = position;
  shown_at_ = now;
  return true;
}

RebuildOptions ReadTovrinSettings() {
  RebuildOptions options;
  std::string text;
  uint64_t bytes = 0;
  // The order matters: text is parsed only if it was read, and bytes compared only if parsing
  // succeeded. A size below the least is ignored, not raised to it.
  if (platform::CurrentEnv()->ReadRegistryValue(platform::Hive::kCurrentUser,
                                                TOVRIN_SETTINGS_KEY, TOVRIN_MEMORY_VALUE,
                                                &text) &&
      ParseMemorySize(text, &bytes) && bytes >= TOVRIN_LEAST_MEMORY) {
    options.memoryBudget = bytes;
  }
  return options;
}

// ---- Job -------------------------------------------------------------------

TTovrinThread::TTovrinThread(TTovrinForm* form, uint64_t job)
    : FForm(form), FJob(job), FWorker([this] { Run(); }) {}

TTovrinThread::~TTovrinThread() {
  // A thread stays joinable after its function has returned, so an ended job is joined here too;
  // destroying it unjoined would terminate the program.
  if (FWorker.joinable()) FWorker.join();
}

TTovrinThread* TTovrinThread::Current() { return tCurrentJob; }

void TTovrinThread::Run() {
  tCurrentJob = this;
  Execute();
  tCurrentJob = nullptr;
  // Must precede the post: a window woken by the empty step then finds Ended() true. The other way
  // round it could look too early and go back to waiting.
  FEnded = true;
  // Wakes a window that waits for the end (StopJob).
  FForm->PostToWindow([] {});
}

void TTovrinThread::Synchronize(const std::function<void()>& step) {
  // Capturing step by reference is sound because RunOnWindow returns only after it has run.
  // Flushing first keeps a position of the old scale from being shown after a new range.
  FForm->RunOnWindow([&] {
    FForm->FlushPosition();
    step();
  });
}

void TTovrinThread::Execute() {
  FOptions = ReadTovrinSettings();
  int32_t first = 0;
  // With last below first the loop does not run, which is the outcome when nothing is selected or
  // the list is empty. Three databases with all checked give 0 to 2; a single selection of 1 gives
  // 1 to 1.
  int32_t last = -1;
  int32_t selectedKey = -1;
  Synchronize([&] {
    int selected = FForm->ItemIndex(TControl::pDatabases);
    if (FForm->Checked(TControl::pAllDatabases)) {
      last = static_cast<int32_t>(FForm->Items(TControl::pDatabases).size()) - 1;
    } else if (selected >= 0) {
      first = last = selected;
    }
    // Remembered as a position now, because FillKeys refills the key list for each database and
    // setting items clears the selection.
    selectedKey = FForm->ItemIndex(TControl::pKeys);
  });
  bool ok = true;
  for (FDatabaseIndex = first; FDatabaseIndex <= last && ok && !Terminated();
       ++FDatabaseIndex) {
    ok = RebuildDatabase(selectedKey);
  }
  // Reached after a failure as well, so the controls are enabled again and the end is posted. A
  // job seen as cancelled skips it.
  if (!Terminated()) Synchronize([this] { SyncFinished(); });
}

bool TTovrinThread::RebuildDatabase(int32_t selectedKey) {
  TztDatabase* database = nullptr;
  std::string path;
  bool allKeys = false;
  int32_t keyField = -1;
  Synchronize([&] {
    const std::vector<TListItem>& databases = FForm->Items(TControl::pDatabases);
    if (static_cast<size_t>(FDatabaseIndex) >= databases.size()) return;
    FForm->FDatabaseName = databases[static_cast<size_t>(FDatabaseIndex)].text;
    FForm->FillKeys(FForm->FDatabaseName);
    if (FForm->FDatabase) {
      SyncSelectDatabase();
      // The change handler may have replaced the database object.
      database = FForm->FDatabase.get();
    }
    if (!database) {
      FForm->ShowBox("Can not open database", kDatabaseError, TBoxIcon::kError);
      return;
    }
    path = JoinPath(FForm->FDataFolder, FForm->FDatabaseName);
    allKeys = FForm->Checked(TControl::pAllKeys);
    const bool catalogueRead = database->FieldCount > 0;
    const std::vector<TListItem>& keys = FForm->Items(TControl::pKeys);
    // The key at the same list position in every database; none when this
    // database has fewer keys.
    if (selectedKey >= 0 && static_cast<size_t>(selectedKey) < keys.size()) {
      // Turns the list position into a catalogue index: if the items carry fields 1, 4 and 7,
      // position 2 gives field 7.
      keyField = keys[static_cast<size_t>(selectedKey)].data;
    } else if (selectedKey >= 0 && !catalogueRead) {
      // A catalogue that cannot be read has no keys to list; the chosen
      // key still fails (-28) like any key, rather than being passed over.
      keyField = selectedKey;
    }
  });
  if (!database) return false;

  int32_t first = 0;
  int32_t last = -1;
  if (allKeys) {
    // Finds the last field by probing upwards: with five fields, 0 to 4 succeed and 5 fails,
    // leaving last at 4. Fields that are no keys are included here and passed over by
    // RebuildField.
    while (database->GetField(last + 1, nullptr, nullptr, nullptr, nullptr) == DB_OK) {
      ++last;
    }
  } else if (keyField >= 0) {
    first = last = keyField;
  }
  // The rebuild opens the database itself.
  database->Close();
  InstallCallbacks(database);
  bool ok = true;
  for (int32_t k = first; k <= last && ok && !Terminated(); ++k) {
    ok = RebuildField(database, path, k);
  }
  // Must come before the FillKeys below, which replaces the form's database and leaves this
  // pointer stale.
  RemoveCallbacks(database);
  if (ok && !Terminated()) {
    Synchronize([&] {
      FForm->FillKeys(FForm->FDatabaseName);
      database = FForm->FDatabase.get();
    });
    if (database) {
      database->Close();
      InstallCallbacks(database);
      RebuildDeleteList(database, path, FOptions);
      RemoveCallbacks(database);
    }
  }
  return ok;
}

bool TTovrinThread::RebuildField(TztDatabase* database, const std::string& path,
                                 int32_t field) {
  int32_t kind = 0;
  std::string name;
  const bool known = database->GetField(field, nullptr, nullptr, &kind, nullptr) == DB_OK;
  database->GetFieldName(field, &name);
  // A field outside the catalogue goes to the rebuild, which refuses it.
  if (known && KeyKind(static_cast<uint32_t>(kind)) == KIND_NONE) return true;
  int32_t listOptions = 0;
  int32_t listOrderField = 0;
  if (static_cast<uint32_t>(kind) == KIND_LIST) {
    database->GetListInfo(field, nullptr, &listOptions, &listOrderField);
  }
  Synchronize([&] {
    // Written on the window's thread, where SyncShowKey and the error text read it.
    FForm->FKeyName = name;
    SyncShowKey();
  });
  int32_t r = RebuildKey(database, path, field, listOptions, listOrderField, FOptions);
  // The open before the rebuild may have undone an earlier rebuild that was
  // killed; the user should know their key was put back.
  if (!database->RecoveryNote.empty()) {
    const std::string note = database->RecoveryNote;
    Synchronize([&] { FForm->ShowBox(note, kTovrinError, TBoxIcon::kInformation); });
  }
  // An abort is no failure, so no error box appears and true is returned; a cancelled job's loops
  // end through Terminated().
  if (r == DB_ABORTED) {
    FStatusText = kTovrinAborted;
    Synchronize([this] { SyncStatus(); });
    return true;
  }
  if (r != DB_OK) {
    Synchronize([&] {
      const std::string message = StatusMessage(r);
      // The first call only measures. The buffer gets one byte more for the terminating zero,
      // which the later resize drops: a length of 40 means 41 bytes, then 40. A negative result
      // leaves an empty text.
      int n = std::snprintf(nullptr, 0, "Can not tovrin database %s field %d (%s)\n%d %s",
                            FForm->FDatabaseName.c_str(), static_cast<int>(field),
                            FForm->FKeyName.c_str(), static_cast<int>(r), message.c_str());
      std::string text(static_cast<size_t>(std::max(n, 0)) + 1, '\0');
      std::snprintf(text.data(), text.size(),
                    "Can not tovrin database %s field %d (%s)\n%d %s",
                    FForm->FDatabaseName.c_str(), static_cast<int>(field),
                    FForm->FKeyName.c_str(), static_cast<int>(r), message.c_str());
      text.resize(static_cast<size_t>(std::max(n, 0)));
      FForm->ShowBox(text, kDatabaseError, TBoxIcon::kError);
    });
    return false;
  }
  return true;
}

void TTovrinThread::InstallCallbacks(TztDatabase* database) {
  // StopIfCancelled needs this pointer to reach the engine, so it is set before any callback can
  // fire.
  FWorking = database;
  database->OnRebuildRange = [this](uint32_t value) { DoRange(value); };
  database->OnRebuildPosition = [this](uint32_t value) { DoPosition(value); };
  database->OnRebuildStage = [this](std::string text) { DoStage(std::move(text)); };
}

// The object may outlive the job as the window's FDatabase; the callbacks
// must not outlive the job they point to.
void TTovrinThread::RemoveCallbacks(TztDatabase* database) {
  database->OnRebuildRange = nullptr;
  database->OnRebuildPosition = nullptr;
  database->OnRebuildStage = nullptr;
  FWorking = nullptr;
}

// A cancel that came before the engine set its flag would be lost; every
// report after the cancel asks again.
void TTovrinThread::StopIfCancelled() {
  if (Terminated() && FWorking) AbortRebuild(FWorking);
}

void TTovrinThread::DoRange(uint32_t value) {
  StopIfCancelled();
  FProgressMax = value;
  FGate.Reset(value);
  Synchronize([this] { SyncRange(); });
}

void TTovrinThread::DoPosition(uint32_t value) {
  StopIfCancelled();
  // The gate is used only on the worker and needs no lock.
  if (FGate.Pass(value, TProgressGate::Clock::now())) FForm->PostPosition(value);
}

void TTovrinThread::DoStage(std::string text) {
  StopIfCancelled();
  FStatusText = std::move(text);
  Synchronize([this] { SyncStatus(); });
}

void TTovrinThread::SyncSelectDatabase() {
  FForm->SelectItem(TControl::pDatabases, FDatabaseIndex);
}

void TTovrinThread::SyncShowKey() {
  const std::vector<TListItem>& keys = FForm->Items(TControl::pKeys);
  int found = -1;
  // Stops at the first item with that text; if none matches, -1 clears the selection.
  for (size_t i = 0; i < keys.size() && found < 0; ++i) {
    if (keys[i].text == FForm->FKeyName) found = static_cast<int>(i);
  }
  FForm->SelectItem(TControl::pKeys, found);
}

void TTovrinThread::SyncRange() { FForm->SetProgressMax(FProgressMax); }

void TTovrinThread::SyncStatus() { FForm->SetText(TControl::pStatus, FStatusText); }

void TTovrinThread::SyncFinished() {
  FForm->SetText(TControl::pStatus, kTovrinComplete);
  FForm->SetText(TControl::pCancel, kCloseCaption);
  FForm->SetEnabled(TControl::pTovrin, true);
  FForm->SetEnabled(TControl::pDatabases, true);
  FForm->SetEnabled(TControl::pKeys, true);
  FForm->SetClockRunning(false);
  // Only queues the notice, so the form does not free the job from within the job's own step.
  FForm->PostJobDone(FJob);
}

}  // namespace zt
