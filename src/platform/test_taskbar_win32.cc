/*
 * Runs an undrawn window of the taskbar's class on its own thread and counts the WM_COPYDATA
 * messages it receives. Construction waits for the window's handle; closing the window ends the
 * message loop and with it the thread. The count carries on across a restart.
 */
#include "platform/test_taskbar_win32.h"

#include <future>

namespace {

LRESULT CALLBACK stand_in_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  // Shell_NotifyIconW hands every icon over in one WM_COPYDATA; TRUE takes
  // it.
  if (message == WM_COPYDATA) {
    auto* count =
        reinterpret_cast<std::atomic<size_t>*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (count) ++*count;
    return TRUE;
  }
  if (message == WM_DESTROY) ::PostQuitMessage(0);
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

StandInTaskbar::StandInTaskbar() { start(); }

StandInTaskbar::~StandInTaskbar() { stop(); }

void StandInTaskbar::restart() {
  stop();
  start();
  ::PostMessageW(HWND_BROADCAST, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
}

void StandInTaskbar::start() {
  std::promise<HWND> made;
  std::future<HWND> window = made.get_future();
  thread_ = std::thread([made = std::move(made), count = &handed_over_]() mutable {
    // Registered once per process: registering the same name again would fail, so a restart reuses
    // the class.
    static const ATOM window_class = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = stand_in_proc;
      wc.hInstance = ::GetModuleHandleW(nullptr);
      wc.lpszClassName = L"Shell_TrayWnd";
      return ::RegisterClassExW(&wc);
    }();
    HWND w = window_class ? ::CreateWindowExW(0, L"Shell_TrayWnd", nullptr, WS_POPUP, 0, 0, 0, 0,
                                              nullptr, nullptr, ::GetModuleHandleW(nullptr), count)
                          : nullptr;
    made.set_value(w);
    MSG msg;
    while (w && ::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
  });
  window_ = window.get();
  // With no window the thread skips its loop and ends; joined here, because stop() returns early
  // and destroying a joinable thread terminates the program.
  if (!window_) thread_.join();
}

void StandInTaskbar::stop() {
  if (!window_) return;
  ::SendMessageW(window_, WM_CLOSE, 0, 0);
  // WM_CLOSE destroys the window by default, and WM_DESTROY then posts the quit that ends the
  // loop.
  thread_.join();
  window_ = nullptr;
}
