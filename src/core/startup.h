// What start-up decides before anything runs: the data directory and the
// run mode.
//
// Thread-safety: pure lookups; any thread (start-up calls them on the main
// thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The user's application-data folder (or the temporary folder when there is
// none) joined with "Brivola Dorarodu".
std::filesystem::path find_data_dir();

// Whether any argument is exactly "--background" or "--fondo".
bool background_mode(const std::vector<std::string>& args);

// The longest wait for the service, in milliseconds, that the variable
// BRIVOLA_ESPERA_MAXIMA_SEG asks for when set to whole seconds (`value`):
// at least 1 s and never beyond the usual 10 minutes, so that trials and
// tests need not sit through those. Nothing for any other value.
std::optional<int64_t> wait_cap_from(std::string_view value);
