// The tray on Windows: one icon of the notification area on a hidden
// top-level window of the program's own, with its menu and its balloons.
// The window lives on the tray's thread, which alone calls
// Shell_NotifyIconW; other threads leave the state and the notices for it
// under the mutex and post it a message.
//
// The window is a top-level one, not a message-only window: only top-level
// windows hear the "TaskbarCreated" broadcast by which a restarted Explorer
// asks for the icons again.
#include "platform/tray_win32.h"

#include <shobjidl.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform_win32.h"

namespace {

using platform::NotifyIcon;

// Messages of our own to the tray's window.
constexpr UINT kShowState = WM_APP + 2;  // `wanted` has changed
constexpr UINT kShowNotices = WM_APP + 3;
constexpr UINT kStop = WM_APP + 4;

// While the notification area refuses the icon (Explorer has not started
// yet, or was too busy to answer), it is offered again this often.
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryMs = 5000;

// The program's icon in its resources (app_win32.rc.in).
constexpr WORD kProgramIconResource = 1;

// The page's colours: its "ok" green for sending, its "bad" red for
// attention; a white ring keeps either apart from the icon under it.
constexpr uint32_t kSendingDot = 0x008358;
constexpr uint32_t kAttentionDot = 0xda2425;
constexpr uint32_t kRingColour = 0xffffff;

}  // namespace

struct Tray {
  TrayHandlers handlers;
  NotifyIcon notify_icon;
  std::thread thread;
  HWND window = nullptr;     // set on the tray's thread before tray_start returns
  UINT taskbar_created = 0;  // the broadcast of a (re)started taskbar
  // Whether the notification area holds the icon; written on the tray's
  // thread, read by tray_notify.
  std::atomic<bool> added{false};

  // The tray's thread alone.
  HICON look_icons[3] = {};
  HICON balloon_icon = nullptr;
  TrayState shown;
  bool balloon_opens_page = false;  // of the balloon shown last
  bool ended = false;               // the window is gone

  // Under `mutex`.
  std::mutex mutex;
  TrayState wanted;
  bool state_posted = false;
  std::vector<TrayNotice> notices;
  bool notices_posted = false;
};

namespace platform {

namespace {

template <size_t N>
void put_text(wchar_t (&field)[N], std::string_view utf8) {
  const std::wstring text = cut_to_field(wide(utf8), N);
  std::copy(text.begin(), text.end(), field);
  field[text.size()] = L'\0';
}

uint8_t channel(uint32_t argb, int shift) { return static_cast<uint8_t>(argb >> shift); }

// Lays `rgb`, covering the pixel by `cover` (0 to 1), over the pixel `argb`.
uint32_t over(uint32_t argb, uint32_t rgb, double cover) {
  if (cover <= 0) return argb;
  const double under = channel(argb, 24) / 255.0 * (1 - cover);
  const double alpha = cover + under;
  uint32_t out = static_cast<uint32_t>(std::lround(alpha * 255)) << 24;
  for (int shift : {16, 8, 0}) {
    const double mixed = (channel(rgb, shift) * cover + channel(argb, shift) * under) / alpha;
    out |= static_cast<uint32_t>(std::lround(mixed)) << shift;
  }
  return out;
}

// A dot in a white ring, the two half the icon across (8 px of a 16 px
// icon), in the icon's lower right quarter and touching its corner; their
// edges are smoothed by the share of each pixel they cover.
void draw_dot(IconPixels& pixels, uint32_t rgb) {
  const double side = std::min(pixels.width, pixels.height);
  const double ring = std::max(1.0, side / 16);
  const double radius = side * 3 / 16;
  const double cx = pixels.width - radius - ring;
  const double cy = pixels.height - radius - ring;
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x) {
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      uint32_t& p = pixels.argb[static_cast<size_t>(y) * pixels.width + x];
      p = over(p, kRingColour, std::clamp(radius + ring + 0.5 - d, 0.0, 1.0));
      p = over(p, rgb, std::clamp(radius + 0.5 - d, 0.0, 1.0));
    }
  }
}

// A bitmap of top-down rows of 32-bit pixels, as IconPixels holds them.
BITMAPINFO argb_bitmap(int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

// The rows of `bitmap` as 32-bit pixels of `width` x `height`.
bool read_bitmap(HBITMAP bitmap, int width, int height, uint32_t* out) {
  BITMAPINFO info = argb_bitmap(width, height);
  HDC dc = ::GetDC(nullptr);
  const int rows =
      ::GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), out, &info, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, dc);
  return rows == height;
}

HICON icon_of(const IconPixels& pixels) {
  const BITMAPINFO info = argb_bitmap(pixels.width, pixels.height);
  void* bits = nullptr;
  HBITMAP colour = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!colour) return nullptr;
  std::memcpy(bits, pixels.argb.data(), pixels.argb.size() * sizeof(uint32_t));
  // The mask says the same as the alpha, for whoever draws without it: a
  // set bit is transparent. Its rows are whole 16-bit words.
  const int stride = (pixels.width + 15) / 16 * 2;
  std::vector<uint8_t> mask_bits(static_cast<size_t>(stride) * pixels.height, 0);
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x) {
      if (channel(pixels.argb[static_cast<size_t>(y) * pixels.width + x], 24) == 0) {
        mask_bits[static_cast<size_t>(y) * stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
    }
  }
  HBITMAP mask = ::CreateBitmap(pixels.width, pixels.height, 1, 1, mask_bits.data());
  ICONINFO parts{};
  parts.fIcon = TRUE;
  parts.hbmMask = mask;
  parts.hbmColor = colour;
  HICON icon = mask ? ::CreateIconIndirect(&parts) : nullptr;
  if (mask) ::DeleteObject(mask);
  ::DeleteObject(colour);
  return icon;
}

// The program's icon at `width` x `height`; the system's application icon
// where the resources hold none (the test programs). The caller destroys it.
HICON program_icon(int width, int height) {
  HANDLE own = ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kProgramIconResource),
                            IMAGE_ICON, width, height, LR_DEFAULTCOLOR);
  if (own) return static_cast<HICON>(own);
  HANDLE shared = ::LoadImageW(nullptr, IDI_APPLICATION, IMAGE_ICON, width, height, LR_SHARED);
  return shared ? ::CopyIcon(static_cast<HICON>(shared)) : nullptr;
}

size_t look_index(TrayLook look) { return static_cast<size_t>(look); }

// What identifies the icon to the notification area, in a record for one
// call.
NOTIFYICONDATAW icon_record(const Tray& tray) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray.window;
  data.uID = kTrayIconId;
  return data;
}

// Offers the icon, as `shown` has it, to the notification area; while it
// refuses, the timer offers it again. An icon that an area still holds
// (after a broadcast that did not come from a new taskbar, or an add that
// timed out but went through) refuses a second add and takes the change.
void add_icon(Tray& tray) {
  NOTIFYICONDATAW data = icon_record(tray);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kTrayCallback;
  data.hIcon = tray.look_icons[look_index(tray.shown.look)];
  put_text(data.szTip, tray.shown.tooltip);
  const bool added = tray.notify_icon(NIM_ADD, data) || tray.notify_icon(NIM_MODIFY, data);
  tray.added = added;
  if (added) {
    // Version 4: a click comes as NIN_SELECT and the menu as WM_CONTEXTMENU,
    // with the place of the icon.
    data.uVersion = NOTIFYICON_VERSION_4;
    tray.notify_icon(NIM_SETVERSION, data);
    ::KillTimer(tray.window, kRetryTimer);
  } else {
    ::SetTimer(tray.window, kRetryTimer, kRetryMs, nullptr);
  }
}

void show_state(Tray& tray) {
  TrayState state;
  {
    std::lock_guard<std::mutex> lock(tray.mutex);
    state = tray.wanted;
    tray.state_posted = false;
  }
  const TrayState before = std::exchange(tray.shown, state);
  if (!tray.added || (state.look == before.look && state.tooltip == before.tooltip)) return;
  NOTIFYICONDATAW data = icon_record(tray);
  data.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.hIcon = tray.look_icons[look_index(state.look)];
  put_text(data.szTip, state.tooltip);
  // The area has lost the icon (Explorer ended without a word): it goes in
  // again as soon as it is taken.
  if (!tray.notify_icon(NIM_MODIFY, data)) add_icon(tray);
}

void show_notices(Tray& tray) {
  std::vector<TrayNotice> notices;
  {
    std::lock_guard<std::mutex> lock(tray.mutex);
    notices.swap(tray.notices);
    tray.notices_posted = false;
  }
  for (const TrayNotice& notice : notices) {
    if (!tray.added) return;
    NOTIFYICONDATAW data = icon_record(tray);
    data.uFlags = NIF_INFO;
    // An empty text would take the balloon away instead of showing it.
    const bool titled = !notice.body.empty();
    put_text(data.szInfoTitle, titled ? notice.title : std::string());
    put_text(data.szInfo, titled ? notice.body : notice.title);
    data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    data.hBalloonIcon = tray.balloon_icon;
    if (tray.notify_icon(NIM_MODIFY, data)) tray.balloon_opens_page = notice.opens_page;
  }
}

void run(const std::function<void()>& handler) {
  if (handler) handler();
}

void run_command(Tray& tray, UINT command) {
  switch (command) {
    case kTrayOpen:
      run(tray.handlers.open);
      break;
    case kTrayWatch:
      if (tray.handlers.set_watching) {
        bool watching;
        {
          std::lock_guard<std::mutex> lock(tray.mutex);
          watching = tray.wanted.watching;
        }
        tray.handlers.set_watching(!watching);
      }
      break;
    case kTrayRetry:
      run(tray.handlers.retry_now);
      break;
    case kTrayQuit:
      run(tray.handlers.quit);
      break;
  }
}

void show_menu(Tray& tray, int x, int y) {
  TrayState state;
  {
    std::lock_guard<std::mutex> lock(tray.mutex);
    state = tray.wanted;
  }
  HMENU menu = tray_menu(state);
  if (!menu) return;
  // Without the window in front, the menu would not close when the user
  // clicks elsewhere; the message after it lets the next click through
  // (as Shell_NotifyIcon's documentation asks).
  ::SetForegroundWindow(tray.window);
  const UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  ::TrackPopupMenu(menu, TPM_RIGHTBUTTON | align, x, y, 0, tray.window, nullptr);
  ::PostMessageW(tray.window, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
}

void on_icon_event(Tray& tray, WPARAM wparam, LPARAM lparam) {
  switch (LOWORD(lparam)) {
    case NIN_SELECT:
    case NIN_KEYSELECT:
      run(tray.handlers.open);
      break;
    case WM_CONTEXTMENU:
      show_menu(tray, GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam));
      break;
    case NIN_BALLOONUSERCLICK:
      if (tray.balloon_opens_page) run(tray.handlers.open);
      break;
  }
}

LRESULT CALLBACK tray_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  Tray* tray = reinterpret_cast<Tray*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!tray) return ::DefWindowProcW(window, message, wparam, lparam);
  if (message == tray->taskbar_created && message != 0) {
    add_icon(*tray);
    return 0;
  }
  switch (message) {
    case kTrayCallback:
      on_icon_event(*tray, wparam, lparam);
      return 0;
    case WM_COMMAND:
      run_command(*tray, LOWORD(wparam));
      return 0;
    case WM_TIMER:
      if (wparam == kRetryTimer) add_icon(*tray);
      return 0;
    case kShowState:
      show_state(*tray);
      return 0;
    case kShowNotices:
      show_notices(*tray);
      return 0;
    case WM_CLOSE:
      // Another program asks us to close (taskkill without /f): the program
      // ends as through "Salir", rather than going on without its icon.
      run(tray->handlers.quit);
      return 0;
    case kStop:
      ::EndMenu();
      ::KillTimer(window, kRetryTimer);
      if (tray->added) {
        NOTIFYICONDATAW data = icon_record(*tray);
        tray->notify_icon(NIM_DELETE, data);
        tray->added = false;
      }
      ::DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      // A menu's loop, when the end comes while it is open, may take the
      // quit message for itself; the loop below also stops at `ended`.
      tray->ended = true;
      ::PostQuitMessage(0);
      return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

std::string system_text(DWORD err) {
  return std::system_category().message(static_cast<int>(err)) + " (" + std::to_string(err) + ")";
}

// What the tray's thread tells tray_start once it has set up.
struct Setup {
  Status window;
  bool added = false;
};

// The promise is the thread's own: the frame of tray_start, where its future
// waits, may end while set_value is still finishing.
void run_tray(Tray* tray, std::promise<Setup> setup) {
  static const ATOM window_class = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = tray_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kTrayWindowClass;
    return ::RegisterClassExW(&wc);
  }();
  HWND window = nullptr;
  if (window_class) {
    window =
        ::CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, L"Brivola Dorarodu", WS_OVERLAPPED, 0,
                          0, 0, 0, nullptr, nullptr, ::GetModuleHandleW(nullptr), tray);
  }
  if (!window) {
    const DWORD err = ::GetLastError();
    setup.set_value({Status::Error("the tray's window could not be made: " + system_text(err))});
    return;
  }
  tray->window = window;
  tray->taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  // An elevated copy would not hear the broadcast of Explorer, which runs
  // with less.
  if (tray->taskbar_created) {
    ::ChangeWindowMessageFilterEx(window, tray->taskbar_created, MSGFLT_ALLOW, nullptr);
  }
  const int small = ::GetSystemMetrics(SM_CXSMICON);
  HICON base = program_icon(small, ::GetSystemMetrics(SM_CYSMICON));
  for (TrayLook look : {TrayLook::well, TrayLook::sending, TrayLook::attention}) {
    tray->look_icons[look_index(look)] = base ? look_icon(base, look) : nullptr;
  }
  if (base) ::DestroyIcon(base);
  tray->balloon_icon = program_icon(::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON));
  add_icon(*tray);
  setup.set_value({Status::Ok(), tray->added});

  MSG msg;
  while (!tray->ended && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  for (HICON icon : tray->look_icons) {
    if (icon) ::DestroyIcon(icon);
  }
  if (tray->balloon_icon) ::DestroyIcon(tray->balloon_icon);
}

}  // namespace

HMENU tray_menu(const TrayState& state) {
  HMENU menu = ::CreatePopupMenu();
  if (!menu) return nullptr;
  ::AppendMenuW(menu, MF_STRING, kTrayOpen, wide("Abrir Brivola Dorarodu").c_str());
  ::AppendMenuW(menu, MF_STRING | (state.watching ? MF_CHECKED : MF_UNCHECKED), kTrayWatch,
                wide("Vigilar carpeta").c_str());
  if (state.waiting) ::AppendMenuW(menu, MF_STRING, kTrayRetry, wide("Reintentar ahora").c_str());
  ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  ::AppendMenuW(menu, MF_STRING, kTrayQuit, wide("Salir").c_str());
  // In bold, as what a click on the icon does.
  ::SetMenuDefaultItem(menu, kTrayOpen, FALSE);
  return menu;
}

IconPixels icon_pixels(HICON icon) {
  ICONINFO parts{};
  if (!::GetIconInfo(icon, &parts)) return {};
  IconPixels out;
  BITMAP colour{};
  if (parts.hbmColor && ::GetObjectW(parts.hbmColor, sizeof colour, &colour)) {
    out.width = colour.bmWidth;
    out.height = colour.bmHeight;
    out.argb.resize(static_cast<size_t>(out.width) * out.height);
    bool read = read_bitmap(parts.hbmColor, out.width, out.height, out.argb.data());
    // A picture without alpha is as opaque as its mask says (black: drawn).
    const bool has_alpha = std::any_of(out.argb.begin(), out.argb.end(),
                                       [](uint32_t p) { return channel(p, 24) != 0; });
    if (read && !has_alpha) {
      std::vector<uint32_t> mask(out.argb.size());
      read = read_bitmap(parts.hbmMask, out.width, out.height, mask.data());
      for (size_t i = 0; read && i < mask.size(); ++i) {
        if ((mask[i] & 0xffffff) == 0) out.argb[i] |= 0xff000000;
      }
    }
    if (!read) out = {};
  }
  if (parts.hbmColor) ::DeleteObject(parts.hbmColor);
  if (parts.hbmMask) ::DeleteObject(parts.hbmMask);
  return out;
}

HICON look_icon(HICON base, TrayLook look) {
  IconPixels pixels = icon_pixels(base);
  if (pixels.argb.empty()) return nullptr;
  if (look != TrayLook::well) {
    draw_dot(pixels, look == TrayLook::sending ? kSendingDot : kAttentionDot);
  }
  return icon_of(pixels);
}

std::wstring cut_to_field(std::wstring_view text, size_t size) {
  if (size < 2) return {};
  if (text.size() < size) return std::wstring(text);
  size_t keep = size - 2;  // room for the ellipsis and the terminator
  if (keep > 0 && IS_HIGH_SURROGATE(text[keep - 1])) --keep;
  return std::wstring(text.substr(0, keep)) + L'\u2026';
}

TrayStart tray_start_with(const TrayState& first, TrayHandlers handlers, NotifyIcon notify_icon) {
  // The toasts that Windows 10 and 11 make of the balloons carry the name
  // of the program that this ID leads to.
  ::SetCurrentProcessExplicitAppUserModelID(kAppUserModelId);

  auto tray = std::make_unique<Tray>();
  tray->handlers = std::move(handlers);
  tray->notify_icon = std::move(notify_icon);
  tray->shown = first;
  tray->wanted = first;
  std::promise<Setup> setup;
  std::future<Setup> done = setup.get_future();
  tray->thread = std::thread(run_tray, tray.get(), std::move(setup));
  const Setup got = done.get();

  TrayStart out;
  if (!got.window.ok) {
    tray->thread.join();
    out.icon = got.window;
    out.notices = got.window;
    return out;
  }
  if (!got.added) {
    out.icon = Status::Error(
        "the notification area did not take the icon (no taskbar yet?); it is offered again "
        "until it is, and when a taskbar starts");
    out.notices = Status::Error("notifications go through the icon, which is not shown yet");
  }
  out.tray.reset(tray.release());
  return out;
}

}  // namespace platform

void TrayClose::operator()(Tray* tray) const {
  // Posted: a sent message would be handled inside any call of the tray's
  // thread that waits for another window (Shell_NotifyIconW waits for
  // Explorer's), which would then go on with the window gone. The thread
  // takes it between two messages, or in an open menu's loop. Only a queue
  // that is full refuses it.
  if (!::PostMessageW(tray->window, kStop, 0, 0)) ::SendMessageW(tray->window, kStop, 0, 0);
  tray->thread.join();
  delete tray;
}

TrayStart tray_start(const TrayState& first, TrayHandlers handlers) {
  return platform::tray_start_with(first, std::move(handlers),
                                   [](DWORD message, NOTIFYICONDATAW& data) {
                                     return ::Shell_NotifyIconW(message, &data) != FALSE;
                                   });
}

void tray_show(Tray& tray, const TrayState& state) {
  std::lock_guard<std::mutex> lock(tray.mutex);
  if (state == tray.wanted) return;
  tray.wanted = state;
  if (!tray.state_posted) tray.state_posted = ::PostMessageW(tray.window, kShowState, 0, 0);
}

bool tray_notify(Tray& tray, const TrayNotice& notice) {
  if (!tray.added) return false;
  std::lock_guard<std::mutex> lock(tray.mutex);
  tray.notices.push_back(notice);
  if (!tray.notices_posted) {
    tray.notices_posted = ::PostMessageW(tray.window, kShowNotices, 0, 0);
    if (!tray.notices_posted) {
      tray.notices.pop_back();
      return false;
    }
  }
  return true;
}
