// The program's icon in the notification area with its menu, and the
// system's notifications. On Linux, a StatusNotifierItem with its menu
// (com.canonical.dbusmenu) and org.freedesktop.Notifications, both on the
// session bus; on Windows, Shell_NotifyIconW on a hidden window of the
// program's own, its menu and its balloons (which Windows 10 and 11 show as
// toasts).
//
// The tray knows nothing of uploads: it shows the look, the words and the
// menu's state it is given, and says what the user chose through the
// handlers. What to show and when to notify is decided above it.
//
// Thread-safety: tray_start makes one tray with a thread of its own, on
// which the handlers run; a handler must not call tray_stop. tray_show and
// tray_notify may be called from any thread at once. The handle's end
// (tray_stop) removes the icon and joins the tray's thread; it may run on
// any thread but a handler's.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"

enum class TrayLook {
  well,       // all is well
  sending,    // an upload is in flight
  attention,  // something needs the user: a wait for the service, the key refused, files refused
};

// What the icon shows.
struct TrayState {
  TrayLook look = TrayLook::well;
  std::string tooltip;    // "Brivola Dorarodu · 14 subidos hoy · 2 en carpeta"
  bool watching = false;  // the check of the menu's "Vigilar carpeta"
  bool waiting = false;   // the menu offers "Reintentar ahora" while a wait runs

  bool operator==(const TrayState&) const = default;
};

// One notification.
struct TrayNotice {
  std::string title;
  std::string body;
  // A click on it opens the page, where the desktop lets a notification
  // be clicked.
  bool opens_page = false;
};

// What the user chose, run on the tray's thread. Each may be empty.
struct TrayHandlers {
  std::function<void()> open;                 // a click on the icon, or "Abrir Brivola Dorarodu"
  std::function<void(bool on)> set_watching;  // "Vigilar carpeta"
  std::function<void()> retry_now;            // "Reintentar ahora"
  std::function<void()> quit;                 // "Salir"
};

struct Tray;
struct TrayClose {
  void operator()(Tray* tray) const;  // tray_stop
};
using TrayHandle = std::unique_ptr<Tray, TrayClose>;

// What tray_start could set up. Either part may be missing on its own (a
// desktop with a notification server but no tray host, say); each status
// says why, in words for the failure log.
struct TrayStart {
  TrayHandle tray;  // null only when neither part could be set up
  Status icon;      // ok when the icon is shown (or will be, once a host appears)
  Status notices;   // ok when notifications can be sent
};

// Shows the icon with `first` and readies notifications under the
// program's name.
TrayStart tray_start(const TrayState& first, TrayHandlers handlers);

// Shows `state`; nothing when it is what is shown already.
void tray_show(Tray& tray, const TrayState& state);

// Sends one notification; false when it could not be sent.
bool tray_notify(Tray& tray, const TrayNotice& notice);
