// Tovrin's Win32 window, created for real (under Wine on Linux) and driven
// through window messages: its layout, the state and text of every control
// after each step, the message boxes (recorded, not shown), Esc with an open
// list, a close refused during a job, and a job's key files against those of
// ztdb rebuild.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Job.h"
#include "MainWin.h"  // windows.h before commctrl.h

#include <commctrl.h>

#include "core/Database.h"
#include "core/Dbtypes.h"
#include "platform/Platform.h"
#include "test_util.h"

namespace zt::test {
namespace {

// Creates the real window over two registry applications in temporary folders, feeds it the
// messages a user's input would cause and compares what the controls then hold. Choose, Click and
// Key produce the input, and State condenses the controls into one string. Sent messages take
// effect before the call returns, while posted keys and the calls of a job's thread are served
// only inside Pump. HoldingEnv freezes a job at a known point, and Ztdb runs the external program
// that makes the reference files.
struct Box {
  std::wstring text, caption;
  UINT icon;
};

// Message boxes are collected in boxes in the order they are raised, so no modal loop stops a test
// and their text, caption and icon can be checked afterwards.
class RecordingForm : public TTovrinMainForm {
 public:
  RecordingForm() {
    QuitOnClose = false;
    // The ASSERT macros return from the function, which a constructor does not allow, so a failed
    // Create is only recorded and the test goes on.
    EXPECT_TRUE(Create(GetModuleHandleW(nullptr), SW_SHOWNORMAL));
  }
  void ShowMessageBox(const std::wstring& text, const std::wstring& caption,
                      UINT icon) override {
    boxes.push_back({text, caption, icon});
  }
  std::vector<Box> boxes;
};

// Serves the thread's messages, as the program's loop does, until done()
// holds; false on a timeout.
bool Pump(RecordingForm& form, const std::function<bool()>& done, int timeoutMs = 30000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  MSG msg;
  for (;;) {
    // The queue is drained before done() is asked, so the condition sees the effect of messages
    // already posted. Settle relies on this: its condition holds at once, and one drain is all it
    // needs.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // True means PreTranslate has used the message up, so it must not be dispatched as well.
      if (!form.PreTranslate(&msg)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Wakes on new input or after 20 ms, because done() may depend on something no message
    // announces, such as HoldingEnv's held.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}
void Settle(RecordingForm& form) { Pump(form, [] { return true; }); }

// The machine registry names folder as application name while it lives.
class Application {
 public:
  Application(std::wstring name, const std::string& folder) : name_(std::move(name)) {
    HKEY key = nullptr;
    std::wstring path = L"Software\\Morlake\\" + name_ + L"\\Paths";
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::wstring value = Widen(folder);
    // REG_SZ data is counted in bytes and includes the terminating null: a folder of 10 characters
    // takes 11 * 2 = 22 bytes.
    RegSetValueExW(key, L"Server", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  // Deletes the application's key together with its Paths subkey, so a form created later does not
  // list it.
  ~Application() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (L"Software\\Morlake\\" + name_).c_str());
  }

 private:
  std::wstring name_;
};

// Text past 255 characters is cut, since the buffer also holds the terminating null.
std::wstring WindowText(HWND h) {
  wchar_t text[256] = {};
  GetWindowTextW(h, text, 256);
  return text;
}

// Returns the item's index, or CB_ERR (-1) if no item has exactly this text. The start index -1
// searches from the first item.
int ItemOf(HWND box, const std::wstring& text) {
  return static_cast<int>(
      SendMessageW(box, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                   reinterpret_cast<LPARAM>(text.c_str())));
}

// A user's choice of an item: the selection and the notification.
void Choose(RecordingForm& form, TControl list, int index) {
  HWND box = form.Control(list);
  SendMessageW(box, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  // CB_SETCURSEL sends the parent no notification, so the one a user's choice would cause is sent
  // by hand; without it the form would not react to the new selection.
  SendMessageW(form.Handle(), WM_COMMAND,
               MAKEWPARAM(GetDlgCtrlID(box), CBN_SELCHANGE), reinterpret_cast<LPARAM>(box));
}
void Click(RecordingForm& form, TControl button) {
  SendMessageW(form.Control(button), BM_CLICK, 0, 0);
}
// A key pressed on the control that has the focus, through the loop.
void Key(RecordingForm& form, WPARAM key) {
  HWND focus = GetFocus();
  if (focus == nullptr) focus = form.Handle();
  // The keys are posted, not sent: a sent message goes straight to the window procedure and would
  // bypass PreTranslate in Pump.
  PostMessageW(focus, WM_KEYDOWN, key, 1);
  PostMessageW(focus, WM_KEYUP, key, 0xC0000001);
  Settle(form);
}

// Every control's enablement, in TControl order, as 1 and 0; then the
// check boxes, the selections, the button's caption and the status.
std::string State(RecordingForm& form) {
  // With only an application chosen, at index 0, the result is "110111111111111 .. 0,-1,-1 &Close
  // ": pTovrin, the third control, is off, no box is checked, two lists have no selection (-1),
  // and the empty status leaves a space at the end.
  std::string s;
  // cxLabel5 has to remain the last TControl value, as it ends this loop; a control added after it
  // would go unreported.
  for (int c = 0; c <= static_cast<int>(TControl::cxLabel5); ++c) {
    s += IsWindowEnabled(form.Control(static_cast<TControl>(c))) ? '1' : '0';
  }
  auto checked = [&](TControl c) {
    return SendMessageW(form.Control(c), BM_GETCHECK, 0, 0) == BST_CHECKED ? 'x' : '.';
  };
  auto sel = [&](TControl c) {
    return std::to_string(SendMessageW(form.Control(c), CB_GETCURSEL, 0, 0));
  };
  s += std::string(" ") + checked(TControl::pAllDatabases) + checked(TControl::pAllKeys);
  s += " " + sel(TControl::pApplication) + "," + sel(TControl::pDatabases) + "," +
       sel(TControl::pKeys);
  s += " " + Narrow(WindowText(form.Control(TControl::pCancel)));
  s += " " + Narrow(WindowText(form.Control(TControl::pStatus)));
  return s;
}

// Gives each test one application with the databases ORDERS and STOCK and one with an empty
// folder. Members are built in declaration order and destroyed in reverse, so a folder exists
// before its registry entry names it and outlives that entry.
class TovrinWin : public ::testing::Test {
 protected:
  void SetUp() override {
    Orders(data_.File("ORDERS"));
    Orders(data_.File("STOCK"));
  }
  // A database with a unique tree key, a text field and a hash key, some
  // records and a deleted one.
  static void Orders(const std::string& path) {
    // AddField binds these addresses and AddRecord stores what they hold at that moment, so v is
    // declared before db and outlives it.
    struct {
      int32_t id = 0;
      char note[12] = {};
      char name[16] = {};
      uint8_t status = 0;
    } v;
    TztDatabase db;
    ASSERT_EQ(db.AddField(KIND_TREE | KEY_UNIQUE, &v.id, TYPE_LONG, 1, "ID", ""), DB_OK);
    ASSERT_EQ(db.AddField(KIND_NONE, v.note, TYPE_STRING, 12, "NOTE", ""), DB_OK);
    ASSERT_EQ(db.AddField(KIND_HASH, v.name, TYPE_STRING, 16, "NAME", ""), DB_OK);
    ASSERT_EQ(db.AddField(KIND_NONE, &v.status, TYPE_REC_INFO, 1, "", ""), DB_OK);
    ASSERT_EQ(db.Create(path), DB_OK);
    for (int32_t i = 1; i <= 200; ++i) {
      // 211 is prime, so i = 1 to 200 give 200 different ids in scattered order, as the unique key
      // demands: 37, 74, 111, 148, 185, 11 and so on. The names repeat every 50 records, so each
      // of N0 to N49 occurs four times under the hash key.
      v.id = (i * 37) % 211;
      std::snprintf(v.name, sizeof v.name, "N%d", static_cast<int>(i % 50));
      ASSERT_EQ(db.AddRecord(), DB_OK);
    }
    // Id 37 belongs to the first record added (i = 1). GetRecord looks it up through field 0 with
    // the value in v.id, and DeleteRecord then removes the record just read.
    v.id = 37;
    ASSERT_EQ(db.GetRecord(0, KEY_EQUAL, 0), DB_OK);
    ASSERT_EQ(db.DeleteRecord(), DB_OK);
    ASSERT_EQ(db.Close(), DB_OK);
  }

  TempDir data_;
  TempDir empty_;
  Application sales_{L"TOVRINTEST SALES", data_.path()};
  Application spare_{L"TOVRINTEST SPARE", empty_.path()};
};

TEST_F(TovrinWin, LayoutCaptionsAndTabOrder) {
  RecordingForm form;
  HWND w = form.Handle();
  RECT client = {};
  GetClientRect(w, &client);
  EXPECT_EQ(client.right, 431);
  EXPECT_EQ(client.bottom, 153);
  LONG style = GetWindowLongW(w, GWL_STYLE);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_FALSE(style & WS_THICKFRAME);
  EXPECT_EQ(WindowText(w), L"Tovrin");
  LOGFONTW font = {};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(form.Control(TControl::pStatus), WM_GETFONT, 0, 0)),
             sizeof font, &font);
  // A negative height asks for characters 11 pixels high; a positive one would mean the height of
  // the whole cell.
  EXPECT_EQ(font.lfHeight, -11);
  EXPECT_STREQ(font.lfFaceName, L"Tahoma");

  const struct {
    TControl control;
    const wchar_t* cls;
    const wchar_t* caption;
    int left, top, width, height;  // -1: the control's own
  } rows[] = {
      {TControl::pDatabases, L"ComboBox", L"", 66, 38, 155, 21},
      {TControl::pCancel, L"Button", L"&Close", 351, 126, 75, 20},
      {TControl::pTovrin, L"Button", L"&Tovrin", 270, 126, 75, 20},
      {TControl::pProgressBar, PROGRESS_CLASSW, L"", 8, 126, 256, 20},
      {TControl::pStatus, L"Edit", L"", 66, 90, 360, 21},
      {TControl::pStatusLabel, L"Static", L"Status:", 27, 91, -1, -1},
      {TControl::pTimer, L"Edit", L"", 335, 64, 91, 21},
      {TControl::pTimerLabel, L"Static", L"Timer:", 302, 65, -1, -1},
      {TControl::pAllKeys, L"Button", L"All &Keys", 227, 64, 69, 21},
      {TControl::pKeys, L"ComboBox", L"", 66, 64, 155, 21},
      {TControl::pKeyLabel, L"Static", L"Key:", 41, 65, -1, -1},
      {TControl::pAllDatabases, L"Button", L"All &Databases", 227, 38, 121, 21},
      {TControl::pDatabaseLabel, L"Static", L"Database:", 14, 39, -1, -1},
      {TControl::pApplication, L"ComboBox", L"", 67, 8, 154, 21},
      {TControl::cxLabel5, L"Static", L"Application:", 8, 8, -1, -1},
  };
  for (const auto& row : rows) {
    HWND c = form.Control(row.control);
    SCOPED_TRACE(Narrow(row.caption) + " " + std::to_string(static_cast<int>(row.control)));
    wchar_t cls[64] = {};
    GetClassNameW(c, cls, 64);
    EXPECT_EQ(_wcsicmp(cls, row.cls), 0) << Narrow(cls);
    EXPECT_EQ(WindowText(c), row.caption);
    RECT r = {};
    GetWindowRect(c, &r);
    // GetWindowRect gives screen coordinates, while rows states client coordinates; the rectangle
    // is mapped as two points.
    MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, row.left);
    EXPECT_EQ(r.top, row.top);
    if (row.width >= 0) {
      EXPECT_EQ(r.right - r.left, row.width);
    }
    if (row.height >= 0) {
      EXPECT_EQ(r.bottom - r.top, row.height);
    }
  }
  EXPECT_TRUE(GetWindowLongW(form.Control(TControl::pStatus), GWL_STYLE) & ES_READONLY);
  EXPECT_FALSE(GetWindowLongW(form.Control(TControl::pTimer), GWL_STYLE) & ES_READONLY);
  for (TControl list : {TControl::pApplication, TControl::pDatabases, TControl::pKeys}) {
    // The combo box type is a value in the two low bits, not a set of flags: CBS_SIMPLE is 1,
    // CBS_DROPDOWN 2 and CBS_DROPDOWNLIST 3, so the bits are masked and compared.
    EXPECT_EQ(GetWindowLongW(form.Control(list), GWL_STYLE) & 3, CBS_DROPDOWNLIST);
  }

  // The tab order, with every control enabled; the progress bar takes no
  // focus.
  for (int c = 0; c <= static_cast<int>(TControl::cxLabel5); ++c) {
    // GetNextDlgTabItem skips disabled controls, and a new form has 11 of the 15 disabled.
    EnableWindow(form.Control(static_cast<TControl>(c)), TRUE);
  }
  std::vector<HWND> order;
  HWND at = form.Control(TControl::pApplication);
  // Follows the tab order until it returns to pApplication; the limit of 20 ends the loop if the
  // order runs into a cycle without that control.
  do {
    order.push_back(at);
    at = GetNextDlgTabItem(w, at, FALSE);
  } while (at != nullptr && at != order.front() && order.size() < 20);
  const std::vector<HWND> expected = {
      form.Control(TControl::pApplication), form.Control(TControl::pDatabases),
      form.Control(TControl::pStatus),      form.Control(TControl::pTimer),
      form.Control(TControl::pAllDatabases), form.Control(TControl::pKeys),
      form.Control(TControl::pAllKeys),     form.Control(TControl::pTovrin),
      form.Control(TControl::pCancel)};
  EXPECT_EQ(order, expected);
}

// Enablement in TControl order: pDatabases pCancel pTovrin pProgressBar
// pStatus pStatusLabel pTimer pTimerLabel pAllKeys pKeys pKeyLabel
// pAllDatabases pDatabaseLabel pApplication cxLabel5.
TEST_F(TovrinWin, EveryStepLeavesEveryControlAsTheRulesSay) {
  RecordingForm form;
  HWND apps = form.Control(TControl::pApplication);
  // The indexes are looked up because the machine may list other applications too.
  const int sales = ItemOf(apps, L"TOVRINTEST SALES");
  const int spare = ItemOf(apps, L"TOVRINTEST SPARE");
  ASSERT_GE(sales, 0);
  ASSERT_GE(spare, 0);
  const std::string s = std::to_string(sales);
  EXPECT_EQ(State(form), "010100000000011 .. -1,-1,-1 &Close ");
  // The steps form a chain, each starting from the state its predecessor left, so moving or
  // dropping one changes the states after it. The lists are sorted: database 0 is ORDERS and 1 is
  // STOCK, key 0 is ID and 1 is NAME. The third digit, pTovrin, turns on with the chosen key, off
  // when another database empties the key selection, on again with All Keys, and off once that box
  // is cleared with no key chosen.
  const struct {
    const char* step;
    std::function<void()> act;
    std::string state;
  } steps[] = {
      {"application", [&] { Choose(form, TControl::pApplication, sales); },
       "110111111111111 .. " + s + ",-1,-1 &Close "},
      {"database", [&] { Choose(form, TControl::pDatabases, 0); },
       "110111111111111 .. " + s + ",0,-1 &Close "},
      {"key", [&] { Choose(form, TControl::pKeys, 1); },
       "111111111111111 .. " + s + ",0,1 &Close "},
      {"another database clears the key", [&] { Choose(form, TControl::pDatabases, 1); },
       "110111111111111 .. " + s + ",1,-1 &Close "},
      {"all keys", [&] { Click(form, TControl::pAllKeys); },
       "111111111111111 .x " + s + ",1,-1 &Close "},
      {"all databases", [&] { Click(form, TControl::pAllDatabases); },
       "111111111111111 xx " + s + ",1,-1 &Close "},
      {"all keys off, no key", [&] { Click(form, TControl::pAllKeys); },
       "110111111111111 x. " + s + ",1,-1 &Close "},
      {"an application without databases", [&] { Choose(form, TControl::pApplication, spare); },
       "010100000000011 x. " + std::to_string(spare) + ",-1,-1 &Close "},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    step.act();
    Settle(form);
    EXPECT_EQ(State(form), step.state);
  }
  EXPECT_TRUE(form.boxes.empty());
}

TEST_F(TovrinWin, EscClosesAnOpenListOnlyElseTheWindow) {
  RecordingForm form;
  HWND apps = form.Control(TControl::pApplication);
  // Key posts to the control with the focus, so the list needs it for Esc to arrive where a user's
  // would.
  SetFocus(apps);
  SendMessageW(apps, CB_SHOWDROPDOWN, TRUE, 0);
  Settle(form);
  ASSERT_NE(SendMessageW(apps, CB_GETDROPPEDSTATE, 0, 0), 0);
  Key(form, VK_ESCAPE);
  EXPECT_EQ(SendMessageW(apps, CB_GETDROPPEDSTATE, 0, 0), 0);
  ASSERT_TRUE(IsWindow(form.Handle()));
  // Esc on the cancel button's own path with a list open closes the list.
  SendMessageW(apps, CB_SHOWDROPDOWN, TRUE, 0);
  SendMessageW(form.Handle(), WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  EXPECT_EQ(SendMessageW(apps, CB_GETDROPPEDSTATE, 0, 0), 0);
  ASSERT_TRUE(IsWindow(form.Handle()));
  // With no list open the same key closes the window, and Handle() then gives null.
  Key(form, VK_ESCAPE);
  EXPECT_EQ(form.Handle(), nullptr);
}

// Holds the worker at the creation of one key file until the job is told
// to stop.
class HoldingEnv : public platform::EnvWrapper {
 public:
  // Installs itself as the current environment for as long as it lives. Declare it before the
  // form, so that the form, and any job it still has, is gone before the environment is.
  explicit HoldingEnv(std::string keyFile)
      : EnvWrapper(platform::Env::Default()), key_file_(std::move(keyFile)) {
    platform::SetCurrentEnv(this);
  }
  ~HoldingEnv() override { platform::SetCurrentEnv(nullptr); }
  platform::Error OpenFile(const std::string& name, uint32_t access, uint32_t share,
                           platform::Disposition disposition,
                           std::unique_ptr<platform::File>* file) override {
    TTovrinThread* job = TTovrinThread::Current();
    // Holds only a job's thread that creates exactly this file; opens made outside a job pass
    // straight through. The name is compared as text, so keyFile has to be spelt as the engine
    // builds the path.
    if (disposition == platform::Disposition::kCreateAlways && name == key_file_ &&
        job != nullptr) {
      // Set before the wait, so the test can tell that the worker has arrived. The loop ends once
      // StopJob has called Terminate.
      held = true;
      while (!job->Terminated()) target()->SleepMs(1);
    }
    return target()->OpenFile(name, access, share, disposition, file);
  }
  // Written by the job's thread and read by the test's, hence atomic.
  std::atomic<bool> held{false};

 private:
  std::string key_file_;
};

TEST_F(TovrinWin, CloseIsRefusedDuringAJobAndEscCancelsIt) {
  HoldingEnv env(data_.File("ORDERS.t01"));
  RecordingForm form;
  Choose(form, TControl::pApplication, ItemOf(form.Control(TControl::pApplication),
                                              L"TOVRINTEST SALES"));
  Click(form, TControl::pAllDatabases);
  Click(form, TControl::pAllKeys);
  Click(form, TControl::pTovrin);
  EXPECT_TRUE(form.JobRunning());
  EXPECT_TRUE(form.ClockRunning());
  EXPECT_EQ(WindowText(form.Control(TControl::pCancel)), L"&Cancel");
  // Serves the worker's calls onto this thread until it stops at the key file; from here the job
  // cannot finish by itself during the checks below.
  ASSERT_TRUE(Pump(form, [&] { return env.held.load(); }));
  // FormCloseQuery denies the close as long as the form holds a job, so the window must survive.
  SendMessageW(form.Handle(), WM_CLOSE, 0, 0);
  ASSERT_TRUE(IsWindow(form.Handle()));
  EXPECT_FALSE(IsWindowEnabled(form.Control(TControl::pApplication)));
  EXPECT_FALSE(IsWindowEnabled(form.Control(TControl::pKeys)));
  // The job's choice of its database may enable the button again; a click
  // then does nothing.
  Click(form, TControl::pTovrin);
  EXPECT_TRUE(form.JobRunning());
  EXPECT_TRUE(env.held.load());
  SetFocus(form.Control(TControl::pStatus));
  // Esc leads to pCancelClick, whose StopJob waits for the worker, so the job is gone when Key
  // returns and no further Pump is needed.
  Key(form, VK_ESCAPE);
  EXPECT_FALSE(form.JobRunning());
  EXPECT_FALSE(form.ClockRunning());
  EXPECT_TRUE(IsWindow(form.Handle()));
  EXPECT_EQ(WindowText(form.Control(TControl::pStatus)), L"Tovrin aborted");
  EXPECT_EQ(WindowText(form.Control(TControl::pCancel)), L"&Close");
  EXPECT_TRUE(IsWindowEnabled(form.Control(TControl::pTovrin)));
  EXPECT_FALSE(IsWindowEnabled(form.Control(TControl::pApplication)));
  EXPECT_TRUE(form.boxes.empty());
}

TEST_F(TovrinWin, AFailingKeyShowsTheErrorBox) {
  // A base name past 8 characters cannot be opened: its keys fail.
  std::filesystem::copy_file(data_.File("ORDERS.zt"), data_.File("ACCOUNTING.zt"));
  RecordingForm form;
  Choose(form, TControl::pApplication, ItemOf(form.Control(TControl::pApplication),
                                              L"TOVRINTEST SALES"));
  // ACCOUNTING sorts before ORDERS and STOCK, so it is item 0. It is listed because its catalogue
  // can be read for keys; the failure comes only with the job.
  Choose(form, TControl::pDatabases, 0);
  ASSERT_EQ(WindowText(form.Control(TControl::pDatabases)), L"ACCOUNTING");
  Click(form, TControl::pAllKeys);
  Click(form, TControl::pTovrin);
  ASSERT_TRUE(Pump(form, [&] { return !form.JobRunning(); }));
  // The database has two keys, ID and NAME, yet one box is expected for the whole job.
  ASSERT_EQ(form.boxes.size(), 1u);
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves open
  // what follows the line break.
  EXPECT_EQ(form.boxes[0].text.rfind(L"Can not tovrin database ACCOUNTING field 0 (ID)\n", 0), 0u)
      << Narrow(form.boxes[0].text);
  EXPECT_EQ(form.boxes[0].caption, L"Database Error");
  EXPECT_EQ(form.boxes[0].icon, static_cast<UINT>(MB_ICONERROR));
  EXPECT_EQ(WindowText(form.Control(TControl::pStatus)), L"Tovrin complete");
}

// Runs ztdb with args and returns its exit code.
int Ztdb(const std::string& args) {
  // The quotes keep a program path with spaces in one piece; callers quote the paths within args
  // themselves.
  std::string line = "\"" ZT_ZTDB_PATH "\" " + args;
  STARTUPINFOA start = {};
  start.cb = sizeof start;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &start, &info)) {
    // Stands for a program that could not be started, so a caller expecting 0 fails.
    return -1;
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<int>(code);
}

// Writes the window's client area as a 24-bit BMP file (the README's
// picture of the window comes from here).
void SaveClientArea(HWND window, const char* path) {
  RECT r = {};
  GetClientRect(window, &r);
  HDC screen = GetDC(window);
  HDC memory = CreateCompatibleDC(screen);
  // Made compatible with the window's DC, because a fresh memory DC holds a monochrome bitmap and
  // one compatible with that would lose the colours.
  HBITMAP bitmap = CreateCompatibleBitmap(screen, r.right, r.bottom);
  HGDIOBJ old = SelectObject(memory, bitmap);
  // Paints the window and its controls at once, so the copy does not pick up areas still waiting
  // for WM_PAINT.
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  BitBlt(memory, 0, 0, r.right, r.bottom, screen, 0, 0, SRCCOPY);
  BITMAPINFOHEADER info = {};
  info.biSize = sizeof info;
  info.biWidth = r.right;
  info.biHeight = r.bottom;
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = BI_RGB;
  // BMP rows are padded to a multiple of 4 bytes. For a width of 431, 431 * 3 = 1293, plus 3 is
  // 1296, and clearing the two low bits leaves 1296.
  const int stride = (r.right * 3 + 3) & ~3;
  std::vector<uint8_t> pixels(static_cast<size_t>(stride) * r.bottom);
  GetDIBits(memory, bitmap, 0, r.bottom, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info),
            DIB_RGB_COLORS);
  // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first.
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(window, screen);
  BITMAPFILEHEADER file = {};
  file.bfType = 0x4D42;
  file.bfSize = static_cast<DWORD>(sizeof file + sizeof info + pixels.size());
  file.bfOffBits = sizeof file + sizeof info;
  if (std::FILE* out = std::fopen(path, "wb")) {
    std::fwrite(&file, sizeof file, 1, out);
    std::fwrite(&info, sizeof info, 1, out);
    std::fwrite(pixels.data(), 1, pixels.size(), out);
    std::fclose(out);
  }
}

TEST_F(TovrinWin, AJobWritesTheKeyFilesZtdbRebuildWrites) {
  namespace fs = std::filesystem;
  TempDir reference;
  // Copied before the indexes are removed below, so both folders hold the same data and differ
  // only in who rebuilds the keys.
  for (const auto& entry : fs::directory_iterator(data_.path())) {
    fs::copy_file(entry.path(), fs::path(reference.path()) / entry.path().filename());
  }
  for (const char* db : {"ORDERS", "STOCK"}) {
    ASSERT_EQ(Ztdb("rebuild \"" + reference.File(db) + "\" --all-keys"), 0) << db;
  }
  // The job's folder has lost its indexes.
  for (const char* file : {"ORDERS.t01", "ORDERS.h01", "STOCK.t01"}) {
    // STOCK.h01 is left in place, so the job has to create three missing files and also rebuild
    // over an existing one.
    fs::remove(data_.File(file));
  }
  RecordingForm form;
  Choose(form, TControl::pApplication, ItemOf(form.Control(TControl::pApplication),
                                              L"TOVRINTEST SALES"));
  Click(form, TControl::pAllDatabases);
  Click(form, TControl::pAllKeys);
  Click(form, TControl::pTovrin);
  ASSERT_TRUE(Pump(form, [&] { return !form.JobRunning(); }));
  EXPECT_TRUE(form.boxes.empty());
  EXPECT_EQ(WindowText(form.Control(TControl::pStatus)), L"Tovrin complete");
  EXPECT_EQ(WindowText(form.Control(TControl::pCancel)), L"&Close");
  // PBM_GETRANGE with FALSE returns the upper limit, so the bar must stand at its end.
  EXPECT_EQ(SendMessageW(form.Control(TControl::pProgressBar), PBM_GETPOS, 0, 0),
            SendMessageW(form.Control(TControl::pProgressBar), PBM_GETRANGE, FALSE, 0));
  if (const char* shot = std::getenv("ZT_TOVRIN_SCREENSHOT")) SaveClientArea(form.Handle(), shot);
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(reference.path())) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    // Data files are compared along with the key files, so a job that altered the records would
    // fail here too.
    EXPECT_EQ(ReadAll(data_.File(name)), ReadAll(entry.path().string()));
    ++compared;
  }
  // Keeps the loop from passing merely because it found few or no files.
  EXPECT_GE(compared, 8);
}

}  // namespace
}  // namespace zt::test
