// Start-up of Tovrin on Windows: the main window and its message loop.
#include <exception>

#include "MainWin.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  zt::TTovrinMainForm TovrinMainForm;
  if (!TovrinMainForm.Create(instance, show)) return 1;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    try {
      if (TovrinMainForm.PreTranslate(&msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    } catch (const std::exception& e) {
      // An exception that escapes a handler is shown, and the program goes on.
      MessageBoxW(TovrinMainForm.Handle(), zt::Widen(e.what()).c_str(), L"Tovrin",
                  MB_OK | MB_ICONERROR);
    } catch (...) {
      MessageBoxW(TovrinMainForm.Handle(), L"", L"Tovrin", MB_OK | MB_ICONERROR);
    }
  }
  return static_cast<int>(msg.wParam);
}
