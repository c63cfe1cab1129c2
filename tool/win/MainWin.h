// Tovrin's main window on Windows, drawn with the system's own controls
// (user32, comctl32, gdi32).
//
// TTovrinMainForm creates the window and its controls and turns their
// notifications into the handlers of TTovrinForm (Form.h), which holds the
// rules, the discovery and the job. The layout is given at 96 DPI and scaled
// to the system's DPI.
//
// Messages of the window beyond the system's:
//   WM_APP      the job has ended (lParam: its serial number), posted
//   WM_APP + 1  run a step of the job (lParam: the step), sent by the worker
//   WM_APP + 2  run a posted step (lParam: a heap std::function), posted
//
// Ownership: the caller owns the object; the window (HWND) lives from Create
// until it is closed. Destroying the window cancels a job that still runs.
//
// Threads: everything but RunOnWindow, PostToWindow and PostJobDone runs on
// the thread that called Create, which must run a message loop that passes
// each message through PreTranslate.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Form.h"

namespace zt {

constexpr UINT WM_TOVRIN_JOB_DONE = WM_APP;
constexpr UINT WM_TOVRIN_RUN_STEP = WM_APP + 1;
constexpr UINT WM_TOVRIN_POSTED_STEP = WM_APP + 2;

// Control identifiers; pCancel is the dialog's cancel button, so that Esc
// reaches it as IDCANCEL.
enum : int {
  ID_DATABASES = 101,
  ID_CANCEL = IDCANCEL,
  ID_TOVRIN = 102,
  ID_PROGRESS_BAR = 103,
  ID_STATUS = 104,
  ID_STATUS_LABEL = 105,
  ID_TIMER = 106,
  ID_TIMER_LABEL = 107,
  ID_ALL_KEYS = 108,
  ID_KEYS = 109,
  ID_KEY_LABEL = 110,
  ID_ALL_DATABASES = 111,
  ID_DATABASE_LABEL = 112,
  ID_BEVEL2 = 113,
  ID_APPLICATION = 114,
  ID_APPLICATION_LABEL = 115,
  ID_BEVEL1 = 116,
};
constexpr UINT_PTR kClockTimerId = 1;

// UTF-8 to UTF-16 and back, for the engine's texts.
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

class TTovrinMainForm : public TTovrinForm {
 public:
  TTovrinMainForm() = default;
  ~TTovrinMainForm() override;

  // Creates the window and its controls (FormCreate lists the
  // applications); shows it when show is not SW_HIDE. False when the window
  // cannot be made.
  bool Create(HINSTANCE instance, int show);
  HWND Handle() const { return FHandle; }
  HWND Control(TControl control) const;

  // Keyboard handling of a dialog (Tab, Alt+letter, Esc); true when msg was
  // handled and must not be dispatched.
  bool PreTranslate(MSG* msg);

  // Shows a message box owned by the window and returns when it is closed.
  // Every box of the tool goes through here; tests replace it.
  virtual void ShowMessageBox(const std::wstring& text, const std::wstring& caption,
                              UINT icon);

  // Whether closing the window ends the thread's message loop.
  bool QuitOnClose = true;
  bool ClockRunning() const { return FClockRunning; }

  // Esc or pCancel: an open drop-down list closes and nothing else happens;
  // else pCancelClick.
  void CancelCommand();

  // ---- The controls the form asks for --------------------------------------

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
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM w, LPARAM l);
  LRESULT Handle(UINT message, WPARAM w, LPARAM l);
  void CreateControls(HINSTANCE instance);
  HWND Make(const wchar_t* cls, const wchar_t* text, DWORD style, DWORD exStyle, int id,
            int left, int top, int width, int height);
  void Command(int id, int code);
  int Scale(int pixels) const;

  HWND FHandle = nullptr;
  HFONT FFont = nullptr;
  int FDpi = 96;
  bool FClockRunning = false;
  HWND FControls[static_cast<int>(TControl::cxLabel5) + 1] = {};
};

}  // namespace zt
