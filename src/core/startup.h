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

// A time in milliseconds that a variable shortens for trials and tests,
// which need not sit through the usual one: BRIVOLA_ESPERA_MAXIMA_SEG for
// the longest wait for the service (10 minutes), BRIVOLA_AVISOS_SEPARACION_SEG
// for the least time between two notifications (a minute). `value` is whole
// seconds; the time is at least 1 s and never beyond `usual_ms`. Nothing
// for any other value.
std::optional<int64_t> shortened_ms(std::string_view value, int64_t usual_ms);
