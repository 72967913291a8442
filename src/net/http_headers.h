// HTTP header fields: the one list type of every HTTP message the program
// reads or writes (the local server's requests and answers, the client's
// exchanges with the service, and the test fakes of both), and looking a
// field up by name. It sits apart from the client, below both the server and
// the client, so that neither depends on the other for it.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

// Name and value of each field, in the order sent or received, names as
// written.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name`, ignoring ASCII case as HTTP
// does; nothing when there is none (a field sent empty is an empty value).
std::optional<std::string_view> header_value(const HttpHeaders& headers, std::string_view name);

// How long a Retry-After field of `value` asks to wait, in milliseconds,
// for an answer that came at `now_secs` (Unix seconds): whole seconds, or
// an HTTP date (the IMF form, or the obsolete RFC 850 and asctime forms,
// which HTTP still asks readers to take). A date already past waits 0;
// nothing when the value is neither.
std::optional<int64_t> retry_after_ms(std::string_view value, int64_t now_secs);

}  // namespace net
