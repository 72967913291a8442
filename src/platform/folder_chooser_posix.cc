// The folder chooser on Linux: the desktop portal's FileChooser over a
// private GDBus connection of its own (so that the tray's shared one, and
// its main context, are never waited on), else zenity or kdialog.
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/folder_chooser.h"

namespace platform {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";
// Long enough for the bus to start the portal on its first call.
constexpr int kCallTimeoutMs = 25000;

struct Unref {
  void operator()(GDBusConnection* c) const {
    // Closed at once rather than when GDBus's own thread lets go of it.
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
  void operator()(GVariant* v) const { g_variant_unref(v); }
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
using Bus = std::unique_ptr<GDBusConnection, Unref>;
using Variant = std::unique_ptr<GVariant, Unref>;

std::string error_text(GError* error) {
  std::string text = error ? error->message : "error desconocido";
  if (error) g_error_free(error);
  return text;
}

Bus connect_bus(const FolderChoosers& choosers, std::string* why) {
  GError* error = nullptr;
  gchar* found = nullptr;
  if (choosers.bus_address.empty()) {
    found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!found) {
      *why = error_text(error);
      return nullptr;
    }
  }
  const std::string address = found ? found : choosers.bus_address;
  g_free(found);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) *why = error_text(error);
  return Bus(bus);
}

// Whether the portal on this bus offers a FileChooser: only a portal with a
// desktop behind it does.
bool portal_offers_chooser(GDBusConnection* bus) {
  GError* error = nullptr;
  Variant reply(g_dbus_connection_call_sync(
      bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kFileChooser, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &error));
  if (error) g_error_free(error);
  return reply != nullptr;
}

bool runnable(const path& program) {
  return !program.empty() && access(program.c_str(), X_OK) == 0;
}

// What came of one request to the portal, filled in by its signals.
struct Request {
  bool done = false;
  Status status;
  std::optional<path> chosen;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  Request& r = *static_cast<Request*>(data);
  if (r.done) return;
  r.done = true;
  guint32 response = 2;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  Variant owned(results);
  if (response == 1) return;  // cancelled
  if (response != 0) {
    r.status = Status::Error("el selector de carpetas terminó sin elegir ninguna");
    return;
  }
  const gchar** uris = nullptr;
  if (g_variant_lookup(results, "uris", "^a&s", &uris) && uris && uris[0]) {
    if (gchar* file = g_filename_from_uri(uris[0], nullptr, nullptr)) {
      r.chosen = path(file);
      g_free(file);
    }
  }
  g_free(uris);
  if (!r.chosen) r.status = Status::Error("el selector de carpetas no dio una carpeta local");
}

void on_portal_gone(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* parameters, gpointer data) {
  Request& r = *static_cast<Request*>(data);
  const gchar* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
  if (r.done || (new_owner && *new_owner)) return;
  r.done = true;
  r.status = Status::Error("el portal del escritorio se cerró con el selector abierto");
}

// The handle the portal will answer on, which it derives from our name and
// the token; subscribing to it before the call means no answer is missed.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

Status choose_with_portal(GDBusConnection* bus, const std::string& title, const path& start,
                          std::optional<path>* chosen) {
  static std::atomic<unsigned> requests{0};
  const std::string token = "brivola" + std::to_string(getpid()) + "_" + std::to_string(++requests);
  std::unique_ptr<GMainContext, Unref> context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  Request r;
  auto subscribe_response = [&](const std::string& handle) {
    return g_dbus_connection_signal_subscribe(bus, kPortal, "org.freedesktop.portal.Request",
                                              "Response", handle.c_str(), nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, on_response, &r, nullptr);
  };
  const std::string expected = request_path(bus, token);
  guint response = subscribe_response(expected);
  const guint gone = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", kPortal, G_DBUS_SIGNAL_FLAGS_NONE, on_portal_gone, &r, nullptr);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  if (const std::optional<FileInfo> info = file_info(start); info && info->is_directory) {
    // A byte string ending in NUL, as the portal wants a file name.
    g_variant_builder_add(&options, "{sv}", "current_folder",
                          g_variant_new_bytestring(start.c_str()));
  }
  GError* error = nullptr;
  Variant handle(g_dbus_connection_call_sync(
      bus, kPortal, kPortalPath, kFileChooser, "OpenFile",
      g_variant_new("(ssa{sv})", "", title.c_str(), &options), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
  if (!handle) {
    r.done = true;
    r.status = Status::Error(error_text(error));
  } else {
    const gchar* given = nullptr;
    g_variant_get(handle.get(), "(&o)", &given);
    // A portal older than the token answers on a path of its own.
    if (!r.done && given && expected != given) {
      g_dbus_connection_signal_unsubscribe(bus, response);
      response = subscribe_response(given);
    }
  }
  while (!r.done) g_main_context_iteration(context.get(), TRUE);
  g_dbus_connection_signal_unsubscribe(bus, response);
  g_dbus_connection_signal_unsubscribe(bus, gone);
  // What the subscriptions still hold goes with the context.
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  g_main_context_pop_thread_default(context.get());
  *chosen = r.chosen;
  return r.status;
}

// Runs a chooser program to its end: exit 0 with the folder on its
// standard output, 1 when the user cancelled.
Status choose_with_program(const std::vector<std::string>& args, std::optional<path>* chosen) {
  std::vector<gchar*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint wait_status = 0;
  GError* error = nullptr;
  // Without G_SPAWN_SEARCH_PATH: the program is run from its full path.
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
                    &out, nullptr, &wait_status, &error)) {
    return Status::Error(error_text(error));
  }
  std::string text = out ? out : "";
  g_free(out);
  if (!g_spawn_check_wait_status(wait_status, nullptr)) {
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 1) return Status::Ok();
    return Status::Error(args[0] + " terminó con un error");
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) *chosen = path(text);
  return Status::Ok();
}

}  // namespace

FolderChoosers system_folder_choosers() {
  FolderChoosers c;
  const auto set = [](const char* name) { return !get_env(name).value_or("").empty(); };
  if (set("DISPLAY") || set("WAYLAND_DISPLAY")) {
    c.zenity = "/usr/bin/zenity";
    c.kdialog = "/usr/bin/kdialog";
  }
  return c;
}

bool folder_chooser_available(const FolderChoosers& choosers) {
  std::string why;
  if (Bus bus = connect_bus(choosers, &why); bus && portal_offers_chooser(bus.get())) return true;
  return runnable(choosers.zenity) || runnable(choosers.kdialog);
}

Status choose_folder(const FolderChoosers& choosers, const std::string& title, const path& start,
                     std::optional<path>* chosen) {
  chosen->reset();
  std::string why = "no hay selector de carpetas";
  if (Bus bus = connect_bus(choosers, &why); bus && portal_offers_chooser(bus.get())) {
    return choose_with_portal(bus.get(), title, start, chosen);
  }
  const std::optional<FileInfo> info = file_info(start);
  const bool at_start = info && info->is_directory;
  if (runnable(choosers.zenity)) {
    std::vector<std::string> args{choosers.zenity.string(), "--file-selection", "--directory",
                                  "--title=" + title};
    if (at_start) args.push_back("--filename=" + (start / "").string());
    return choose_with_program(args, chosen);
  }
  if (runnable(choosers.kdialog)) {
    std::vector<std::string> args{choosers.kdialog.string(), "--title", title,
                                  "--getexistingdirectory"};
    if (at_start) args.push_back(start.string());
    return choose_with_program(args, chosen);
  }
  return Status::Error(why);
}

std::string example_watched_folder() {
  const std::optional<std::string> home = get_env("HOME");
  const std::string base = home && !home->empty() && home->front() == '/' ? *home : "/home/tu";
  return path_text(path(base) / "Marbo" / "salida");
}

}  // namespace platform
