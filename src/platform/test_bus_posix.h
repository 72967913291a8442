// A session bus of a test's own for Linux tests of what the program says
// over D-Bus: a dbus-daemon on a socket in the test's folder, the stand-ins
// of python3-dbusmock on it (a recording notification server, a
// StatusNotifierWatcher that records the items given to it), and gdbus
// calling what is on it, as a panel would.
//
// Thread-safety: a TestBus has one owner thread; gdbus_call and run_to_end
// may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/test_process.h"

struct TestBus {
  Child daemon;
  std::string address;  // "unix:path=…", for DBUS_SESSION_BUS_ADDRESS
};

// Starts the bus on a socket in `dir`; false when it did not come up.
bool start_test_bus(TestBus& bus, const std::filesystem::path& dir);

// Starts python3-dbusmock on the bus with `args` (after "-m dbusmock
// --session"); true once `name` is on the bus.
bool start_bus_mock(const TestBus& bus, Child& mock, const std::string& name,
                    const std::vector<std::string>& args);
// A stand-in org.kde.StatusNotifierWatcher, whose template goes to `dir`.
bool start_test_watcher(const TestBus& bus, Child& watcher, const std::filesystem::path& dir);
// dbusmock's notification server, offering `capabilities` ("body actions").
bool start_test_notifications(const TestBus& bus, Child& server, const std::string& capabilities);

// Runs a program to its end; its standard output when it ended with 0.
std::optional<std::string> run_to_end(const std::vector<std::string>& args);

// gdbus's text of the answer to a method call over the bus at `address`;
// nothing when the call failed.
std::optional<std::string> gdbus_call(const std::string& address, const std::string& dest,
                                      const std::string& path, const std::string& method,
                                      const std::vector<std::string>& args = {});
