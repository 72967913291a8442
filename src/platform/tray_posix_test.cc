// The tray on Linux against real parts: a session bus of each test's own
// (dbus-daemon), a recording notification server and a stand-in
// StatusNotifierWatcher (python3-dbusmock), and gdbus calling the icon and
// its menu as a panel would.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_bus_posix.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"
#include "platform/tray.h"

namespace {

using namespace std::chrono_literals;

// Upper bound for the waits below. The condition variable waits return as soon as their condition
// holds, so a generous value costs time only when something has gone wrong.
constexpr auto kWait = 30s;

// The tray finds the session bus where GLib does, in this variable of the
// process. It is set before any test runs, to a bus that is nowhere, so that
// no test here reaches the desktop's own bus; a test then only replaces its
// value, while no tray runs. Replacing a variable never frees the old text in
// glibc, so a thread reading the environment meanwhile is safe.
constexpr const char* kBusVariable = "DBUS_SESSION_BUS_ADDRESS";
constexpr const char* kNoBus = "unix:path=/nonexistent/brivola-no-bus";

// GoogleTest runs an environment's SetUp before the first test's own SetUp, so the variable
// already has its dead address when the first fixture replaces it.
class NoBusByDefault : public ::testing::Environment {
  void SetUp() override { test_set_env(kBusVariable, kNoBus); }
};
// The initializer runs before main, early enough to register with GoogleTest. GoogleTest takes
// ownership and deletes the object, so nothing here may free it; the pointer itself is never read.
[[maybe_unused]] ::testing::Environment* const no_bus_by_default =
    ::testing::AddGlobalTestEnvironment(new NoBusByDefault);

// The GLib getters used below hand back a reference that the caller must drop. unique_ptr skips
// the deleter for null, so a failed call or a missing key can be held in a Variant too.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The child comes with its own reference and stays valid after its parent is released. `i` must be
// below the number of children, because GLib treats an index past the end as a programming error.
Variant child_of(GVariant* v, size_t i) { return Variant(g_variant_get_child_value(v, i)); }
// `v` must itself be of the boxed type `v`; the result is the value inside the box.
Variant unboxed(GVariant* v) { return Variant(g_variant_get_variant(v)); }
// Null gives an empty string, so a missing property fails a comparison instead of crashing the
// test. Object paths are read as well as plain strings, which the Menu property needs.
std::string text_of(GVariant* v) { return v ? g_variant_get_string(v, nullptr) : ""; }
// Null when the key is absent. In an a{sv} dictionary GLib also takes the value out of its box, so
// callers read the result directly without unboxed().
Variant lookup(GVariant* dict, const char* key) {
  return Variant(g_variant_lookup_value(dict, key, nullptr));
}

// A call over the bus at `address`, as gdbus makes it: the answer, as gdbus
// prints it, read back; null when the call failed.
Variant bus_call(const std::string& address, const std::string& dest, const std::string& path,
                 const std::string& method, const std::vector<std::string>& args = {}) {
  const std::optional<std::string> out = gdbus_call(address, dest, path, method, args);
  if (!out) return nullptr;
  return Variant(
      g_variant_ref_sink(g_variant_parse(nullptr, out->c_str(), nullptr, nullptr, nullptr)));
}

// The tray runs inside the test process, so the name carries this process's own pid: with pid 4321
// it is org.kde.StatusNotifierItem-4321-1. The tests expect the ending -1 for every tray,
// including later ones in the same process.
std::string item_name() {
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
}

// What the handlers were told, in order.
struct Choices {
  // Guards `seen`, which handlers fill on a thread other than the test's while the test waits or
  // reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;

  void add(std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
    changed.notify_all();
  }
  // Waits until `count` choices have come; all that came by then.
  std::vector<std::string> wait_for(size_t count) {
    // A timeout is not reported: the list simply comes back shorter than `count`, and the caller's
    // comparison fails. With a count of 0 the condition already holds, so this is a snapshot
    // without waiting. The copy is made under the lock.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kWait, [&] { return seen.size() >= count; });
    return seen;
  }
  // The lambdas hold `this`, so the Choices must outlive the tray. The tests ensure it by keeping
  // Choices in the fixture and the TrayStart in a local, which is destroyed first. The flag passed
  // to the second handler is the newly wanted state, not the one shown.
  TrayHandlers handlers() {
    return {[this] { add("abrir"); }, [this](bool on) { add(on ? "vigilar" : "no vigilar"); },
            [this] { add("reintentar"); }, [this] { add("salir"); }};
  }
};

// The method calls a dbusmock service recorded: each one's name and its
// arguments (av).
std::vector<std::pair<std::string, Variant>> recorded(const std::string& address,
                                                      const std::string& name,
                                                      const std::string& path) {
  std::vector<std::pair<std::string, Variant>> out;
  Variant reply = bus_call(address, name, path, "org.freedesktop.DBus.Mock.GetCalls");
  // A failed call looks the same as a service that recorded nothing. Callers that poll can
  // therefore start before the service is up.
  if (!reply) return out;
  Variant calls = child_of(reply.get(), 0);
  for (size_t i = 0; i < g_variant_n_children(calls.get()); ++i) {
    Variant one = child_of(calls.get(), i);
    // Each record is a timestamp, a name and an argument list; child 0, the timestamp, is not
    // needed.
    Variant method = child_of(one.get(), 1);
    out.emplace_back(text_of(method.get()), child_of(one.get(), 2));
  }
  return out;
}

// Argument `i` of a recorded call.
Variant argument(const Variant& args, size_t i) {
  // The list is an array of boxed values, so it takes two steps: the element, then what its box
  // holds. The call must have more than `i` arguments.
  Variant boxed = child_of(args.get(), i);
  return unboxed(boxed.get());
}

// The dbusmenu protocol lets a menu leave out properties that have their default value. The
// initial values here stand for those: an item that says nothing of `visible` is visible, and a
// toggle state of -1 means neither on nor off.
struct MenuEntry {
  int32_t id = 0;
  std::string label, type, toggle_type;
  int32_t toggle_state = -1;
  bool visible = true;
};

// The menu's items as GetLayout gives them.
std::vector<MenuEntry> menu_entries(const std::string& address) {
  std::vector<MenuEntry> out;
  // The arguments ask for the tree below item 0, the root, to any depth (-1) and with every
  // property (an empty list of names).
  Variant reply = bus_call(address, item_name(), "/MenuBar", "com.canonical.dbusmenu.GetLayout",
                           {"0", "-1", "[]"});
  if (!reply) return out;
  // The reply is a revision number followed by the root item, and an item is its id, its
  // properties and its children. Just the root's direct children are collected, not the root
  // itself.
  Variant layout = child_of(reply.get(), 1);
  Variant children = child_of(layout.get(), 2);
  for (size_t i = 0; i < g_variant_n_children(children.get()); ++i) {
    Variant boxed = child_of(children.get(), i);
    Variant item = unboxed(boxed.get());
    Variant id = child_of(item.get(), 0);
    Variant props = child_of(item.get(), 1);
    MenuEntry e;
    e.id = g_variant_get_int32(id.get());
    e.label = text_of(lookup(props.get(), "label").get());
    e.type = text_of(lookup(props.get(), "type").get());
    e.toggle_type = text_of(lookup(props.get(), "toggle-type").get());
    // An absent property leaves the default in place; reading a null Variant as a number would be
    // an error.
    if (Variant v = lookup(props.get(), "toggle-state"))
      e.toggle_state = g_variant_get_int32(v.get());
    if (Variant v = lookup(props.get(), "visible")) e.visible = g_variant_get_boolean(v.get());
    out.push_back(e);
  }
  return out;
}

// Returns a copy of the first item whose label matches exactly, so the result outlives `menu`.
// click() and the polls pass a temporary list and rely on that.
std::optional<MenuEntry> entry(const std::vector<MenuEntry>& menu, const std::string& label) {
  for (const MenuEntry& e : menu) {
    if (e.label == label) return e;
  }
  return std::nullopt;
}

class TrayPosixTest : public ::testing::Test {
 protected:
  // The address is known only once the bus runs, so the variable is set second. If the assertion
  // fails, GoogleTest skips the test body and the variable keeps its dead address.
  void SetUp() override {
    ASSERT_TRUE(start_bus());
    test_set_env(kBusVariable, address_);
  }
  // Runs after the test body's locals are gone, so the tray has been destroyed before the variable
  // changes under it. GoogleTest also calls it when SetUp failed.
  void TearDown() override { test_set_env(kBusVariable, kNoBus); }

  bool start_bus() {
    if (!start_test_bus(bus_, dir_.path())) return false;
    address_ = bus_.address;
    return true;
  }
  // The caller holds the Child, so its scope decides how long the watcher lives. Tests that loop
  // over cases rely on this to begin each round without the last round's services.
  bool start_watcher(Child& watcher) { return start_test_watcher(bus_, watcher, dir_.path()); }
  bool start_notifications(Child& server, const std::string& capabilities) {
    return start_test_notifications(bus_, server, capabilities);
  }

  // Whether the watcher has been given our item.
  bool registered() {
    for (const auto& [method, args] :
         recorded(address_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")) {
      // The method name is checked first because other recorded calls may have no arguments, and
      // argument 0 would then be out of range.
      if (method == "RegisterStatusNotifierItem" &&
          text_of(argument(args, 0).get()) == item_name()) {
        return true;
      }
    }
    return false;
  }

  // The Notify calls the server recorded, their arguments.
  std::vector<Variant> notify_calls() {
    std::vector<Variant> out;
    // The binding is not const so that the arguments can be moved out; a Variant has a single
    // owner and cannot be copied.
    for (auto& [method, args] :
         recorded(address_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications")) {
      if (method == "Notify") out.push_back(std::move(args));
    }
    return out;
  }

  Variant item_properties() {
    Variant reply =
        bus_call(address_, item_name(), "/StatusNotifierItem",
                 "org.freedesktop.DBus.Properties.GetAll", {"org.kde.StatusNotifierItem"});
    // GetAll answers with a tuple of one dictionary, which is unwrapped here. Null means the item
    // did not answer, which pollers take as not yet.
    return reply ? child_of(reply.get(), 0) : nullptr;
  }

  // Looks up the item's current id by label, then sends the event a panel would send. True means
  // the call was answered, not that the handler has run; for that, wait on choices_.
  bool click(const std::string& label) {
    const std::optional<MenuEntry> e = entry(menu_entries(address_), label);
    return e && bus_call(address_, item_name(), "/MenuBar", "com.canonical.dbusmenu.Event",
                         {std::to_string(e->id), "clicked", "<0>", "0"});
  }

  // Members are destroyed in reverse order, so bus_ goes before the directory it was started with,
  // and choices_ goes after the tests' local trays.
  TempDir dir_;
  TestBus bus_;
  std::string address_;
  Choices choices_;
};

TEST_F(TrayPosixTest, StartSaysWhichPartsTheDesktopLacks) {
  struct Case {
    bool watcher, server;
  };
  for (const Case c :
       {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << "watcher " << c.watcher << ", server " << c.server);
    // Both services are declared before `started`, so the tray is destroyed while they still
    // exist.
    Child watcher;
    if (c.watcher) {
      ASSERT_TRUE(start_watcher(watcher));
    }
    Child server;
    if (c.server) {
      ASSERT_TRUE(start_notifications(server, "body"));
    }

    TrayStart started = tray_start(TrayState{}, choices_.handlers());
    // With a bus the tray stays: a host or a server may come later.
    ASSERT_TRUE(started.tray);
    EXPECT_EQ(started.icon.ok, c.watcher) << started.icon.message;
    EXPECT_EQ(started.notices.ok, c.server) << started.notices.message;
    if (!c.watcher) {
      EXPECT_NE(started.icon.message.find("StatusNotifierWatcher"), std::string::npos);
    }
    if (!c.server) {
      EXPECT_NE(started.notices.message.find("org.freedesktop.Notifications"), std::string::npos);
    }
    // Checked without polling: the item must already be registered when tray_start returns.
    if (c.watcher) {
      EXPECT_TRUE(registered());
    }
    // The result of tray_notify must agree with what tray_start reported: true with a notification
    // server, false without one.
    EXPECT_EQ(tray_notify(*started.tray, {"Título", "Cuerpo", false}), c.server);
  }
}

TEST_F(TrayPosixTest, AWatcherThatComesLaterIsGivenTheItemEachTime) {
  TrayStart started = tray_start(TrayState{}, choices_.handlers());
  ASSERT_TRUE(started.tray);
  EXPECT_FALSE(started.icon.ok);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Child watcher;
    ASSERT_TRUE(start_watcher(watcher));
    // A new watcher starts with an empty record. Finding the item in the second round therefore
    // proves a fresh registration, made by the tray itself since the test does not call it again.
    EXPECT_TRUE(eventually([&] { return registered(); }, kWait));
  }
}

TEST_F(TrayPosixTest, ThePropertiesFollowTheStateShown) {
  Child watcher;
  ASSERT_TRUE(start_watcher(watcher));
  TrayStart started = tray_start(TrayState{}, choices_.handlers());
  ASSERT_TRUE(started.tray);

  struct Case {
    TrayLook look;
    const char* status;
    const char* tooltip;
  };
  std::vector<std::string> pixmaps;
  for (const Case c : {Case{TrayLook::well, "Active", "Brivola Dorarodu · 14 subidos hoy"},
                       Case{TrayLook::sending, "Active", "Brivola Dorarodu · enviando"},
                       Case{TrayLook::attention, "NeedsAttention", "El servicio no responde"}}) {
    SCOPED_TRACE(c.tooltip);
    tray_show(*started.tray, TrayState{c.look, c.tooltip, false, false});
    Variant props;
    EXPECT_TRUE(eventually(
        [&] {
          // `props` lives outside the lambda so that the last answer remains for the checks below.
          // Status alone could not show that the update arrived, since the first two cases share
          // "Active"; the tooltip tells them apart.
          props = item_properties();
          if (!props) return false;
          Variant tooltip = lookup(props.get(), "ToolTip");
          return text_of(lookup(props.get(), "Status").get()) == c.status && tooltip &&
                 text_of(child_of(tooltip.get(), 2).get()) == c.tooltip;
        },
        kWait));
    ASSERT_TRUE(props);
    EXPECT_EQ(text_of(lookup(props.get(), "Category").get()), "ApplicationStatus");
    EXPECT_EQ(text_of(lookup(props.get(), "Id").get()), "brivola-dorarodu");
    EXPECT_EQ(text_of(lookup(props.get(), "Title").get()), "Brivola Dorarodu");
    // False tells the panel that a plain click should call Activate instead of merely opening the
    // menu.
    EXPECT_FALSE(g_variant_get_boolean(lookup(props.get(), "ItemIsMenu").get()));
    EXPECT_EQ(text_of(lookup(props.get(), "Menu").get()), "/MenuBar");

    // Each size a square of ARGB pixels.
    Variant icon = lookup(props.get(), "IconPixmap");
    ASSERT_TRUE(icon);
    ASSERT_GT(g_variant_n_children(icon.get()), 0u);
    std::string all;
    for (size_t i = 0; i < g_variant_n_children(icon.get()); ++i) {
      Variant size = child_of(icon.get(), i);
      const int32_t w = g_variant_get_int32(child_of(size.get(), 0).get());
      const int32_t h = g_variant_get_int32(child_of(size.get(), 1).get());
      Variant bytes = child_of(size.get(), 2);
      size_t n = 0;
      // The pointer leads into `bytes` and is not a copy, so the pixels are appended while `bytes`
      // is alive. `n` counts elements of one byte: a 22 by 22 picture must give 1936.
      const auto* data =
          static_cast<const char*>(g_variant_get_fixed_array(bytes.get(), &n, sizeof(uint8_t)));
      EXPECT_GT(w, 0);
      EXPECT_EQ(w, h);
      EXPECT_EQ(n, static_cast<size_t>(w) * h * 4);
      all.append(data, n);
    }
    pixmaps.push_back(all);
  }
  // Each look its own picture.
  EXPECT_NE(pixmaps[0], pixmaps[1]);
  EXPECT_NE(pixmaps[0], pixmaps[2]);
  EXPECT_NE(pixmaps[1], pixmaps[2]);
}

TEST_F(TrayPosixTest, AClickOnTheIconOpensThePage) {
  Child watcher;
  ASSERT_TRUE(start_watcher(watcher));
  TrayStart started = tray_start(TrayState{}, choices_.handlers());
  ASSERT_TRUE(started.tray);
  // The two numbers are the screen position of the click, which Activate requires.
  ASSERT_TRUE(bus_call(address_, item_name(), "/StatusNotifierItem",
                       "org.kde.StatusNotifierItem.Activate", {"10", "20"}));
  EXPECT_EQ(choices_.wait_for(1), std::vector<std::string>{"abrir"});
}

TEST_F(TrayPosixTest, TheMenuShowsTheStateItIsGiven) {
  TrayStart started = tray_start(TrayState{}, choices_.handlers());
  ASSERT_TRUE(started.tray);
  struct Case {
    bool watching, waiting;
  };
  // Each case differs from the one before in at least one flag, so the poll below cannot be
  // satisfied by the previous case's menu.
  for (const Case c :
       {Case{true, false}, Case{false, true}, Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << "watching " << c.watching << ", waiting " << c.waiting);
    tray_show(*started.tray, TrayState{TrayLook::well, "", c.watching, c.waiting});
    std::vector<MenuEntry> menu;
    EXPECT_TRUE(eventually(
        [&] {
          menu = menu_entries(address_);
          const auto watch = entry(menu, "Vigilar carpeta");
          // The retry item has to be found even when nothing waits: it is hidden through its
          // `visible` property and stays in the layout, so the menu has five entries in every
          // case.
          const auto retry = entry(menu, "Reintentar ahora");
          return watch && retry && watch->toggle_state == (c.watching ? 1 : 0) &&
                 retry->visible == c.waiting;
        },
        kWait));
    ASSERT_EQ(menu.size(), 5u);
    EXPECT_EQ(menu[0].label, "Abrir Brivola Dorarodu");
    EXPECT_EQ(menu[1].label, "Vigilar carpeta");
    EXPECT_EQ(menu[1].toggle_type, "checkmark");
    EXPECT_EQ(menu[2].label, "Reintentar ahora");
    EXPECT_EQ(menu[3].type, "separator");
    EXPECT_EQ(menu[4].label, "Salir");
    // Index 2 is left out because its visibility follows `waiting`, as checked in the poll above.
    for (size_t i : {0, 1, 3, 4}) EXPECT_TRUE(menu[i].visible) << i;
  }
}

TEST_F(TrayPosixTest, EachMenuItemTellsItsHandler) {
  TrayStart started = tray_start(TrayState{}, choices_.handlers());
  ASSERT_TRUE(started.tray);
  struct Case {
    const char* label;
    bool watching;  // as shown before the click
    const char* choice;
  };
  const Case cases[] = {{"Abrir Brivola Dorarodu", false, "abrir"},
                        {"Vigilar carpeta", true, "no vigilar"},
                        {"Vigilar carpeta", false, "vigilar"},
                        {"Reintentar ahora", false, "reintentar"},
                        {"Salir", false, "salir"}};
  size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    tray_show(*started.tray, TrayState{TrayLook::attention, "", c.watching, true});
    // The click must not overtake the new state, because the watch item reports the opposite of
    // what it shows: shown as on, a click yields "no vigilar".
    ASSERT_TRUE(eventually(
        [&] {
          const auto watch = entry(menu_entries(address_), "Vigilar carpeta");
          return watch && watch->toggle_state == (c.watching ? 1 : 0);
        },
        kWait));
    ASSERT_TRUE(click(c.label));
    // choices_ keeps growing across the cases, so the expected total rises by one per click. A
    // handler that ran twice would make the size differ.
    const std::vector<std::string> seen = choices_.wait_for(++count);
    ASSERT_EQ(seen.size(), count);
    EXPECT_EQ(seen.back(), c.choice);
  }
}

TEST_F(TrayPosixTest, ANoticeReachesTheServerAndReplacesTheLastOne) {
  Child server;
  ASSERT_TRUE(start_notifications(server, "body actions"));
  TrayStart started = tray_start(TrayState{}, choices_.handlers());
  ASSERT_TRUE(started.tray);
  ASSERT_TRUE(
      tray_notify(*started.tray, {"El servicio no responde", "12 ficheros esperan.", true}));
  ASSERT_TRUE(tray_notify(*started.tray, {"Todo enviado", "12 ficheros.", true}));

  const std::vector<Variant> calls = notify_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(text_of(argument(calls[0], 0).get()), "Brivola Dorarodu");
  // Argument 1 is the id of the notification to replace; 0 asks for a new one.
  EXPECT_EQ(g_variant_get_uint32(argument(calls[0], 1).get()), 0u);
  EXPECT_EQ(text_of(argument(calls[0], 2).get()), "brivola-dorarodu");
  EXPECT_EQ(text_of(argument(calls[0], 3).get()), "El servicio no responde");
  EXPECT_EQ(text_of(argument(calls[0], 4).get()), "12 ficheros esperan.");
  // The program's own picture goes with it, for a desktop whose icon theme
  // lacks the program's icon: RGBA pixels, transparent outside the tile.
  Variant hints = argument(calls[0], 6);
  EXPECT_EQ(text_of(lookup(hints.get(), "desktop-entry").get()), "brivola-dorarodu");
  Variant image = lookup(hints.get(), "image-data");
  ASSERT_TRUE(image);
  // The type is checked before unpacking because g_variant_get treats a mismatched format as a
  // programming error.
  ASSERT_TRUE(g_variant_is_of_type(image.get(), G_VARIANT_TYPE("(iiibiiay)")));
  int32_t width = 0, height = 0, stride = 0, bits = 0, channels = 0;
  gboolean alpha = FALSE;
  GVariant* bytes = nullptr;
  // The `@ay` part returns the byte array as a new reference, which owned_bytes then releases.
  // GLib writes the `b` part as a gboolean, which is wider than bool, hence the type of `alpha`.
  g_variant_get(image.get(), "(iiibii@ay)", &width, &height, &stride, &alpha, &bits, &channels,
                &bytes);
  Variant owned_bytes(bytes);
  EXPECT_EQ(width, 48);
  EXPECT_EQ(height, 48);
  EXPECT_EQ(stride, 48 * 4);
  EXPECT_TRUE(alpha);
  EXPECT_EQ(bits, 8);
  EXPECT_EQ(channels, 4);
  size_t n = 0;
  const auto* pixels =
      static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, sizeof(uint8_t)));
  ASSERT_EQ(n, size_t{48} * 48 * 4);
  // Rows are stored one after another at four bytes a pixel: pixel (6, 24) starts at byte (24 * 48
  // + 6) * 4 = 4632.
  const auto pixel = [&](int x, int y) { return pixels + (y * 48 + x) * 4; };
  EXPECT_EQ(pixel(0, 0)[3], 0);  // the tile's rounded corner
  // On the blue tile, left of the page: opaque, and blue over red.
  const uint8_t* tile = pixel(6, 24);
  EXPECT_EQ(tile[3], 255);
  // The bytes run red, green, blue, alpha, so this would fail if red and blue were swapped. The
  // sum is computed as int and does not wrap at 255.
  EXPECT_GT(tile[2], tile[0] + 100);
  // On the white page, above the arrow.
  const uint8_t* page = pixel(24, 12);
  EXPECT_EQ(page[0], 255);
  EXPECT_EQ(page[1], 255);
  EXPECT_EQ(page[2], 255);
  EXPECT_EQ(page[3], 255);
  // The server numbers its notifications from 1.
  EXPECT_EQ(g_variant_get_uint32(argument(calls[1], 1).get()), 1u);
  EXPECT_EQ(text_of(argument(calls[1], 3).get()), "Todo enviado");

  // A click on someone else's notification is not ours. Once the tray has
  // answered a call that came after that signal, it has passed it over.
  const auto clicked = [&](const char* id) {
    return bus_call(address_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                    "org.freedesktop.DBus.Mock.EmitSignal",
                    {"org.freedesktop.Notifications", "ActionInvoked", "us",
                     std::string("[<uint32 ") + id + ">, <'default'>]"}) != nullptr;
  };
  ASSERT_TRUE(clicked("77"));
  ASSERT_TRUE(item_properties());
  EXPECT_TRUE(choices_.wait_for(0).empty());
  ASSERT_TRUE(clicked("1"));
  EXPECT_EQ(choices_.wait_for(1), std::vector<std::string>{"abrir"});
}

TEST_F(TrayPosixTest, ANoticeOffersWhatTheServerCanShow) {
  struct Case {
    const char* capabilities;
    bool opens_page;
    std::vector<std::string> actions;
    const char* body;
  };
  // Actions are expected only when the server lists "actions" and the notice opens the page. The
  // body is escaped only for a server with "body-markup", where & becomes &amp; and < becomes
  // &lt;; elsewhere the user would see those codes as text.
  const Case cases[] = {
      {"body actions", true, {"default", "Abrir"}, "pedido_1&2.edi <rechazado>"},
      {"body actions", false, {}, "pedido_1&2.edi <rechazado>"},
      {"body", true, {}, "pedido_1&2.edi <rechazado>"},
      {"body body-markup", false, {}, "pedido_1&amp;2.edi &lt;rechazado&gt;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capabilities << ", opens " << c.opens_page);
    Child server;
    ASSERT_TRUE(start_notifications(server, c.capabilities));
    TrayStart started = tray_start(TrayState{}, choices_.handlers());
    ASSERT_TRUE(started.tray);
    ASSERT_TRUE(tray_notify(*started.tray,
                            {"1 fichero rechazado", "pedido_1&2.edi <rechazado>", c.opens_page}));
    const std::vector<Variant> calls = notify_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(text_of(argument(calls[0], 4).get()), c.body);
    // A flat list of pairs, the key and then its label: "default" is the key for a click on the
    // notification itself, "Abrir" the text to show.
    Variant actions = argument(calls[0], 5);
    std::vector<std::string> got;
    for (size_t i = 0; i < g_variant_n_children(actions.get()); ++i) {
      got.push_back(text_of(child_of(actions.get(), i).get()));
    }
    EXPECT_EQ(got, c.actions);
  }
}

// A handler that is still running when the tray is asked to stop: the stop
// waits for it, and nothing breaks.
TEST_F(TrayPosixTest, StopWaitsForAHandlerInFlight) {
  // The handler captures these by reference, so they are declared before `started` and outlive the
  // tray.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false;
  TrayHandlers handlers;
  handlers.open = [&] {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    // Waiting gives up the mutex, which lets the test see `entered` and set `released`. There is
    // no timeout, so the handler stays in flight until the test releases it.
    changed.wait(lock, [&] { return released; });
  };
  TrayStart started = tray_start(TrayState{}, handlers);
  ASSERT_TRUE(started.tray);
  // The call has to be answered even though the handler it triggers is being held.
  ASSERT_TRUE(bus_call(address_, item_name(), "/StatusNotifierItem",
                       "org.kde.StatusNotifierItem.Activate", {"0", "0"}));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return entered; }));
  }
  // Stopping needs its own thread: reset() blocks until the handler returns, and the handler
  // returns only after this thread sets `released`.
  std::thread stopper([&] { started.tray.reset(); });
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  // The join comes before the tray pointer is read again, since the other thread was changing it.
  stopper.join();
  EXPECT_FALSE(started.tray);
}

// A session bus that is not there, or does not answer: the tray gives up
// within its bound, says why, and there is no tray.
TEST_F(TrayPosixTest, WithoutASessionBusThereIsNoTray) {
  // A socket that takes connections but never answers them.
  const std::string mute = (dir_ / "mute").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure is zeroed and at most its size less one is copied, so the path keeps its
  // terminating zero.
  mute.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept. The kernel still completes connections into the backlog, so a client
  // connects successfully and then waits for a reply that never comes.
  ASSERT_EQ(::listen(fd, 8), 0);

  // The first address fails on connecting, the second only by running out of time. Both replace
  // the working bus the fixture started, and TearDown resets the variable.
  for (const std::string& address : {std::string(kNoBus), "unix:path=" + mute}) {
    SCOPED_TRACE(address);
    test_set_env(kBusVariable, address);
    TrayStart started = tray_start(TrayState{}, choices_.handlers());
    EXPECT_FALSE(started.tray);
    EXPECT_FALSE(started.icon.ok);
    EXPECT_FALSE(started.notices.ok);
    EXPECT_FALSE(started.icon.message.empty());
  }
  ::close(fd);
}

}  // namespace
