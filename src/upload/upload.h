// Sending one file to the Marbo service and recording the attempt: the
// file's bytes framed as a form, tried at each base address in turn, the
// answer classified and appended to the history.
//
// Thread-safety: every function may run on many threads at once (request
// threads and the folder-watch thread); each call takes its own copy of the
// settings, and the calls share the HTTP client's kept-alive connections.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "history/history.h"
#include "net/http_client.h"
#include "platform/file_range.h"

// Sends `bytes` as the file `fichero`, appends the attempt's record to the
// history and returns it. Never fails: every outcome is a record. Without
// `options`, the state's own.
UploadRecord upload_file(AppState& state, const std::string& fichero, Origin origen,
                         std::string_view bytes);
UploadRecord upload_file(AppState& state, const std::string& fichero, Origin origen,
                         std::string_view bytes, const net::HttpLimits& options);

// As upload_file, with the content of the open `file` (the size it had when
// opened) read as it is sent, so that memory stays flat whatever its size;
// each base address reads it again from its start. Nothing, and nothing
// sent or recorded, when the file cannot be read before it is sent (a lock
// of another program); a file that changes while it travels ends as an
// Outcome::network_error record.
std::optional<UploadRecord> upload_open_file(AppState& state, const std::string& fichero,
                                             Origin origen, const platform::RangeFile& file,
                                             const net::HttpLimits& options);

// upload_open_file of the file at `file`, with the state's options; a file
// that cannot be opened or read is an Outcome::network_error record.
UploadRecord upload_file_at(AppState& state, const std::string& fichero, Origin origen,
                            const platform::path& file);
UploadRecord upload_file_at(AppState& state, const std::string& fichero, Origin origen,
                            const platform::path& file, const net::HttpLimits& options);
