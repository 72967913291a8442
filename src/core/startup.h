// What start-up decides before anything runs: the data directory and the
// run mode.
//
// Thread-safety: pure lookups; any thread (start-up calls them on the main
// thread).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The user's application-data folder (or the temporary folder when there is
// none) joined with "Brivola Dorarodu".
std::filesystem::path find_data_dir();

// Whether any argument is exactly "--background" or "--fondo".
bool background_mode(const std::vector<std::string>& args);
