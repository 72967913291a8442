// Sending one file to the Marbo service: the file's bytes framed as a form,
// tried at each base address in turn, the answer judged (verdict.h); and
// the record of an attempt, appended to the history.
//
// Everything an upload needs comes in one UploadContext that its caller
// builds (the page's endpoint, or the scan for each file), so that a saved
// setting counts from the next file on and nothing below reads AppState.
//
// Thread-safety: every function may run on many threads at once (request
// threads and the folder-watch thread); the calls share the HTTP client's
// kept-alive connections and, through the context, the progress record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/network_settings.h"
#include "core/progress.h"
#include "history/history.h"
#include "net/http_client.h"
#include "platform/file_range.h"
#include "upload/arrival.h"
#include "upload/verdict.h"

struct AppState;

struct UploadContext {
  std::string api_url;
  std::string api_key;
  NetworkSettings red;
  net::HttpLimits limits;
  std::filesystem::path dir_datos;  // where the history lives
  Progress* progress = nullptr;     // told of the bytes sent; upload_context sets it
};

// The context of an upload now: the settings and red.json in effect (each
// read again when another copy saved it) and the state's limits, data
// folder and progress. For the endpoints and the watch loop alone.
UploadContext upload_context(AppState& state);

// Sends the content of the open `file` (the size it had when opened), read
// as it is sent, so that memory stays flat whatever its size; each base
// address reads it again from its start. Verdict::unread, with nothing
// sent, when the file cannot be read before it goes (a lock of another
// program); a file that shrinks while it travels fails as unreachable does,
// never as a verdict. Records nothing.
Attempt send_open_file(const UploadContext& ctx, const std::string& fichero, Origin origen,
                       const platform::RangeFile& file);

// The record of `attempt`, stamped now, appended to the history and
// returned. Its message names what came of it and, for a file of the
// watched folder that stays, that it will be sent again. With `set_aside`
// the service failed on the file too often: it is recorded as rejected,
// saying so.
UploadRecord record_attempt(const UploadContext& ctx, const Attempt& attempt,
                            const std::string& fichero, Origin origen, bool set_aside = false);

// Sends `bytes` as the file `fichero` and records the attempt. Never fails:
// every outcome is a record.
UploadRecord upload_file(const UploadContext& ctx, const std::string& fichero, Origin origen,
                         std::string_view bytes);

// Sends the file at `file` and records the attempt; a file that cannot be
// opened or read is an Outcome::network_error record.
UploadRecord upload_file_at(const UploadContext& ctx, const std::string& fichero, Origin origen,
                            const platform::path& file);

// Sends the body of `length` bytes that is arriving in `file` as it
// arrives, its last bytes held back until all have come, and records the
// attempt once the arrival has ended whole. Nothing, and no record, when it
// did not: the client went, or the body moved out of the file (a full
// disk), and the request begun never went out whole.
std::optional<UploadRecord> upload_arriving(const UploadContext& ctx, const std::string& fichero,
                                            Origin origen, const platform::path& file,
                                            uint64_t length, Arrival& arrival);
