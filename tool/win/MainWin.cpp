/*
 * Hosts the form on plain Win32 controls. Create opens the window, makes the controls and starts
 * the form; from then on the window procedure finds the object behind the handle and turns
 * messages into the form's handlers, while the form's requests go back to the controls mostly as
 * sent messages. A job on another thread reaches the window through private messages, sent when it
 * must wait for the result and posted when it need not. The message loop has to offer its messages
 * to PreTranslate before dispatching them.
 */
#include "MainWin.h"

#include <commctrl.h>

#include <memory>

namespace zt {

namespace {

constexpr wchar_t kWindowClass[] = L"TTovrinMainForm";
constexpr int kClientWidth = 431;
constexpr int kClientHeight = 153;
constexpr int kEditHeight = 21;      // combo boxes, check boxes, text boxes
constexpr int kDropHeight = 200;     // a combo box with its list open
constexpr int kFontPoints = 8;       // Tahoma 8 point: -11 at 96 DPI
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

}  // namespace

// The first call has no buffer and returns the length in UTF-16 units; the second fills the
// string. "é" is two bytes and gives n = 1. Empty text returns early because the API treats a
// length of zero as an error.
std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  // For CP_UTF8 the last two arguments must be null. The length is passed explicitly, so the count
  // includes no terminating zero.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string narrow(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), n,
                      nullptr, nullptr);
  return narrow;
}

TTovrinMainForm::~TTovrinMainForm() {
  // DestroyWindow runs WM_DESTROY and WM_NCDESTROY before it returns, so Shutdown happens while
  // this object is still whole. A window that was closed earlier has left FHandle null. The font
  // goes last because the controls use it.
  if (FHandle != nullptr) DestroyWindow(FHandle);
  if (FFont != nullptr) DeleteObject(FFont);
}

// Turns a length drawn for 96 DPI into device pixels, rounded to the nearest: at 144 DPI, 20
// becomes 30 and 431 becomes 647.
int TTovrinMainForm::Scale(int pixels) const { return MulDiv(pixels, FDpi, 96); }

bool TTovrinMainForm::Create(HINSTANCE instance, int show) {
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  WNDCLASSEXW cls = {};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = WindowProc;
  cls.hInstance = instance;
  cls.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  cls.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), 0));
  cls.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  cls.lpszClassName = kWindowClass;
  if (RegisterClassExW(&cls) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;

  HDC screen = GetDC(nullptr);
  FDpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  if (FDpi <= 0) FDpi = 96;
  // AdjustWindowRectEx grows the client rectangle outwards by the caption and borders, so left and
  // top become negative and the width is right - left. It needs the same styles as the window
  // itself.
  RECT frame = {0, 0, Scale(kClientWidth), Scale(kClientHeight)};
  AdjustWindowRectEx(&frame, kWindowStyle, FALSE, WS_EX_CONTROLPARENT);
  FHandle = CreateWindowExW(WS_EX_CONTROLPARENT, kWindowClass, L"Tovrin", kWindowStyle,
                            CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                            frame.bottom - frame.top, nullptr, nullptr, instance, this);
  if (FHandle == nullptr) return false;
  // A negative height asks for a character height instead of a cell height; at 144 DPI it is -(8 *
  // 144 / 72) = -16. The font must exist before CreateControls, which measures the labels with it.
  FFont = CreateFontW(-MulDiv(kFontPoints, FDpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                      DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                      DEFAULT_PITCH | FF_SWISS, L"Tahoma");
  SendMessageW(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);
  CreateControls(instance);
  FormCreate();
  if (show != SW_HIDE) {
    ShowWindow(FHandle, show);
    UpdateWindow(FHandle);
  }
  SetFocus(Control(TControl::pApplication));
  return true;
}

HWND TTovrinMainForm::Make(const wchar_t* cls, const wchar_t* text, DWORD style, DWORD exStyle,
                           int id, int left, int top, int width, int height) {
  // A child window has no menu, so that argument carries its id, which comes back in the low word
  // of WM_COMMAND. Callers pass positions and sizes for 96 DPI.
  HWND control = CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, Scale(left),
                                 Scale(top), Scale(width), Scale(height), FHandle,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(FHandle, GWLP_HINSTANCE)),
                                 nullptr);
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);
  return control;
}

void TTovrinMainForm::CreateControls(HINSTANCE) {
  auto& c = FControls;
  auto at = [&](TControl control) -> HWND& { return c[static_cast<int>(control)]; };
  const DWORD list = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
  const DWORD check = BS_AUTOCHECKBOX | WS_TABSTOP;
  const DWORD edit = ES_AUTOHSCROLL | WS_TABSTOP;
  // Created in the tab order: the system tabs through the controls in the
  // order they were made. The labels and bevels take no focus.
  at(TControl::pApplication) = Make(WC_COMBOBOXW, L"", list, 0, ID_APPLICATION, 67, 8, 154, kDropHeight);
  at(TControl::pDatabases) = Make(WC_COMBOBOXW, L"", list, 0, ID_DATABASES, 66, 38, 155, kDropHeight);
  at(TControl::pProgressBar) = Make(PROGRESS_CLASSW, L"", PBS_SMOOTH, 0, ID_PROGRESS_BAR, 8, 126, 256, 20);
  at(TControl::pStatus) = Make(WC_EDITW, L"", edit | ES_READONLY, WS_EX_CLIENTEDGE, ID_STATUS, 66, 90, 360, kEditHeight);
  at(TControl::pTimer) = Make(WC_EDITW, L"", edit, WS_EX_CLIENTEDGE, ID_TIMER, 335, 64, 91, kEditHeight);
  at(TControl::pAllDatabases) = Make(WC_BUTTONW, L"All &Databases", check, 0, ID_ALL_DATABASES, 227, 38, 121, kEditHeight);
  at(TControl::pKeys) = Make(WC_COMBOBOXW, L"", list, 0, ID_KEYS, 66, 64, 155, kDropHeight);
  at(TControl::pAllKeys) = Make(WC_BUTTONW, L"All &Keys", check, 0, ID_ALL_KEYS, 227, 64, 69, kEditHeight);
  at(TControl::pTovrin) = Make(WC_BUTTONW, L"&Tovrin", BS_PUSHBUTTON | WS_TABSTOP, 0, ID_TOVRIN, 270, 126, 75, 20);
  at(TControl::pCancel) = Make(WC_BUTTONW, Widen(kCloseCaption).c_str(), BS_PUSHBUTTON | WS_TABSTOP, 0, ID_CANCEL, 351, 126, 75, 20);
  Make(WC_STATICW, L"", SS_ETCHEDHORZ, 0, ID_BEVEL1, -7, 115, 446, 6);
  Make(WC_STATICW, L"", SS_ETCHEDHORZ, 0, ID_BEVEL2, -27, 31, 490, 11);

  // Labels take the size of their text.
  struct Label {
    TControl control;
    const wchar_t* text;
    int id, left, top;
  };
  const Label labels[] = {
      {TControl::pStatusLabel, L"Status:", ID_STATUS_LABEL, 27, 91},
      {TControl::pTimerLabel, L"Timer:", ID_TIMER_LABEL, 302, 65},
      {TControl::pKeyLabel, L"Key:", ID_KEY_LABEL, 41, 65},
      {TControl::pDatabaseLabel, L"Database:", ID_DATABASE_LABEL, 14, 39},
      {TControl::cxLabel5, L"Application:", ID_APPLICATION_LABEL, 8, 8},
  };
  // The text is measured with the window's font selected, which gives device pixels at the current
  // DPI. So cx and cy are used as they are and only the position is scaled.
  HDC dc = GetDC(FHandle);
  HGDIOBJ old = SelectObject(dc, FFont);
  for (const Label& label : labels) {
    SIZE size = {};
    GetTextExtentPoint32W(dc, label.text, lstrlenW(label.text), &size);
    HWND h = CreateWindowExW(0, WC_STATICW, label.text, WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX,
                             Scale(label.left), Scale(label.top), size.cx, size.cy, FHandle,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(label.id)), nullptr, nullptr);
    SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);
    at(label.control) = h;
  }
  SelectObject(dc, old);
  ReleaseDC(FHandle, dc);

  // The selection field of each list is as high as the text boxes.
  for (TControl box : {TControl::pApplication, TControl::pDatabases, TControl::pKeys}) {
    // The index -1 addresses the selection field instead of the list rows; at 96 DPI its height is
    // 21 - 6 = 15.
    SendMessageW(Control(box), CB_SETITEMHEIGHT, static_cast<WPARAM>(-1),
                 Scale(kEditHeight) - 6);
  }
  SendMessageW(Control(TControl::pProgressBar), PBM_SETBARCOLOR, 0, RGB(166, 202, 240));
  SendMessageW(Control(TControl::pProgressBar), PBM_SETBKCOLOR, 0, GetSysColor(COLOR_WINDOW));
  SetBarRange(100);
  SetBarPosition(0);

  for (TControl off : {TControl::pDatabases, TControl::pTovrin, TControl::pStatus,
                       TControl::pStatusLabel, TControl::pTimer, TControl::pTimerLabel,
                       TControl::pAllKeys, TControl::pKeys, TControl::pKeyLabel,
                       TControl::pAllDatabases, TControl::pDatabaseLabel}) {
    SetEnabled(off, false);
  }
}

HWND TTovrinMainForm::Control(TControl control) const {
  return FControls[static_cast<int>(control)];
}

// True means the message has been handled here, including Tab and the mnemonics; the loop must
// then not translate or dispatch it again.
bool TTovrinMainForm::PreTranslate(MSG* msg) {
  return FHandle != nullptr && IsDialogMessageW(FHandle, msg);
}

// ---- Window procedure -------------------------------------------------------

LRESULT CALLBACK TTovrinMainForm::WindowProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  // The object is tied to the handle this early because messages arrive before CreateWindowExW has
  // returned, and Handle passes FHandle on to DefWindowProcW.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
    auto* form = static_cast<TTovrinMainForm*>(create->lpCreateParams);
    form->FHandle = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<TTovrinMainForm*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (form == nullptr) return DefWindowProcW(hwnd, message, w, l);
  return form->Handle(message, w, l);
}

LRESULT TTovrinMainForm::Handle(UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_COMMAND:
      Command(LOWORD(w), HIWORD(w));
      return 0;
    case WM_TIMER:
      if (w == kClockTimerId) pTimerClockTimer();
      return 0;
    case WM_CLOSE: {
      // When the form refuses, nothing more may happen: passing the message on to DefWindowProcW
      // would destroy the window.
      bool canClose = true;
      FormCloseQuery(canClose);
      if (canClose) DestroyWindow(FHandle);
      return 0;
    }
    case WM_DESTROY:
      // At WM_DESTROY the child controls still exist and FHandle is valid, so Shutdown can still
      // work with them; by WM_NCDESTROY the children are gone.
      Shutdown();
      SetClockRunning(false);
      if (QuitOnClose) PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      // Ends the tie between handle and object. PreTranslate, SetClockRunning and the destructor
      // test FHandle for null to learn that the window is gone.
      SetWindowLongPtrW(FHandle, GWLP_USERDATA, 0);
      FHandle = nullptr;
      return 0;
    case WM_TOVRIN_JOB_DONE:
      OnJobDone(static_cast<uint64_t>(l));
      return 0;
    case WM_TOVRIN_RUN_STEP:
      (*reinterpret_cast<const std::function<void()>*>(l))();
      return 0;
    case WM_TOVRIN_POSTED_STEP: {
      // Takes over the function that PostToWindow allocated, so it is freed after the call even
      // when the step throws.
      std::unique_ptr<std::function<void()>> step(reinterpret_cast<std::function<void()>*>(l));
      (*step)();
      return 0;
    }
    default:
      return DefWindowProcW(FHandle, message, w, l);
  }
}

void TTovrinMainForm::Command(int id, int code) {
  switch (id) {
    case ID_APPLICATION:
      // The system sends CBN_SELCHANGE for a user's choice, not for CB_SETCURSEL, so SetItems and
      // SetItemIndex do not set off these handlers.
      if (code == CBN_SELCHANGE) pApplicationPropertiesChange();
      break;
    case ID_DATABASES:
      if (code == CBN_SELCHANGE) pDatabasesPropertiesChange();
      break;
    case ID_KEYS:
      if (code == CBN_SELCHANGE) pKeysPropertiesChange();
      break;
    case ID_ALL_DATABASES:
      // A BS_AUTOCHECKBOX button changes its mark before it sends BN_CLICKED, so the handler can
      // read the new state through Checked.
      if (code == BN_CLICKED) pAllDatabasesClick();
      break;
    case ID_ALL_KEYS:
      if (code == BN_CLICKED) pAllKeysClick();
      break;
    case ID_TOVRIN:
      if (code == BN_CLICKED) pTovrinClick();
      break;
    case ID_CANCEL:
      if (code == BN_CLICKED) CancelCommand();
      break;
    default:
      break;
  }
}

void TTovrinMainForm::CancelCommand() {
  // An open list takes Esc for itself: it closes, and the window stays.
  for (TControl box : {TControl::pApplication, TControl::pDatabases, TControl::pKeys}) {
    if (SendMessageW(Control(box), CB_GETDROPPEDSTATE, 0, 0) != 0) {
      SendMessageW(Control(box), CB_SHOWDROPDOWN, FALSE, 0);
      return;
    }
  }
  pCancelClick();
}

// ---- The controls the form asks for ----------------------------------------

void TTovrinMainForm::SetEnabled(TControl control, bool enabled) {
  HWND h = Control(control);
  // Focus on a control that goes grey would leave the keyboard nowhere.
  if (!enabled && GetFocus() == h) SendMessageW(FHandle, WM_NEXTDLGCTL, 0, FALSE);
  EnableWindow(h, enabled ? TRUE : FALSE);
}

bool TTovrinMainForm::Checked(TControl box) {
  return SendMessageW(Control(box), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

std::string TTovrinMainForm::Text(TControl control) {
  HWND h = Control(control);
  int n = GetWindowTextLengthW(h);
  // One extra place holds the terminating zero. The reported length can exceed the real one, so
  // the string is then cut to the count that GetWindowTextW copied.
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  n = GetWindowTextW(h, text.data(), n + 1);
  text.resize(static_cast<size_t>(n));
  return Narrow(text);
}

void TTovrinMainForm::SetText(TControl control, const std::string& text) {
  SetWindowTextW(Control(control), Widen(text).c_str());
}

void TTovrinMainForm::SetItems(TControl list, const std::vector<TListItem>& items) {
  HWND box = Control(list);
  SendMessageW(box, WM_SETREDRAW, FALSE, 0);
  SendMessageW(box, CB_RESETCONTENT, 0, 0);
  for (const TListItem& item : items) {
    std::wstring text = Widen(item.text);
    LRESULT at = SendMessageW(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    // CB_ADDSTRING returns the new item's index, or a negative value on failure, in which case
    // there is no item to attach data to.
    if (at >= 0) SendMessageW(box, CB_SETITEMDATA, static_cast<WPARAM>(at), item.data);
  }
  SendMessageW(box, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  SendMessageW(box, WM_SETREDRAW, TRUE, 0);
  // Drawing was off while the list was filled, to avoid a repaint for each item; switching it on
  // again does not repaint what changed, so the box is invalidated.
  InvalidateRect(box, nullptr, TRUE);
}

int TTovrinMainForm::ItemIndex(TControl list) {
  return static_cast<int>(SendMessageW(Control(list), CB_GETCURSEL, 0, 0));
}

void TTovrinMainForm::SetItemIndex(TControl list, int index) {
  SendMessageW(Control(list), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void TTovrinMainForm::SetClockRunning(bool running) {
  // With a null handle SetTimer would create a timer that belongs to no window.
  if (FHandle == nullptr) return;
  if (running) {
    SetTimer(FHandle, kClockTimerId, kTimerIntervalMs, nullptr);
  } else {
    KillTimer(FHandle, kClockTimerId);
  }
  FClockRunning = running;
}

void TTovrinMainForm::SetBarRange(int max) {
  SendMessageW(Control(TControl::pProgressBar), PBM_SETRANGE32, 0, max);
}

void TTovrinMainForm::SetBarPosition(int position) {
  SendMessageW(Control(TControl::pProgressBar), PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void TTovrinMainForm::ShowMessageBox(const std::wstring& text, const std::wstring& caption,
                                     UINT icon) {
  // MessageBoxW disables the owner window and runs its own message loop, so clock ticks and job
  // steps still reach Handle while the box is open.
  MessageBoxW(FHandle, text.c_str(), caption.c_str(), MB_OK | icon);
}

void TTovrinMainForm::ShowBox(const std::string& text, const std::string& caption,
                              TBoxIcon icon) {
  ShowMessageBox(Widen(text), Widen(caption),
                 icon == TBoxIcon::kError ? MB_ICONERROR : MB_ICONINFORMATION);
}

// SendMessageW returns after the close has been decided; if the form allowed it, the window is
// gone by then and FHandle is null.
void TTovrinMainForm::CloseWindow() { SendMessageW(FHandle, WM_CLOSE, 0, 0); }

void TTovrinMainForm::ServeUntil(const std::function<bool()>& ended) {
  // Only the job's messages: its sent steps (delivered inside PeekMessage)
  // and the steps posted to this window. User input waits.
  while (!ended()) {
    // Waits on no handles, just for a sent or posted message, and for at most 20 ms, so ended is
    // asked again even if none comes.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_SENDMESSAGE | QS_POSTMESSAGE);
    MSG msg;
    // The range leaves mouse, keyboard and other ordinary posted messages in the queue for the
    // normal loop.
    while (PeekMessageW(&msg, FHandle, WM_APP, WM_TOVRIN_POSTED_STEP, PM_REMOVE)) {
      DispatchMessageW(&msg);
    }
  }
}

// Returns after Handle has run the step, so the pointer to the caller's object stays valid
// throughout. From another thread, the step waits until the window's thread looks for messages.
void TTovrinMainForm::RunOnWindow(const std::function<void()>& step) {
  SendMessageW(FHandle, WM_TOVRIN_RUN_STEP, 0, reinterpret_cast<LPARAM>(&step));
}

// The heap copy outlives the caller, and the message carries its ownership to Handle. If posting
// fails nobody will receive it, so it is freed here and the step does not run.
void TTovrinMainForm::PostToWindow(std::function<void()> step) {
  auto* posted = new std::function<void()>(std::move(step));
  if (!PostMessageW(FHandle, WM_TOVRIN_POSTED_STEP, 0, reinterpret_cast<LPARAM>(posted))) {
    delete posted;
  }
}

void TTovrinMainForm::PostJobDone(uint64_t job) {
  PostMessageW(FHandle, WM_TOVRIN_JOB_DONE, 0, static_cast<LPARAM>(job));
}

}  // namespace zt
