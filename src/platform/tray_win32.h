// What the Windows tray (tray_win32.cc) and its tests share: the window's
// class and messages, the menu's commands, the drawing of the icon's looks,
// the cutting of texts to the notification area's fields, and the seam
// through which every call of Shell_NotifyIconW goes. Nothing outside
// src/platform/ includes it but the tests that play the notification area
// to the whole program.
//
// Thread-safety: the functions are pure or make objects (a menu, an icon)
// that their caller owns, on any thread; tray_start_with is tray_start's
// own and follows its rules.
#pragma once

#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.h"

namespace platform {

// The class of the tray's hidden top-level window.
inline constexpr wchar_t kTrayWindowClass[] = L"BrivolaDoraroduTray";
// The process's AppUserModelID, under which Windows shows its toasts.
inline constexpr wchar_t kAppUserModelId[] = L"" BRIVOLA_APP_USER_MODEL_ID;
// The one icon of the window.
inline constexpr UINT kTrayIconId = 1;
// What the notification area says of the icon (a click, the menu, a click
// on a balloon) comes as this message, the event in LOWORD(lParam).
inline constexpr UINT kTrayCallback = WM_APP + 1;

// The menu's items, as WM_COMMAND carries them.
enum TrayCommand : UINT {
  kTrayOpen = 1,
  kTrayWatch,
  kTrayRetry,
  kTrayQuit,
};

// The menu for `state`; the caller destroys it.
HMENU tray_menu(const TrayState& state);

// An icon's pixels: top-down rows of 0xAARRGGBB, alpha not premultiplied.
struct IconPixels {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> argb;
};
// Empty when `icon` cannot be read.
IconPixels icon_pixels(HICON icon);

// The icon of `look` drawn from `base`: the same picture, with a dot of the
// look's colour in its lower right quarter for sending and attention. The
// caller destroys it; null when it cannot be made.
HICON look_icon(HICON base, TrayLook look);

// `text` cut to fit a field of `size` UTF-16 units with its terminator:
// whole when it fits; else as much as fits before an ellipsis, never half
// of a surrogate pair.
std::wstring cut_to_field(std::wstring_view text, size_t size);

// Shell_NotifyIconW, or a test's stand-in in front of it; called on the
// tray's thread alone.
using NotifyIcon = std::function<bool(DWORD message, NOTIFYICONDATAW& data)>;

// tray_start, with every call of Shell_NotifyIconW going through
// `notify_icon`.
TrayStart tray_start_with(const TrayState& first, TrayHandlers handlers, NotifyIcon notify_icon);

}  // namespace platform
