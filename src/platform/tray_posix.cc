// The tray on Linux: a StatusNotifierItem with its menu, and
// org.freedesktop.Notifications, on the session bus through GDBus. The menu
// is libdbusmenu-glib's, which is GLib-based too, so one loop serves both.
//
// Everything of D-Bus happens on the tray's thread, which iterates a main
// context of its own, pushed as its thread-default context: our calls'
// answers, the signals we listen to and the calls to our objects come there,
// and the handlers run there. Other threads hand their work to it.
//
// libdbusmenu-glib uses the process's shared session bus (g_bus_get), so the
// icon and its menu do too: a host looks for the menu on the item's own
// connection. That shared connection would end the process when the bus goes
// away; we turn that off. The library also defers some of its work (a
// menu's events, its change signals) to the global default context, whatever
// the thread-default one is. Nothing else in the program uses GLib, so
// nothing else runs that context: the tray's thread runs what is ready there
// after each turn of its own, which is when the library can have put it
// there.
#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray.h"

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kNoticesName = "org.freedesktop.Notifications";
constexpr const char* kNoticesPath = "/org/freedesktop/Notifications";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

constexpr const char* kProgramName = "Brivola Dorarodu";
constexpr const char* kProgramId = "brivola-dorarodu";

// tray_start waits for the bus, the watcher and the notification server at
// most this long in all; a call after that waits kCallMs.
constexpr int kStartMs = 4000;
constexpr int kCallMs = 3000;

constexpr const char* kItemXml =
    "<node>"
    " <interface name='org.kde.StatusNotifierItem'>"
    "  <property name='Category' type='s' access='read'/>"
    "  <property name='Id' type='s' access='read'/>"
    "  <property name='Title' type='s' access='read'/>"
    "  <property name='Status' type='s' access='read'/>"
    "  <property name='IconName' type='s' access='read'/>"
    "  <property name='IconPixmap' type='a(iiay)' access='read'/>"
    "  <property name='AttentionIconName' type='s' access='read'/>"
    "  <property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "  <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "  <property name='ItemIsMenu' type='b' access='read'/>"
    "  <property name='Menu' type='o' access='read'/>"
    "  <method name='ContextMenu'><arg type='i' direction='in'/><arg type='i' direction='in'/>"
    "  </method>"
    "  <method name='Activate'><arg type='i' direction='in'/><arg type='i' direction='in'/>"
    "  </method>"
    "  <method name='SecondaryActivate'><arg type='i' direction='in'/>"
    "   <arg type='i' direction='in'/></method>"
    "  <method name='Scroll'><arg type='i' direction='in'/><arg type='s' direction='in'/>"
    "  </method>"
    "  <signal name='NewTitle'/>"
    "  <signal name='NewIcon'/>"
    "  <signal name='NewAttentionIcon'/>"
    "  <signal name='NewOverlayIcon'/>"
    "  <signal name='NewToolTip'/>"
    "  <signal name='NewStatus'><arg type='s'/></signal>"
    " </interface>"
    "</node>";

// --- The icon, drawn here so that nothing needs installing ---

struct Colour {
  double r, g, b;
};

Colour hex(uint32_t rgb) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0};
}

bool in_rounded_box(double x, double y, double x0, double y0, double x1, double y1, double r) {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  const double dx = std::max({x0 + r - x, 0.0, x - (x1 - r)});
  const double dy = std::max({y0 + r - y, 0.0, y - (y1 - r)});
  return dx * dx + dy * dy <= r * r;
}

bool near_segment(double x, double y, double ax, double ay, double bx, double by, double half) {
  const double vx = bx - ax, vy = by - ay;
  const double t = std::clamp(((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  const double dx = x - (ax + t * vx), dy = y - (ay + t * vy);
  return dx * dx + dy * dy <= half * half;
}

// The colour of the icon at (x, y), on the 256-unit square of the program's
// icon: its blue tile and white page with the arrow, and for `look` a dot in
// a white ring at the lower right (none when all is well). Nothing (alpha 0)
// outside the tile.
std::pair<Colour, double> icon_point(TrayLook look, double x, double y) {
  std::pair<Colour, double> out{{0, 0, 0}, 0};
  if (in_rounded_box(x, y, 8, 8, 248, 248, 52)) {
    const double t = (y - 8) / 240;
    const Colour top = hex(0x3b82f6), bottom = hex(0x1d4ed8);
    out = {{top.r + (bottom.r - top.r) * t, top.g + (bottom.g - top.g) * t,
            top.b + (bottom.b - top.b) * t},
           1};
  }
  const bool corner = x >= 144 && y <= 80;
  const bool cut = corner && x - 144 > y - 32;
  if (!cut && in_rounded_box(x, y, 64, 32, 192, 224, corner ? 0 : 16)) {
    out = {corner ? hex(0xbfdbfe) : hex(0xffffff), 1};
  }
  if (near_segment(x, y, 128, 192, 128, 120, 14) || near_segment(x, y, 96, 148, 128, 116, 14) ||
      near_segment(x, y, 128, 116, 160, 148, 14)) {
    out = {hex(0x1d4ed8), 1};
  }
  if (look != TrayLook::well) {
    const double d2 = (x - 188) * (x - 188) + (y - 188) * (y - 188);
    if (d2 <= 68.0 * 68.0) out = {hex(0xffffff), 1};
    if (d2 <= 50.0 * 50.0) out = {look == TrayLook::sending ? hex(0x0ea5e9) : hex(0xf59e0b), 1};
  }
  return out;
}

// One size of the icon as StatusNotifierItem wants it: ARGB32, each pixel's
// bytes in network order, each pixel the mean of 4 x 4 points of it.
std::vector<uint8_t> draw_icon(TrayLook look, int size) {
  constexpr int kSamples = 4;
  std::vector<uint8_t> pixels;
  pixels.reserve(static_cast<size_t>(size) * size * 4);
  const double unit = 256.0 / size;
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const auto [c, alpha] = icon_point(look, (px + (sx + 0.5) / kSamples) * unit,
                                             (py + (sy + 0.5) / kSamples) * unit);
          r += c.r * alpha;
          g += c.g * alpha;
          b += c.b * alpha;
          a += alpha;
        }
      }
      const auto byte = [](double v) { return static_cast<uint8_t>(std::lround(v * 255)); };
      pixels.push_back(byte(a / (kSamples * kSamples)));
      for (double channel : {r, g, b}) pixels.push_back(a > 0 ? byte(channel / a) : 0);
    }
  }
  return pixels;
}

// The sizes a panel picks from.
constexpr std::array<int, 5> kIconSizes{16, 22, 24, 32, 48};

GVariant* icon_variant(const std::vector<std::vector<uint8_t>>& sizes) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (size_t i = 0; i < sizes.size(); ++i) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, sizes[i].data(),
                                                sizes[i].size(), sizeof(uint8_t));
    g_variant_builder_add(&builder, "(ii@ay)", kIconSizes[i], kIconSizes[i], bytes);
  }
  return g_variant_builder_end(&builder);
}

// A size of the icon as a notification's "image-data": (width, height, row
// stride, alpha, bits per sample, samples per pixel, RGBA pixels).
GVariant* image_data(const std::vector<uint8_t>& argb, int size) {
  std::vector<uint8_t> rgba(argb.size());
  for (size_t i = 0; i + 4 <= argb.size(); i += 4) {
    rgba[i] = argb[i + 1];
    rgba[i + 1] = argb[i + 2];
    rgba[i + 2] = argb[i + 3];
    rgba[i + 3] = argb[i];
  }
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, rgba.data(), rgba.size(), sizeof(uint8_t));
  return g_variant_new("(iiibii@ay)", size, size, size * 4, TRUE, 8, 4, bytes);
}

// The name the StatusNotifierItem protocol gives an item of this process.
std::string item_bus_name() {
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
}

const char* status_name(TrayLook look) {
  return look == TrayLook::attention ? "NeedsAttention" : "Active";
}

Status failure(const std::string& what, GError* error) {
  return Status::Error(what + ": " + (error ? error->message : "no answer"));
}

// One tray_notify, shared by its caller, who may stop waiting, and the
// tray's thread.
struct NoticeJob {
  TrayNotice notice;
  std::mutex mutex;
  std::condition_variable done_changed;
  std::optional<bool> sent;

  void finish(bool ok) {
    std::lock_guard lock(mutex);
    if (!sent) sent = ok;
    done_changed.notify_all();
  }
};

}  // namespace

struct Tray {
  Tray(const TrayState& first, TrayHandlers h)
      : handlers(std::move(h)), context(g_main_context_new()), shown(first) {
    for (TrayLook look : {TrayLook::well, TrayLook::sending, TrayLook::attention}) {
      auto& sizes = icons[static_cast<size_t>(look)];
      for (int size : kIconSizes) sizes.push_back(draw_icon(look, size));
    }
  }
  ~Tray() { g_main_context_unref(context); }

  const TrayHandlers handlers;
  GMainContext* const context;
  std::thread thread;
  std::array<std::vector<std::vector<uint8_t>>, 3> icons;

  // Between the tray's thread and the others.
  std::mutex mutex;
  std::condition_variable started;
  bool start_reported = false;
  bool have_bus = false;
  Status icon_status = Status::Error("not started");
  Status notices_status = Status::Error("not started");
  std::optional<TrayState>
      wanted;  // the state that tray_show asked for, until the tray's thread takes it
  std::deque<std::shared_ptr<NoticeJob>> notices;  // from tray_notify, in turn

  // The tray's thread alone.
  TrayState shown;
  bool quitting = false;
  int pending = 0;  // our calls whose answers have not come back yet
  GCancellable* bus_lookup = g_cancellable_new();
  GCancellable* calls = g_cancellable_new();
  GSource* start_timer = nullptr;
  gint64 start_deadline = 0;
  bool icon_done = false, notices_done = false;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* item_info = nullptr;
  guint item_registration = 0;
  guint watcher_subscription = 0;
  guint action_subscription = 0;
  std::string service;  // the name the watcher knows us by
  bool own_name = false;
  DbusmenuServer* menu = nullptr;
  gulong menu_exported = 0;
  DbusmenuMenuitem* root = nullptr;
  DbusmenuMenuitem* open_item = nullptr;
  DbusmenuMenuitem* watch_item = nullptr;
  DbusmenuMenuitem* retry_item = nullptr;
  DbusmenuMenuitem* separator = nullptr;
  DbusmenuMenuitem* quit_item = nullptr;
  // What the notification server can do, once asked.
  bool caps_known = false, caps_actions = false, caps_markup = false;
  uint32_t last_notice = 0;
  std::deque<uint32_t> notice_ids;  // ours, newest last, for clicks on them
};

namespace {

// --- Our calls, whose answers come back on the tray's thread ---

using CallDone = void (*)(Tray*, GVariant* reply, GError* error);

struct Call {
  Tray* tray;
  CallDone done;
};

void on_call_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  --call->tray->pending;
  if (call->done) call->done(call->tray, reply, error);
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
}

void call(Tray* t, const char* dest, const char* path, const char* interface, const char* method,
          GVariant* args, const char* reply_type, int timeout_ms, CallDone done) {
  ++t->pending;
  g_dbus_connection_call(t->bus, dest, path, interface, method, args,
                         reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                         timeout_ms, t->calls, on_call_done, new Call{t, done});
}

int start_ms_left(Tray* t) {
  const gint64 left = (t->start_deadline - g_get_monotonic_time()) / 1000;
  return static_cast<int>(std::max<gint64>(left, 1));
}

// --- What tray_start waits for ---

void report_start(Tray* t) {
  if (t->start_timer) {
    g_source_destroy(t->start_timer);
    g_source_unref(t->start_timer);
    t->start_timer = nullptr;
  }
  std::lock_guard lock(t->mutex);
  t->start_reported = true;
  t->have_bus = t->bus != nullptr;
  t->started.notify_all();
}

void start_part_done(Tray* t, bool icon, Status status) {
  bool& done = icon ? t->icon_done : t->notices_done;
  if (done) return;
  done = true;
  {
    std::lock_guard lock(t->mutex);
    (icon ? t->icon_status : t->notices_status) = std::move(status);
  }
  if (t->icon_done && t->notices_done) report_start(t);
}

// Whatever has not answered by the deadline has failed; the bus lookup is
// given up (and with it the tray).
gboolean on_start_deadline(gpointer data) {
  auto* t = static_cast<Tray*>(data);
  if (!t->bus) {
    g_cancellable_cancel(t->bus_lookup);
    return G_SOURCE_CONTINUE;  // until the lookup's answer, which ends the tray
  }
  const std::string within = " within " + std::to_string(kStartMs / 1000) + " s";
  start_part_done(t, true, Status::Error("the StatusNotifierItem was not ready" + within));
  start_part_done(t, false, Status::Error("no notification server answered" + within));
  return G_SOURCE_REMOVE;
}

// --- The item's properties, methods and signals ---

void emit(Tray* t, const char* signal, GVariant* args = nullptr) {
  if (!t->item_registration) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return;
  }
  g_dbus_connection_emit_signal(t->bus, nullptr, kItemPath, kItemInterface, signal, args, nullptr);
}

GVariant* item_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                        GError** error, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  const std::string p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(kProgramId);
  if (p == "Title") return g_variant_new_string(kProgramName);
  if (p == "Status") return g_variant_new_string(status_name(t->shown.look));
  // No theme's icon: a panel would show that one and hide the look.
  if (p == "IconName" || p == "AttentionIconName") return g_variant_new_string("");
  if (p == "IconPixmap") return icon_variant(t->icons[static_cast<size_t>(t->shown.look)]);
  if (p == "AttentionIconPixmap") {
    return icon_variant(t->icons[static_cast<size_t>(TrayLook::attention)]);
  }
  if (p == "ToolTip") {
    const std::string text = t->shown.tooltip.empty() ? kProgramName : t->shown.tooltip;
    return g_variant_new("(s@a(iiay)ss)", "",
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), text.c_str(),
                         "");
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

void item_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                 GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (std::string(method) == "Activate" && !t->quitting && t->handlers.open) t->handlers.open();
}

const GDBusInterfaceVTable kItemVTable = {item_method, item_property, nullptr, {}};

// --- The menu ---

void on_menu_item(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  if (t->quitting) return;
  const TrayHandlers& h = t->handlers;
  if (item == t->open_item && h.open) h.open();
  if (item == t->watch_item && h.set_watching) h.set_watching(!t->shown.watching);
  if (item == t->retry_item && h.retry_now) h.retry_now();
  if (item == t->quit_item && h.quit) h.quit();
}

DbusmenuMenuitem* add_item(Tray* t, const char* label) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  if (label) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_item), t);
  } else {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                   DBUSMENU_CLIENT_TYPES_SEPARATOR);
  }
  dbusmenu_menuitem_child_append(t->root, item);
  return item;
}

void show_menu_state(Tray* t) {
  if (!t->root) return;
  dbusmenu_menuitem_property_set_int(t->watch_item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                     t->shown.watching ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                       : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  dbusmenu_menuitem_property_set_bool(t->retry_item, DBUSMENU_MENUITEM_PROP_VISIBLE,
                                      t->shown.waiting);
}

void drop_menu(Tray* t) {
  for (DbusmenuMenuitem** item :
       {&t->open_item, &t->watch_item, &t->retry_item, &t->separator, &t->quit_item, &t->root}) {
    if (!*item) continue;
    // A click the library has queued may still come to it after we are gone.
    g_signal_handlers_disconnect_by_data(*item, t);
    g_object_unref(*item);
    *item = nullptr;
  }
  if (t->menu) {
    if (t->menu_exported) g_signal_handler_disconnect(t->menu, t->menu_exported);
    g_object_unref(t->menu);
    t->menu = nullptr;
  }
}

// --- Registration with the watcher ---

void on_registered_at_start(Tray* t, GVariant*, GError* error) {
  start_part_done(t, true,
                  error ? failure("no StatusNotifierWatcher took the icon (it shows once a tray "
                                  "host starts)",
                                  error)
                        : Status::Ok());
}

void register_with_watcher(Tray* t, int timeout_ms, CallDone done) {
  call(t, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
       g_variant_new("(s)", t->service.c_str()), nullptr, timeout_ms, done);
}

// A watcher that starts, or starts again, after us (a panel restarted)
// learns of us then.
void on_watcher_owner(GDBusConnection*, const char*, const char*, const char*, const char*,
                      GVariant* params, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  const char* new_owner = nullptr;
  g_variant_get(params, "(&s&s&s)", nullptr, nullptr, &new_owner);
  if (t->quitting || t->service.empty() || !*new_owner) return;
  register_with_watcher(t, kCallMs, nullptr);
}

void on_name(Tray* t, GVariant* reply, GError*) {
  if (t->quitting) return;
  guint32 answer = 0;
  if (reply) g_variant_get(reply, "(u)", &answer);
  // 1: we own it. Should another copy own it, the watcher takes our unique
  // name instead.
  t->own_name = answer == 1;
  t->service = t->own_name ? item_bus_name() : g_dbus_connection_get_unique_name(t->bus);
  register_with_watcher(t, start_ms_left(t), on_registered_at_start);
}

// The menu is on the bus once the library has its connection, which it
// says with its first layout signal: the menu had no items until then.
void on_menu_exported(DbusmenuServer*, guint, gint, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  g_signal_handler_disconnect(t->menu, t->menu_exported);
  t->menu_exported = 0;
  if (t->quitting) return;
  t->root = dbusmenu_menuitem_new();
  t->open_item = add_item(t, "Abrir Brivola Dorarodu");
  t->watch_item = add_item(t, "Vigilar carpeta");
  dbusmenu_menuitem_property_set(t->watch_item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                 DBUSMENU_MENUITEM_TOGGLE_CHECK);
  t->retry_item = add_item(t, "Reintentar ahora");
  t->separator = add_item(t, nullptr);
  t->quit_item = add_item(t, "Salir");
  show_menu_state(t);
  dbusmenu_server_set_root(t->menu, t->root);

  // 4: do not queue for the name.
  call(t, kBusName, kBusPath, kBusName, "RequestName",
       g_variant_new("(su)", item_bus_name().c_str(), 4u), "(u)", start_ms_left(t), on_name);
}

// --- Notifications ---

void take_caps(Tray* t, GVariant* reply) {
  t->caps_known = true;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  const char* cap = nullptr;
  while (g_variant_iter_next(iter, "&s", &cap)) {
    if (std::string(cap) == "actions") t->caps_actions = true;
    if (std::string(cap) == "body-markup") t->caps_markup = true;
  }
  g_variant_iter_free(iter);
}

void on_caps_at_start(Tray* t, GVariant* reply, GError* error) {
  if (reply) take_caps(t, reply);
  start_part_done(t, false,
                  error ? failure("no notification server (org.freedesktop.Notifications)", error)
                        : Status::Ok());
}

void on_action(GDBusConnection*, const char*, const char*, const char*, const char*,
               GVariant* params, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  guint32 id = 0;
  const char* action = nullptr;
  g_variant_get(params, "(u&s)", &id, &action);
  if (t->quitting || std::string(action) != "default") return;
  if (std::find(t->notice_ids.begin(), t->notice_ids.end(), id) == t->notice_ids.end()) return;
  if (t->handlers.open) t->handlers.open();
}

// Sends `notice` and waits for the server's answer, on the tray's thread:
// each notice replaces the one before, so the server must have said which
// that was before the next goes.
bool send_notice(Tray* t, const TrayNotice& notice) {
  if (t->quitting || !t->bus) return false;
  if (!t->caps_known) {
    GVariant* caps = g_dbus_connection_call_sync(t->bus, kNoticesName, kNoticesPath, kNoticesName,
                                                 "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                                 G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr);
    if (!caps) return false;
    take_caps(t, caps);
    g_variant_unref(caps);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (notice.opens_page && t->caps_actions) {
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Abrir");
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kProgramId));
  // The icon itself too, at the size servers draw: a server finds the icon
  // by its name only where the package installed it in the icon theme, and
  // shows its picture of a missing image for a copy run from its build.
  g_variant_builder_add(
      &hints, "{sv}", "image-data",
      image_data(t->icons[static_cast<size_t>(TrayLook::well)].back(), kIconSizes.back()));
  // A server that reads markup would take a file name's "&" or "<" for it.
  char* body = t->caps_markup ? g_markup_escape_text(notice.body.c_str(), -1)
                              : g_strdup(notice.body.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      t->bus, kNoticesName, kNoticesPath, kNoticesName, "Notify",
      g_variant_new("(susssasa{sv}i)", kProgramName, t->last_notice, kProgramId,
                    notice.title.c_str(), body, &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr);
  g_free(body);
  if (!reply) return false;
  g_variant_get(reply, "(u)", &t->last_notice);
  g_variant_unref(reply);
  if (std::find(t->notice_ids.begin(), t->notice_ids.end(), t->last_notice) ==
      t->notice_ids.end()) {
    t->notice_ids.push_back(t->last_notice);
    if (t->notice_ids.size() > 16) t->notice_ids.pop_front();
  }
  return true;
}

// --- The start, on the tray's thread ---

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  --t->pending;
  GError* error = nullptr;
  t->bus = g_bus_get_finish(result, &error);
  if (!t->bus) {
    const Status s = g_cancellable_is_cancelled(t->bus_lookup)
                         ? Status::Error("the D-Bus session bus did not answer within " +
                                         std::to_string(kStartMs / 1000) + " s")
                         : failure("no D-Bus session bus", error);
    g_error_free(error);
    {
      std::lock_guard lock(t->mutex);
      t->icon_status = s;
      t->notices_status = s;
    }
    t->quitting = true;
    report_start(t);
    return;
  }
  // Not the end of the program when the bus goes: the rest of it goes on.
  g_dbus_connection_set_exit_on_close(t->bus, FALSE);

  call(t, kNoticesName, kNoticesPath, kNoticesName, "GetCapabilities", nullptr, "(as)",
       start_ms_left(t), on_caps_at_start);
  t->action_subscription = g_dbus_connection_signal_subscribe(
      t->bus, kNoticesName, kNoticesName, "ActionInvoked", kNoticesPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_action, t, nullptr);

  t->item_info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  t->item_registration = g_dbus_connection_register_object(
      t->bus, kItemPath, t->item_info->interfaces[0], &kItemVTable, t, nullptr, &error);
  if (!t->item_registration) {
    start_part_done(t, true, failure("cannot show the StatusNotifierItem", error));
    g_error_free(error);
    return;
  }
  // Before the first registration, so that a watcher that comes meanwhile
  // is not missed: the bus takes our calls in order.
  t->watcher_subscription = g_dbus_connection_signal_subscribe(
      t->bus, kBusName, kBusName, "NameOwnerChanged", kBusPath, kWatcherName,
      G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_owner, t, nullptr);
  t->menu = dbusmenu_server_new(kMenuPath);
  t->menu_exported = g_signal_connect(t->menu, DBUSMENU_SERVER_SIGNAL_LAYOUT_UPDATED,
                                      G_CALLBACK(on_menu_exported), t);
}

void begin_start(Tray* t) {
  t->start_deadline = g_get_monotonic_time() + gint64{kStartMs} * 1000;
  t->start_timer = g_timeout_source_new(kStartMs);
  g_source_set_callback(t->start_timer, on_start_deadline, t, nullptr);
  g_source_attach(t->start_timer, t->context);
  ++t->pending;
  g_bus_get(G_BUS_TYPE_SESSION, t->bus_lookup, on_bus, t);
}

// --- The end, on the tray's thread ---

gboolean begin_stop(gpointer data) {
  auto* t = static_cast<Tray*>(data);
  t->quitting = true;
  g_cancellable_cancel(t->calls);
  if (!t->bus) return G_SOURCE_REMOVE;
  if (t->action_subscription) g_dbus_connection_signal_unsubscribe(t->bus, t->action_subscription);
  if (t->watcher_subscription) {
    g_dbus_connection_signal_unsubscribe(t->bus, t->watcher_subscription);
  }
  if (t->item_registration) g_dbus_connection_unregister_object(t->bus, t->item_registration);
  t->action_subscription = t->watcher_subscription = t->item_registration = 0;
  drop_menu(t);
  // The watcher drops the icon when its name goes.
  if (t->own_name) {
    GVariant* reply =
        g_dbus_connection_call_sync(t->bus, kBusName, kBusPath, kBusName, "ReleaseName",
                                    g_variant_new("(s)", t->service.c_str()), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
  return G_SOURCE_REMOVE;
}

// What libdbusmenu-glib left for the global default context (see the top).
void run_default_context() {
  GMainContext* global = g_main_context_default();
  while (g_main_context_iteration(global, FALSE)) {
  }
}

// Whether the connection has gone, told by whichever thread drops its last
// reference (a call or signal of GDBus's own may hold one for a while). The
// tray's thread and that one each hold it; it outlives the tray if that
// never comes.
struct BusGone {
  GMainContext* context = nullptr;
  bool gone = false;
  int holders = 2;
};

// Guards every BusGone. Of static storage: the other thread learns of a
// BusGone from GLib, whose own synchronisation TSan cannot see, and this is
// what orders its first look after our writes.
std::mutex bus_gone_mutex;

void let_go(BusGone* g) {
  std::unique_lock lock(bus_gone_mutex);
  if (--g->holders > 0) return;
  lock.unlock();
  g_main_context_unref(g->context);
  delete g;
}

void on_bus_gone(gpointer data, GObject*) {
  auto* g = static_cast<BusGone*>(data);
  {
    std::lock_guard lock(bus_gone_mutex);
    g->gone = true;
    g_main_context_wakeup(g->context);
  }
  let_go(g);
}

// Lets go of the connection and waits (at most 2 s) until GLib has too, so
// that the next tray of the process gets a connection of its own: the
// session bus's connection is one for the whole process while anyone holds
// it, and a test's bus is gone once its tray is.
void let_go_of_bus(Tray* t) {
  BusGone* g = nullptr;
  {
    std::lock_guard lock(bus_gone_mutex);
    g = new BusGone{g_main_context_ref(t->context)};
  }
  g_object_weak_ref(G_OBJECT(t->bus), on_bus_gone, g);
  g_object_unref(t->bus);
  t->bus = nullptr;
  bool late = false;
  GSource* timer = g_timeout_source_new(2000);
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &late, nullptr);
  g_source_attach(timer, t->context);
  // What holds it meanwhile is let go on this context or the default one.
  for (;;) {
    {
      std::lock_guard lock(bus_gone_mutex);
      if (g->gone || late) break;
    }
    g_main_context_iteration(t->context, TRUE);
    run_default_context();
  }
  g_source_destroy(timer);
  g_source_unref(timer);
  let_go(g);
}

void run(Tray* t) {
  g_main_context_push_thread_default(t->context);
  begin_start(t);
  while (!t->quitting || t->pending > 0) {
    g_main_context_iteration(t->context, TRUE);
    run_default_context();
  }
  run_default_context();
  {
    std::lock_guard lock(t->mutex);
    for (const auto& job : t->notices) job->finish(false);
    t->notices.clear();
  }
  if (t->bus) let_go_of_bus(t);
  if (t->item_info) g_dbus_node_info_unref(t->item_info);
  g_object_unref(t->bus_lookup);
  g_object_unref(t->calls);
  g_main_context_pop_thread_default(t->context);
}

// --- Work handed to the tray's thread ---

gboolean show_wanted(gpointer data) {
  auto* t = static_cast<Tray*>(data);
  TrayState next;
  {
    std::lock_guard lock(t->mutex);
    if (!t->wanted) return G_SOURCE_REMOVE;
    next = std::move(*t->wanted);
    t->wanted.reset();
  }
  if (t->quitting || next == t->shown) return G_SOURCE_REMOVE;
  const TrayState before = std::exchange(t->shown, std::move(next));
  if (t->shown.look != before.look) {
    emit(t, "NewIcon");
    if (std::string(status_name(t->shown.look)) != status_name(before.look)) {
      emit(t, "NewStatus", g_variant_new("(s)", status_name(t->shown.look)));
    }
  }
  if (t->shown.tooltip != before.tooltip) emit(t, "NewToolTip");
  show_menu_state(t);
  return G_SOURCE_REMOVE;
}

gboolean run_notices(gpointer data) {
  auto* t = static_cast<Tray*>(data);
  for (;;) {
    std::shared_ptr<NoticeJob> job;
    {
      std::lock_guard lock(t->mutex);
      if (t->notices.empty()) break;
      job = std::move(t->notices.front());
      t->notices.pop_front();
    }
    job->finish(send_notice(t, job->notice));
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

TrayStart tray_start(const TrayState& first, TrayHandlers handlers) {
  auto* t = new Tray(first, std::move(handlers));
  t->thread = std::thread(run, t);
  TrayStart out;
  bool have_bus = false;
  {
    std::unique_lock lock(t->mutex);
    t->started.wait(lock, [&] { return t->start_reported; });
    out.icon = t->icon_status;
    out.notices = t->notices_status;
    have_bus = t->have_bus;
  }
  if (have_bus) {
    out.tray.reset(t);
  } else {
    t->thread.join();
    delete t;
  }
  return out;
}

void tray_show(Tray& tray, const TrayState& state) {
  {
    std::lock_guard lock(tray.mutex);
    const bool queued = tray.wanted.has_value();
    tray.wanted = state;
    if (queued) return;  // the queued turn takes this state
  }
  g_main_context_invoke(tray.context, show_wanted, &tray);
}

bool tray_notify(Tray& tray, const TrayNotice& notice) {
  auto job = std::make_shared<NoticeJob>();
  job->notice = notice;
  {
    std::lock_guard lock(tray.mutex);
    tray.notices.push_back(job);
  }
  g_main_context_invoke(tray.context, run_notices, &tray);
  std::unique_lock lock(job->mutex);
  // The server's capabilities and the notice, each a bounded call.
  job->done_changed.wait_for(lock, std::chrono::milliseconds(2 * kCallMs + 1000),
                             [&] { return job->sent.has_value(); });
  return job->sent.value_or(false);
}

void TrayClose::operator()(Tray* tray) const {
  g_main_context_invoke(tray->context, begin_stop, tray);
  tray->thread.join();
  delete tray;
}
