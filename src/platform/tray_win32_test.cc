// The tray on Windows, against the notification area as the tests find it:
// the system's own where there is one; under headless Wine, whose explorer
// has no display and makes no notification area, a stand-in window of the
// taskbar's class that takes every icon, as Explorer's does. Every call of
// Shell_NotifyIconW goes through a recorder in front of the real one. What
// the notification area says of the icon is sent to the tray's window as
// the area sends it; the handlers' calls are recorded.
#include "platform/tray_win32.h"

#include <gtest/gtest.h>
#include <objbase.h>
#include <shobjidl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform_win32.h"
#include "platform/test_process.h"
#include "platform/test_taskbar_win32.h"

namespace {

using namespace std::chrono_literals;

// How long a test waits for the tray's thread to have done what it was
// asked; it never takes that long unless something is wrong.
constexpr auto kDeadline = 20s;

// One call of Shell_NotifyIconW as the tray made it, and its answer.
struct NotifyCall {
  // Seam() fills these fields by position, so their order must match the braced list there; a
  // field added in the middle would shift the values after it.
  DWORD message = 0;
  HWND window = nullptr;
  UINT id = 0;
  UINT flags = 0;
  UINT callback = 0;
  // Kept as a bare handle to compare, not to draw with: the tray's thread destroys its icons when
  // it ends, so after that the value only tells one icon from another.
  HICON icon = nullptr;
  // The texts are copies, because the record they come from is a local of the tray's method and is
  // gone once that method returns.
  std::wstring tip;
  std::wstring info_title;
  std::wstring info;
  DWORD info_flags = 0;
  HICON balloon_icon = nullptr;
  // Set for NIM_SETVERSION alone; the tray's other records start zeroed and leave it 0.
  UINT version = 0;
  bool ok = false;
};

using Calls = std::vector<NotifyCall>;

// How many calls of `message`, with `flag` among their flags, the area took.
size_t count_of(const Calls& calls, DWORD message, UINT flag = 0) {
  // Each call adds 0 or 1. With the default `flag` of 0 the flag test holds for every call, so
  // only the message and the answer count. A refused NIM_ADD followed by a NIM_MODIFY that was
  // taken gives 0 for the first message and 1 for the second.
  size_t n = 0;
  for (const NotifyCall& c : calls) n += c.message == message && c.ok && (c.flags & flag) == flag;
  return n;
}

// The seam in front of Shell_NotifyIconW: passes each call on (unless it is
// told to refuse them, as a notification area that is not there does) and
// keeps it.
class Recorder {
 public:
  // The function holds a pointer to this recorder and runs on the tray's thread, so the recorder
  // has to outlive every tray started with it.
  platform::NotifyIcon seam() {
    return [this](DWORD message, NOTIFYICONDATAW& data) {
      // Copied out under the lock so that the lock can be let go before the call below;
      // set_refusing may run on the test's thread at the same time.
      bool refusing;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        refusing = refusing_;
      }
      // Not under the lock: while the call waits for the area, the tray's
      // thread takes messages sent to it.
      const bool ok = !refusing && ::Shell_NotifyIconW(message, &data);
      // Locked anew to record the call after its answer. The list is therefore in the order in
      // which calls finish: one made from a message handled while an outer call still waits comes
      // before that outer call.
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({message, data.hWnd, data.uID, data.uFlags, data.uCallbackMessage,
                        data.hIcon, data.szTip, data.szInfoTitle, data.szInfo, data.dwInfoFlags,
                        data.hBalloonIcon, data.uVersion, ok});
      changed_.notify_all();
      return ok;
    };
  }

  // Holds for calls that read the flag after this. A refused call never reaches the shell but is
  // still recorded, with `ok` false, so a test can see that the tray tried.
  void set_refusing(bool refusing) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusing_ = refusing;
  }

  // A copy, since the tray's thread may append to the list, and so move it in memory, as soon as
  // the lock is released.
  Calls calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  // The calls once `done` holds of them; it fails the test when it does not
  // within the deadline.
  Calls wait_for(const std::function<bool(const Calls&)>& done) {
    // `done` runs with the mutex held, so it may look only at the list it is given: calling
    // calls() or count_of(calls(), ...) from it would lock the same mutex twice. It is tested
    // before the first wait as well, so a call that came earlier is not missed. Past the deadline
    // the test is marked failed but goes on with the calls there are.
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kDeadline, [&] { return done(calls_); }))
        << "the tray's thread did not call Shell_NotifyIconW as awaited";
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Calls calls_;
  bool refusing_ = false;
};

// What the user chose, as the handlers heard it.
class Chosen {
 public:
  // Given by position: open, set_watching, retry_now, quit. The tray runs them on its own thread
  // while the test reads from another, hence the mutex. The tray passes set_watching the opposite
  // of the wanted state, so "watching off" means that watching was on when the item was chosen.
  TrayHandlers handlers() {
    return {[this] { add("open"); }, [this](bool on) { add(on ? "watching on" : "watching off"); },
            [this] { add("retry"); }, [this] { add("quit"); }};
  }

  // Empties the list as it reads it, so that each case of a loop sees its own choices and none
  // left from the case before.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(chosen_, {});
  }

 private:
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    chosen_.push_back(what);
  }

  std::mutex mutex_;
  std::vector<std::string> chosen_;
};

// The tray's window as anyone finds it: the top-level window of its class
// in this process.
HWND tray_window() {
  // Each search goes on after the window found last. A window of the same class may belong to
  // another process, such as a second test program running at once, so the first match is not
  // enough and the owner is checked.
  for (HWND w = nullptr; (w = ::FindWindowExW(nullptr, w, platform::kTrayWindowClass, nullptr));) {
    DWORD process = 0;
    ::GetWindowThreadProcessId(w, &process);
    if (process == ::GetCurrentProcessId()) return w;
  }
  return nullptr;
}

// What the notification area sends of the icon under version 4: the event,
// the icon's id, and where the icon is.
LRESULT send_event(HWND window, UINT event) {
  // Sent from the test's thread, it returns when tray_proc has handled the event, so what a
  // handler recorded can be read straight after. The place (40, 30) matters only to the menu; the
  // event is in the low word of lParam, where on_icon_event looks for it.
  return ::SendMessageW(window, platform::kTrayCallback, MAKEWPARAM(40, 30),
                        MAKELPARAM(event, platform::kTrayIconId));
}

// The items of `menu`: "<id> <text>", " [x]" after a checked one, " (default)"
// after the default one, "-" for a separator.
std::vector<std::wstring> items_of(HMENU menu) {
  std::vector<std::wstring> items;
  const int n = ::GetMenuItemCount(menu);
  // Asked by identifier, not by position, to compare with wID below. A menu without a default item
  // gives -1, which as a UINT matches none of the tray's commands.
  const UINT by_default = ::GetMenuDefaultItem(menu, FALSE, 0);
  for (int i = 0; i < n; ++i) {
    wchar_t text[128] = {};
    // Made anew for each item: the call below overwrites `cch` with the length of the text it
    // found, and the next item needs the full capacity there again.
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_ID | MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = static_cast<UINT>(std::size(text));
    if (!::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info)) {
      // Stands for an item that could not be read, so that the comparison with the expected list
      // fails at that place instead of the list being one short.
      items.push_back(L"?");
      continue;
    }
    // Before the text is used: a separator has none, and its identifier 0 is no command.
    if (info.fType & MFT_SEPARATOR) {
      items.push_back(L"-");
      continue;
    }
    std::wstring item = std::to_wstring(info.wID) + L" " + text;
    // The check mark is written before the default mark; the lists expected by the tests rely on
    // this order.
    if (info.fState & MFS_CHECKED) item += L" [x]";
    if (info.wID == by_default) item += L" (default)";
    items.push_back(item);
  }
  return items;
}

// Gives each test a recorder, a list of choices and something that plays the taskbar. A test's
// TrayStart is a local of its body, so the tray's thread is joined before these members are
// destroyed; its last NIM_DELETE and its handlers still find them in place.
class TrayWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!::FindWindowW(L"Shell_TrayWnd", nullptr)) {
      taskbar_.emplace();
      // A fatal failure in SetUp keeps the test's body from running, so no test goes on without an
      // area to take the icon.
      ASSERT_TRUE(taskbar_->ok()) << "no stand-in taskbar";
    }
  }

  // Returns only after the tray's thread has offered the icon once, because tray_start_with waits
  // for its setup. The first NIM_ADD is therefore already calls()[0], with no waiting.
  TrayStart start(const TrayState& first) {
    return platform::tray_start_with(first, chosen_.handlers(), recorder_.seam());
  }

  // A new taskbar, as after Explorer's restart: the stand-in starts again;
  // the system's own is only told that it did.
  void taskbar_restarts() {
    // The callers wait for the NIM_SETVERSION that ends a successful add_icon, rather than count
    // on the icon being back when this returns.
    if (taskbar_) {
      taskbar_->restart();
    } else {
      ::PostMessageW(HWND_BROADCAST, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    }
  }

  // Waits until the tray's thread has done what it was asked before: a
  // notice asked after it shows as a balloon once that is done.
  Calls settle(Tray& tray) {
    // Counted before the notice is asked for; counted after it, the balloon might already be
    // included and the wait would be for one that never comes.
    const size_t balloons = count_of(recorder_.calls(), NIM_MODIFY, NIF_INFO);
    // Messages posted by one thread are taken in the order they were posted, so a kShowState from
    // an earlier tray_show is handled before this notice. It needs the icon to be in: without it
    // tray_notify answers false.
    EXPECT_TRUE(tray_notify(tray, {"", "listo", false}));
    return recorder_.wait_for(
        [&](const Calls& calls) { return count_of(calls, NIM_MODIFY, NIF_INFO) > balloons; });
  }

  Recorder recorder_;
  Chosen chosen_;
  // Empty when the system has a taskbar of its own; taskbar_restarts and the first test tell the
  // two cases apart by this.
  std::optional<StandInTaskbar> taskbar_;
};

TEST_F(TrayWin32, TheSystemsOwnNotificationAreaTakesTheIcon) {
  if (taskbar_) {
    GTEST_SKIP() << (wine_version() ? "Wine " + *wine_version() : std::string("this system"))
                 << " has no notification area here: under the null graphics driver (there is "
                    "no display) its explorer makes no window of the taskbar's class "
                    "(Shell_TrayWnd), so Shell_NotifyIconW has nobody to ask; the other tests "
                    "stand one in";
  }
  TrayStart started = start({TrayLook::well, "Brivola Dorarodu", false, false});
  EXPECT_TRUE(started.icon.ok) << started.icon.message;
  EXPECT_EQ(count_of(recorder_.calls(), NIM_ADD), 1u);
}

TEST_F(TrayWin32, TheIconsWindowIsATopLevelWindowOfTheTraysOwnThread) {
  TrayStart started = start({TrayLook::well, "Brivola Dorarodu", false, false});
  ASSERT_TRUE(started.tray);
  const HWND window = tray_window();
  ASSERT_NE(window, nullptr);
  // A message-only window's parent is the message window, and it hears no
  // broadcast.
  EXPECT_EQ(::GetAncestor(window, GA_PARENT), ::GetDesktopWindow());
  EXPECT_FALSE(::IsWindowVisible(window));
  EXPECT_NE(::GetWindowThreadProcessId(window, nullptr), ::GetCurrentThreadId());
  // Runs TrayClose, which joins the tray's thread; the window was destroyed on that thread, so it
  // can be looked for at once without waiting.
  started.tray.reset();
  EXPECT_FALSE(::IsWindow(window));
  EXPECT_EQ(tray_window(), nullptr);
}

TEST_F(TrayWin32, TheIconGoesInAtVersion4WithItsTooltipAndLeavesAtTheEnd) {
  TrayStart started = start(
      {TrayLook::well, "Brivola Dorarodu \u00b7 14 subidos hoy \u00b7 2 en carpeta", false, false});
  ASSERT_TRUE(started.tray);
  EXPECT_TRUE(started.icon.ok) << started.icon.message;
  EXPECT_TRUE(started.notices.ok) << started.notices.message;
  const HWND window = tray_window();
  // Ended before the calls are read, so that the NIM_DELETE made on the way out is among them.
  started.tray.reset();

  const Calls calls = recorder_.calls();
  // An add, the version, a delete. A refused add would bring a NIM_MODIFY as a fourth call. It is
  // fatal because the checks below index the list.
  ASSERT_EQ(calls.size(), 3u);
  for (const NotifyCall& c : calls) {
    EXPECT_EQ(c.window, window);
    EXPECT_EQ(c.id, platform::kTrayIconId);
    EXPECT_TRUE(c.ok) << "message " << c.message;
  }
  EXPECT_EQ(calls[0].message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(calls[0].flags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP));
  EXPECT_EQ(calls[0].callback, platform::kTrayCallback);
  EXPECT_NE(calls[0].icon, nullptr);
  EXPECT_EQ(calls[0].tip, L"Brivola Dorarodu \u00b7 14 subidos hoy \u00b7 2 en carpeta");
  EXPECT_EQ(calls[1].message, static_cast<DWORD>(NIM_SETVERSION));
  EXPECT_EQ(calls[1].version, static_cast<UINT>(NOTIFYICON_VERSION_4));
  EXPECT_EQ(calls[2].message, static_cast<DWORD>(NIM_DELETE));
}

TEST_F(TrayWin32, TheLookAndTheTooltipChangeTheIconAndTheMenusStateDoesNot) {
  // Each step is compared with the one before it, the first with the state given to start, so
  // their order matters. The fourth repeats the third and is dropped by tray_show itself; the
  // first two do reach show_state, which finds the look and the tooltip unchanged.
  struct Step {
    TrayState state;
    bool changes_icon;
  } steps[] = {
      {{TrayLook::well, "Brivola Dorarodu", true, false}, false},
      {{TrayLook::well, "Brivola Dorarodu", true, true}, false},
      {{TrayLook::sending, "Brivola Dorarodu", true, true}, true},
      {{TrayLook::sending, "Brivola Dorarodu", true, true}, false},
      {{TrayLook::attention, "El servicio no responde", false, true}, true},
      {{TrayLook::attention, "La clave de API no es v\u00e1lida", false, false}, true},
      {{TrayLook::well, "La clave de API no es v\u00e1lida", false, false}, true},
  };
  TrayStart started = start({TrayLook::well, "Brivola Dorarodu", false, false});
  ASSERT_TRUE(started.tray);
  ASSERT_TRUE(started.icon.ok) << started.icon.message;
  // Indexed by the value of TrayLook. The first slot comes from the NIM_ADD, as the tray starts
  // with the look `well`; the others are filled when their look first shows.
  HICON icons[3] = {recorder_.calls()[0].icon, nullptr, nullptr};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.state.tooltip + " / look " + std::to_string(int(step.state.look)));
    const size_t before = recorder_.calls().size();
    tray_show(*started.tray, step.state);
    // Waiting for a balloon makes it possible to check that nothing happened: once it has shown, a
    // change of the icon would already be recorded. The balloon is a NIM_MODIFY too, but has no
    // NIF_ICON, so the filter below leaves it out.
    const Calls calls = settle(*started.tray);
    std::vector<NotifyCall> changes;
    for (size_t i = before; i < calls.size(); ++i) {
      if (calls[i].message == NIM_MODIFY && (calls[i].flags & NIF_ICON))
        changes.push_back(calls[i]);
    }
    ASSERT_EQ(changes.size(), step.changes_icon ? 1u : 0u);
    if (!step.changes_icon) continue;
    EXPECT_EQ(changes[0].flags, static_cast<UINT>(NIF_ICON | NIF_TIP | NIF_SHOWTIP));
    EXPECT_EQ(changes[0].tip, platform::wide(step.state.tooltip));
    HICON& of_look = icons[static_cast<int>(step.state.look)];
    // The first icon seen for a look is kept and later ones must be the same handle. Steps five
    // and six both show `attention`, and step seven goes back to `well`, whose icon is known from
    // the start.
    if (!of_look) of_look = changes[0].icon;
    EXPECT_EQ(changes[0].icon, of_look) << "each look has one icon";
  }
  // The three icons live as long as the tray, so no handle can have been reused and different
  // handles are different icons.
  EXPECT_NE(icons[0], icons[1]);
  EXPECT_NE(icons[1], icons[2]);
  EXPECT_NE(icons[0], icons[2]);
}

TEST(TrayWin32Looks, AreTheIconWithADotOfTheirColourInTheLowerRightQuarter) {
  struct Case {
    TrayLook look;
    std::optional<uint32_t> dot;  // 0xRRGGBB
  } cases[] = {
      {TrayLook::well, std::nullopt},
      {TrayLook::sending, 0x008358},    // the page's "ok" green
      {TrayLook::attention, 0xda2425},  // the page's "bad" red
  };
  // Loaded as shared, so the test does not destroy it. At 16 pixels the dot's measures come out
  // whole: a ring of 1, a radius of 3 and a centre at (12, 12).
  HICON base =
      static_cast<HICON>(::LoadImageW(nullptr, IDI_APPLICATION, IMAGE_ICON, 16, 16, LR_SHARED));
  ASSERT_NE(base, nullptr);
  const platform::IconPixels under = platform::icon_pixels(base);
  ASSERT_EQ(under.width, 16);
  ASSERT_EQ(under.height, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.look));
    HICON icon = platform::look_icon(base, c.look);
    ASSERT_NE(icon, nullptr);
    // Read back through icon_pixels, so the comparison covers the drawing and also the making of
    // the icon from its pixels, the alpha included.
    const platform::IconPixels got = platform::icon_pixels(icon);
    ::DestroyIcon(icon);
    ASSERT_EQ(got.width, under.width);
    ASSERT_EQ(got.height, under.height);
    for (int y = 0; y < got.height; ++y) {
      for (int x = 0; x < got.width; ++x) {
        const size_t at = static_cast<size_t>(y) * got.width + x;
        // The ring's smoothed edge ends 3 + 1 + 0.5 = 4.5 from the centre at 12. The middle of
        // column 7 is at 7.5, at least 4.5 away, and gets no cover; column 8, at 8.5, is the first
        // to be touched. Rows go the same way, so all pixels outside this quarter must be
        // unchanged.
        if (c.dot && x >= 8 && y >= 8) continue;
        ASSERT_EQ(got.argb[at], under.argb[at]) << "at " << x << "," << y;
      }
    }
    if (c.dot) {
      // The middle of pixel (12, 12) is about 0.71 from the dot's centre, well inside the radius
      // of 3, so the colour covers it fully and nothing of the ring or the icon shows through.
      EXPECT_EQ(got.argb[12 * 16 + 12], 0xff000000 | *c.dot) << "the dot's middle";
    }
  }
}

TEST_F(TrayWin32, ClicksAndTheMenusChoicesRunTheirHandlers) {
  struct Case {
    const char* what;
    // The state wanted before the message is sent; only the item "Vigilar carpeta" depends on it.
    bool watching;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    std::vector<std::string> chosen;
  } cases[] = {
      {"a click on the icon",
       false,
       platform::kTrayCallback,
       MAKEWPARAM(40, 30),
       MAKELPARAM(NIN_SELECT, platform::kTrayIconId),
       {"open"}},
      {"Enter or space on the icon",
       false,
       platform::kTrayCallback,
       MAKEWPARAM(40, 30),
       MAKELPARAM(NIN_KEYSELECT, platform::kTrayIconId),
       {"open"}},
      {"the pointer over the icon",
       false,
       platform::kTrayCallback,
       MAKEWPARAM(40, 30),
       MAKELPARAM(WM_MOUSEMOVE, platform::kTrayIconId),
       {}},
      {"Abrir Brivola Dorarodu", false, WM_COMMAND, platform::kTrayOpen, 0, {"open"}},
      {"Vigilar carpeta, checked", true, WM_COMMAND, platform::kTrayWatch, 0, {"watching off"}},
      {"Vigilar carpeta, unchecked", false, WM_COMMAND, platform::kTrayWatch, 0, {"watching on"}},
      {"Reintentar ahora", false, WM_COMMAND, platform::kTrayRetry, 0, {"retry"}},
      {"Salir", false, WM_COMMAND, platform::kTrayQuit, 0, {"quit"}},
      {"another program closing the window", false, WM_CLOSE, 0, 0, {"quit"}},
  };
  TrayStart started = start({TrayLook::attention, "El servicio no responde", false, true});
  ASSERT_TRUE(started.tray);
  const HWND window = tray_window();
  ASSERT_NE(window, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A sent message can overtake the kShowState that this posts. The choice still sees the new
    // state, because run_command reads `wanted`, which tray_show has set under the mutex before it
    // returns, and not `shown`.
    tray_show(*started.tray, {TrayLook::attention, "El servicio no responde", c.watching, true});
    // Sent: it returns once the tray's thread has handled it.
    ::SendMessageW(window, c.message, c.wparam, c.lparam);
    // An empty list is a real expectation here: a pointer move falls through on_icon_event without
    // running a handler.
    EXPECT_EQ(chosen_.take(), c.chosen);
  }
  // tray_proc answers WM_CLOSE itself; passed on to DefWindowProcW, it would have destroyed the
  // window.
  EXPECT_TRUE(::IsWindow(window)) << "a close asked by another program ends the program, not the "
                                     "icon";
}

TEST(TrayWin32Menu, ChecksWatchingAndOffersRetryOnlyWhileAWaitRuns) {
  struct Case {
    bool watching;
    // The numbers are the TrayCommand values, not positions: without the retry item, "Salir" is
    // still 4.
    bool waiting;
    std::vector<std::wstring> items;
  } cases[] = {
      {false,
       false,
       {L"1 Abrir Brivola Dorarodu (default)", L"2 Vigilar carpeta", L"-", L"4 Salir"}},
      {true,
       false,
       {L"1 Abrir Brivola Dorarodu (default)", L"2 Vigilar carpeta [x]", L"-", L"4 Salir"}},
      {true,
       true,
       {L"1 Abrir Brivola Dorarodu (default)", L"2 Vigilar carpeta [x]", L"3 Reintentar ahora",
        L"-", L"4 Salir"}},
      {false,
       true,
       {L"1 Abrir Brivola Dorarodu (default)", L"2 Vigilar carpeta", L"3 Reintentar ahora", L"-",
        L"4 Salir"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.watching) + std::to_string(c.waiting));
    // Needs neither a tray nor a window. tray_menu reads only `watching` and `waiting`, so the
    // look and the empty tooltip play no part.
    HMENU menu = platform::tray_menu({TrayLook::well, "", c.watching, c.waiting});
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(items_of(menu), c.items);
    ::DestroyMenu(menu);
  }
}

// The menu that the tray's thread shows, once it shows one (at most
// kDeadline). Looked for again and again: nothing tells another thread
// that a menu has opened.
HWND wait_for_menu(DWORD thread) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    HWND found = nullptr;
    ::EnumThreadWindows(
        thread,
        [](HWND w, LPARAM out) {
          // Room for 15 characters and the terminator. A longer class name arrives cut, and cannot
          // then equal the six characters compared below.
          wchar_t name[16] = {};
          ::GetClassNameW(w, name, 16);
          // The system's window class for popup menus. One that is not visible yet is passed over,
          // and the next round looks again; TRUE goes on to the thread's next window.
          if (std::wstring(name) != L"#32768" || !::IsWindowVisible(w)) return TRUE;
          *reinterpret_cast<HWND*>(out) = w;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    if (found) return found;
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

TEST_F(TrayWin32, TheIconsMenuEventShowsTheMenuOfTheStateAndTheTraysEndClosesIt) {
  TrayStart started = start({TrayLook::attention, "El servicio no responde", true, true});
  ASSERT_TRUE(started.tray);
  const HWND window = tray_window();
  ASSERT_NE(window, nullptr);
  // Posted: the menu holds the tray's thread until it closes.
  ::PostMessageW(window, platform::kTrayCallback, MAKEWPARAM(40, 30),
                 MAKELPARAM(WM_CONTEXTMENU, platform::kTrayIconId));
  // A menu's window belongs to the thread that shows it, so looking through the tray's thread
  // alone keeps other menus out.
  const HWND menu = wait_for_menu(::GetWindowThreadProcessId(window, nullptr));
  ASSERT_NE(menu, nullptr) << "no menu showed";
  // The menu's window answers with the menu it displays, so the items checked are those of the
  // menu on the screen, not of one built by the test.
  const HMENU shown = reinterpret_cast<HMENU>(::SendMessageW(menu, MN_GETHMENU, 0, 0));
  EXPECT_EQ(items_of(shown), (std::vector<std::wstring>{L"1 Abrir Brivola Dorarodu (default)",
                                                        L"2 Vigilar carpeta [x]",
                                                        L"3 Reintentar ahora", L"-", L"4 Salir"}));
  // kStop is posted and taken by the menu's own loop, where EndMenu closes the menu. That this
  // returns at all shows that the open menu did not keep the tray's thread, which is joined here.
  started.tray.reset();
  EXPECT_FALSE(::IsWindowVisible(menu));
  // Closing the menu this way sends no WM_COMMAND, so no handler may have run, quit included.
  EXPECT_EQ(chosen_.take(), std::vector<std::string>{});
}

TEST_F(TrayWin32, ANewTaskbarGetsTheIconAgainAsItWas) {
  TrayStart started = start({TrayLook::sending, "Enviando pedido_12.edi", false, false});
  ASSERT_TRUE(started.tray);
  ASSERT_TRUE(started.icon.ok) << started.icon.message;
  const HICON sending = recorder_.calls()[0].icon;
  // The index that the first call after the restart will have: nothing is asked of the tray in
  // between, so calls[before] is the start of its answer to the broadcast.
  const size_t before = recorder_.calls().size();
  taskbar_restarts();
  const Calls calls =
      recorder_.wait_for([](const Calls& calls) { return count_of(calls, NIM_SETVERSION) >= 2; });
  // One for the start and one for the restart. If the area still holds the icon, as when it was
  // only told of a restart, the second NIM_ADD is refused and the NIM_MODIFY after it is taken;
  // add_icon is the one that passes NIF_MESSAGE, so that flag picks it out.
  EXPECT_EQ(count_of(calls, NIM_ADD) + count_of(calls, NIM_MODIFY, NIF_MESSAGE), 2u);
  ASSERT_GT(calls.size(), before);
  const NotifyCall& again = calls[before];
  // add_icon tries NIM_ADD first in either case, so this holds whether or not the area took it.
  EXPECT_EQ(again.message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(again.icon, sending);
  EXPECT_EQ(again.tip, L"Enviando pedido_12.edi");
  EXPECT_TRUE(tray_notify(*started.tray, {"", "listo", false}));
}

TEST_F(TrayWin32, WithoutANotificationAreaTheStatusesSaySoAndTheIconComesWithATaskbar) {
  // Before start, since the icon is first offered while start waits. Both the NIM_ADD and the
  // NIM_MODIFY after it are refused, which leaves `added` false and the retry timer running.
  recorder_.set_refusing(true);
  TrayStart started = start({TrayLook::well, "Brivola Dorarodu", false, false});
  ASSERT_TRUE(started.tray) << "it waits for a taskbar";
  EXPECT_FALSE(started.icon.ok);
  EXPECT_NE(started.icon.message.find("notification area"), std::string::npos)
      << started.icon.message;
  EXPECT_FALSE(started.notices.ok);
  // Turned away at once because the icon is not in; the notice is not queued for later, so the
  // caller learns that it will not show.
  EXPECT_FALSE(tray_notify(*started.tray, {"t", "b", false}));

  // Lifted before the broadcast, or the add that answers it would be refused as well. The retry
  // timer may offer the icon first; either way add_icon ends with the version.
  recorder_.set_refusing(false);
  taskbar_restarts();
  // One is enough: add_icon sets the version only after the icon was taken, so none was recorded
  // while calls were refused. `added` is already true by then, and the notice below is accepted.
  recorder_.wait_for([](const Calls& calls) { return count_of(calls, NIM_SETVERSION) >= 1; });
  EXPECT_TRUE(tray_notify(*started.tray, {"t", "b", false}));
}

TEST_F(TrayWin32, BalloonsCarryTheNoticeCutToTheirFields) {
  // Longer than the 64 units of the title's field: 62 are kept, then come the ellipsis and the
  // terminator.
  const std::string long_title(100, 't');
  // Likewise for the 256 units of the text's field, of which 254 are kept.
  const std::string long_body(300, 'b');
  struct Case {
    TrayNotice notice;
    std::wstring title;
    std::wstring text;
  } cases[] = {
      {{"El servicio no responde",
        "El servicio no responde: 12 ficheros esperan. Se reintentar\u00e1 a las 14:05.", true},
       L"El servicio no responde",
       L"El servicio no responde: 12 ficheros esperan. Se reintentar\u00e1 a las 14:05."},
      {{long_title, long_body, false},
       std::wstring(62, L't') + L"\u2026",
       std::wstring(254, L'b') + L"\u2026"},
      // An empty text would take the balloon away: the title shows as it.
      {{"Todo enviado: 12 ficheros.", "", false}, L"", L"Todo enviado: 12 ficheros."},
  };
  TrayStart started = start({TrayLook::well, "Brivola Dorarodu", false, false});
  ASSERT_TRUE(started.tray);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice.title);
    const size_t before = count_of(recorder_.calls(), NIM_MODIFY, NIF_INFO);
    ASSERT_TRUE(tray_notify(*started.tray, c.notice));
    const Calls calls = recorder_.wait_for(
        [&](const Calls& calls) { return count_of(calls, NIM_MODIFY, NIF_INFO) > before; });
    // The balloon is the last call, as the tray has nothing else to do after it and the list was
    // copied when the wait ended.
    const NotifyCall& balloon = calls.back();
    EXPECT_EQ(balloon.flags, static_cast<UINT>(NIF_INFO));
    EXPECT_EQ(balloon.info_title, c.title);
    EXPECT_EQ(balloon.info, c.text);
    EXPECT_EQ(balloon.info_flags, static_cast<DWORD>(NIIF_USER | NIIF_LARGE_ICON));
    EXPECT_NE(balloon.balloon_icon, nullptr);
  }
}

TEST_F(TrayWin32, AClickOnABalloonOpensThePageWhenItSaysSo) {
  // The third case asks for the page again after a balloon that did not, to show that each balloon
  // shown replaces the answer of the one before.
  struct Case {
    bool opens_page;
    std::vector<std::string> chosen;
  } cases[] = {{true, {"open"}}, {false, {}}, {true, {"open"}}};
  TrayStart started = start({TrayLook::attention, "Brivola Dorarodu", false, false});
  ASSERT_TRUE(started.tray);
  const HWND window = tray_window();
  ASSERT_NE(window, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opens_page);
    const size_t before = count_of(recorder_.calls(), NIM_MODIFY, NIF_INFO);
    ASSERT_TRUE(
        tray_notify(*started.tray, {"3 ficheros rechazados", "pedido_12.edi", c.opens_page}));
    // The call is recorded just before show_notices stores `opens_page`. The click below is still
    // handled after that, because the tray's thread takes it only when it has finished with the
    // notices and looks for messages again.
    recorder_.wait_for(
        [&](const Calls& calls) { return count_of(calls, NIM_MODIFY, NIF_INFO) > before; });
    send_event(window, NIN_BALLOONUSERCLICK);
    EXPECT_EQ(chosen_.take(), c.chosen);
  }
}

TEST(TrayWin32Text, FieldsTakeATextWholeOrCutBeforeAnEllipsisNeverInsideAPair) {
  // With a size of 8, a text of up to 7 units stays whole; a longer one keeps 6 before the
  // ellipsis. If the sixth is the first half of a pair, 5 are kept; a pair that ends at the sixth
  // stays. A size of 1 has room for the terminator only.
  struct Case {
    std::wstring text;
    size_t size;
    std::wstring want;
  } cases[] = {
      {L"", 8, L""},
      {L"abcdefg", 8, L"abcdefg"},
      {L"abcdefgh", 8, L"abcdef\u2026"},
      // U+1F4E6 is two units; its first may not end the text.
      {L"abcde\U0001F4E6z", 8, L"abcde\u2026"},
      {L"abcd\U0001F4E6yz", 8, L"abcd\U0001F4E6\u2026"},
      {L"ab", 1, L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::cut_to_field(c.text, c.size), c.want) << c.size;
  }
}

TEST_F(TrayWin32, TheProcessCarriesTheProgramsAppUserModelId) {
  // The ID is set by tray_start_with on the calling thread before the tray's thread starts, so it
  // can be read right away, whatever became of the icon.
  TrayStart started = start({TrayLook::well, "Brivola Dorarodu", false, false});
  PWSTR id = nullptr;
  const HRESULT got = ::GetCurrentProcessExplicitAppUserModelID(&id);
  // Both conditions are needed: the same error on a system that is not Wine goes on to fail the
  // assertion below.
  if (got == E_NOTIMPL && wine_version()) {
    GTEST_SKIP() << "Wine " << *wine_version() << " keeps no AppUserModelID of a process "
                 << "(GetCurrentProcessExplicitAppUserModelID: E_NOTIMPL)";
  }
  ASSERT_EQ(got, S_OK);
  EXPECT_EQ(std::wstring(id), platform::kAppUserModelId);
  ::CoTaskMemFree(id);
}

TEST(TrayWin32Shell, ToastsAndExplorerRestartsShowOnARealWindowsAlone) {
  // Skipped everywhere, so that each run's report names what has to be looked at by hand.
  GTEST_SKIP()
      << (wine_version() ? "Wine " + *wine_version() + " draws" : std::string("nothing here draws"))
      << " no toasts and has no Explorer to restart: Windows 10 and 11 show a balloon as a "
         "toast under the program's name and icon, and a restarted Explorer asks for the "
         "icon again (TaskbarCreated, tested here with a stand-in); both are looked at on "
         "a real Windows";
}

}  // namespace
