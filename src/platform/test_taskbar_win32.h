// A notification area that takes every icon and draws none, for tests on a
// Windows without one (headless Wine, whose explorer makes no taskbar
// without a display): Shell_NotifyIconW asks the window of the taskbar's
// class, here a window of the test process's own. Any process of the same
// desktop finds it, so a program the test starts hands its icon over to it.
//
// Thread-safety: a StandInTaskbar has one owner thread; its window runs on
// a thread of its own. handed_over may be called from any thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <thread>

class StandInTaskbar {
 public:
  StandInTaskbar();
  ~StandInTaskbar();
  StandInTaskbar(const StandInTaskbar&) = delete;
  StandInTaskbar& operator=(const StandInTaskbar&) = delete;

  // Ends and starts again, then tells every top-level window, as Explorer
  // does when it restarts.
  void restart();

  // Whether its window was made: a test without it has no notification
  // area.
  bool ok() const { return window_ != nullptr; }

  // How many times an icon was handed over (added, changed or taken away).
  size_t handed_over() const { return handed_over_; }

 private:
  void start();
  void stop();

  std::thread thread_;
  HWND window_ = nullptr;
  std::atomic<size_t> handed_over_{0};
};
