// The arguments the app window's browser must be given, written out, for the
// tests of browser_arguments() and of the started program to hold them
// against: a change of a flag in the code then fails a test.
//
// Thread-safety: a pure function; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The seven arguments, in their order, for the page at `url` with the data
// folder `dir_datos`. Only the address and the profile folder's path (in
// this OS's spelling) are built; every flag is as the browser must see it.
std::vector<std::string> expected_browser_arguments(const std::string& url,
                                                    const std::filesystem::path& dir_datos);
