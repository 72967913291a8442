// The upload client: sends one file to the Marbo service, classifies the
// answer and records the attempt in the history.
//
// Thread-safety: upload_file may run on many threads at once (request
// threads and the folder-watch thread); each call takes its own copy of the
// settings, and the calls share the HTTP client's kept-alive connections.
// exchange_following_redirects may run on any thread. The other functions are pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/network_settings.h"
#include "history/history.h"
#include "net/http_client.h"
#include "platform/file_range.h"

// The answer a request came to once its redirects were followed, or why
// there was none.
struct FinalAnswer {
  uint16_t status = 0;  // 0: no answer, see `failure`
  std::string body;     // raw bytes, empty beyond `max_body` or when unreadable
  // "<url>: <kind>: <detail>", one line of valid UTF-8, when status is 0.
  std::string failure;
};

// Sends `request` and follows redirects: 301, 302 and 303 become a GET
// without body; 307 and 308 are followed only by a request that started as a
// GET (a file is never sent twice) and are the answer otherwise. At most four
// are followed, the fifth fails as "Too Many Redirects". The API key header
// is dropped once a redirect leaves the first URL's origin. Each request
// goes the way `red` gives to its address; a failure whose cause is known
// (the proxy, its PAC file, a root nobody trusts) says so in its detail.
// `limits` give the time-outs (the total one for the whole chain), the
// longest answer body and the extra roots; `red` the rest.
FinalAnswer exchange_following_redirects(net::HttpRequest request, const net::HttpLimits& limits,
                                         const NetworkSettings& red);

// The two base addresses to try, in order.
std::vector<std::string> upload_bases(std::string_view api_url);

// The record's message for an answer body (raw bytes; invalid UTF-8 is
// repaired first).
std::string answer_message(std::string_view body);

// The multipart boundary for an upload started at `secs`: "----brivola" and
// the seconds, extended with "-" and a counter while its delimiter occurs in
// `bytes`, so that the service never sees the file cut short.
std::string multipart_boundary(uint64_t secs, std::string_view bytes);

// Looks for the delimiter of a boundary chosen before a file was read in
// its bytes as they are read, piece after piece, so that a file is read
// once, not once to choose the boundary and again to send it. A delimiter
// may lie across two pieces: the end of each is kept for the next.
struct DelimiterWatch {
  std::string delimiter;  // not empty
  std::string carry;      // the last delimiter.size() - 1 bytes seen
  bool found = false;

  // False, for good, once the delimiter has been seen. `bytes` were read at
  // `offset`; offset 0 starts the file again.
  bool clear(uint64_t offset, std::string_view bytes);
};

// Sends `bytes` as the file `fichero`, appends the attempt's record to the
// history and returns it. Never fails: every outcome is a record. Without
// `options`, the state's own.
Reg upload_file(AppState& state, const std::string& fichero, const std::string& origen,
                std::string_view bytes);
Reg upload_file(AppState& state, const std::string& fichero, const std::string& origen,
                std::string_view bytes, const net::HttpLimits& options);

// As upload_file, with the content of the open `file` (the size it had when
// opened) read as it is sent, so that memory stays flat whatever its size;
// each base address reads it again from its start. Nothing, and nothing
// sent or recorded, when the file cannot be read before it is sent (a lock
// of another program); a file that changes while it travels ends as an
// "error-red" record.
std::optional<Reg> upload_open_file(AppState& state, const std::string& fichero,
                                    const std::string& origen, const platform::RangeFile& file,
                                    const net::HttpLimits& options);

// upload_open_file of the file at `file`, with the state's options; a file
// that cannot be opened or read is an "error-red" record.
Reg upload_file_at(AppState& state, const std::string& fichero, const std::string& origen,
                   const platform::path& file);
Reg upload_file_at(AppState& state, const std::string& fichero, const std::string& origen,
                   const platform::path& file, const net::HttpLimits& options);
