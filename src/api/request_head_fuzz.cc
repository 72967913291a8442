// Fuzz target of the local server's request handling (fuzz/corpus/request_head).
// The input is what a client sends on a connection. It goes through Beast's
// request parser as the server sets it up (the server's head limit, a body of
// any length), becomes a Request as the server makes it, and meets the access
// rule and the header lookups; an allowed request is handled unless the route
// table marks its route as one that writes (saves, uploads, scans, reaches
// the service or quits), and the data folder is a temporary one. An allowed
// request names our own listener in its Host; every answer has a status of
// the route table and JSON answers are valid UTF-8 JSON.
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <string>

#include "api/handler.h"
#include "api/request_head.h"
#include "base/text.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "fuzz.h"
#include "net/http_headers.h"
#include "platform/test_temp_dir.h"

namespace http = boost::beast::http;

namespace {

constexpr unsigned kPort = 8765;

using Parser = http::request_parser<http::string_body>;

// Hands `bytes` to the parser until `done` holds; when they run out first,
// the client has closed. False when the parser refuses them or the request
// is cut short.
template <typename Done>
bool feed(Parser& parser, std::string_view& bytes, Done done) {
  boost::beast::error_code ec;
  while (!done()) {
    if (bytes.empty()) {
      parser.put_eof(ec);
      return !ec && done();
    }
    const size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec && ec != http::error::need_more) return false;
    // Nothing taken: the parser waits for bytes that never come.
    bytes = used == 0 ? std::string_view() : bytes.substr(used);
  }
  return true;
}

// The request that a connection's bytes come to, read as the server reads
// it: the head, and the body of a POST. Nothing when the parser refuses the
// bytes or they end before the request does.
std::optional<Request> read_request(std::string_view bytes) {
  Parser parser;
  parser.header_limit(kRequestHeadLimit);
  parser.body_limit(boost::none);
  if (!feed(parser, bytes, [&] { return parser.is_header_done(); })) return std::nullopt;
  auto& head = parser.get();
  Request request = request_from_head(head);
  (void)http::token_list{head[http::field::expect]}.exists("100-continue");
  (void)parser.keep_alive();
  if (request.method == "POST" && !parser.is_done()) {
    // The body's reader makes room for the declared length before a byte of
    // it arrives, and a failed allocation ends the connection; under the
    // sanitizers it ends the process. A body longer than the input never
    // ends here anyway.
    if (parser.content_length().value_or(0) > bytes.size()) return std::nullopt;
    parser.eager(true);
    if (!feed(parser, bytes, [&] { return parser.is_done(); })) return std::nullopt;
    request.body = std::move(head.body());
  }
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TempDir dir;
  static std::shared_ptr<AppState> state = make_app_state(dir.path(), default_settings());

  std::optional<Request> request = read_request(fuzz_bytes(data, size));
  if (!request) return 0;
  for (std::string_view name : {"X-Filename", "Origin", "Sec-Fetch-Site", "Content-Type"}) {
    (void)net::header_value(request->headers, name);
  }
  if (!request_allowed(*request, kPort)) return 0;
  const std::string_view host = net::header_value(request->headers, "host").value_or("");
  FUZZ_CHECK(host == "127.0.0.1:8765" || host == "localhost:8765");
  if (route_writes(request->method, request->target)) return 0;

  const Response answer = handle_request(*request, *state);
  FUZZ_CHECK(answer.status == 200 || answer.status == 204 || answer.status == 404);
  if (net::header_value(answer.headers, "Content-Type")
          .value_or("")
          .starts_with("application/json")) {
    FUZZ_CHECK(is_valid_utf8(answer.body) && json_parse(answer.body).has_value());
  }
  return 0;
}
