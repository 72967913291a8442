#include "api/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "api/handler.h"
#include "core/app_state.h"
#include "platform/peer_user.h"
#include "platform/platform.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Server {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  unsigned port = 0;
};

void ServerClose::operator()(Server* server) const { delete server; }

namespace {

// Headers beyond this are refused with 431; a page sends a few hundred bytes.
constexpr uint32_t kHeaderLimit = 32 * 1024;

std::string http_date(uint64_t secs) {
  using namespace std::chrono;
  sys_seconds t{seconds(static_cast<int64_t>(secs))};
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %d %02d:%02d:%02d GMT",
                kDays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// Writes `answer`; a HEAD request gets the head alone. Returns false when the
// client has gone.
bool send(tcp::socket& socket, const Response& answer, bool head_only, bool keep_alive,
          unsigned version) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(answer.status);
  res.set(http::field::date, http_date(now_secs()));
  res.set(http::field::server, std::string("Brivola-Dorarodu/") + kVersion);
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
  error_code ec;
  if (answer.status == 204 || answer.status == 304 || answer.status < 200) {
    http::serializer<false, http::string_body> sr{res};
    http::write(socket, sr, ec);
  } else if (head_only) {
    res.content_length(answer.body.size());
    http::response_serializer<http::string_body> sr{res};
    http::write_header(socket, sr, ec);
  } else {
    // The body is sent from the answer's own buffer, not a copy of it.
    http::response<http::buffer_body> out{std::move(res.base())};
    out.body().data = const_cast<char*>(answer.body.data());
    out.body().size = answer.body.size();
    out.body().more = false;
    out.content_length(answer.body.size());
    http::write(socket, out, ec);
  }
  return !ec;
}

void serve_requests(tcp::socket& socket, AppState& state, unsigned port) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // uploads have no size limit
    error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec) {
      // A request the parser refuses gets the component's own answer; a
      // client that closed or went away gets nothing.
      if (ec == http::error::end_of_stream || ec == http::error::partial_message) return;
      if (ec == http::error::header_limit) {
        send(socket, respond_text(431, "cabeceras demasiado grandes"), false, false, 11);
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
        send(socket, respond_text(400, "solicitud no válida"), false, false, 11);
      }
      return;
    }
    auto& head = parser.get();
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& field : head) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const bool has_body = !parser.is_done();
    const bool head_only = request.method == "HEAD";
    const unsigned version = head.version();

    if (!request_allowed(request, port)) {
      // Its body is not read, so the connection cannot carry another request.
      const bool reusable = !has_body && parser.keep_alive();
      if (!send(socket, respond_forbidden(), head_only, reusable, version) || !reusable) return;
      continue;
    }

    bool reusable = parser.keep_alive();
    if (request.method == "POST") {
      if (has_body) {
        if (http::token_list{head[http::field::expect]}.exists("100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, version};
          http::write(socket, cont, ec);
          if (ec) return;
        }
        http::read(socket, buffer, parser, ec);
        // A body cut short is never handed on: it would travel as a file
        // that looks whole.
        if (ec) return;
        request.body = std::move(parser.get().body());
      }
    } else if (has_body) {
      reusable = false;  // the body stays unread
    }

    Response answer = handle_request(request, state);
    bool sent = send(socket, answer, head_only, reusable, version);
    if (answer.after) answer.after();
    if (!sent || !reusable) {
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
  }
}

void serve_connection(tcp::socket socket, std::shared_ptr<AppState> state, unsigned port) {
  try {
    serve_requests(socket, *state, port);
  } catch (const std::exception&) {
    // Out of memory for a body, or any other surprise: this connection is
    // closed, the program serves on.
  }
}

bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == asio::error::would_block;
}

}  // namespace

ServerHandle server_bind(unsigned port) {
  ServerHandle server(new Server);
  error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port));
  server->acceptor.open(endpoint.protocol(), ec);
  if (ec) return nullptr;
  if (!platform::prepare_listener(static_cast<intptr_t>(server->acceptor.native_handle())).ok) {
    return nullptr;
  }
  server->acceptor.bind(endpoint, ec);
  if (ec) return nullptr;
  server->acceptor.listen(128, ec);
  if (ec) return nullptr;
  // Port 0 lets the system choose; tests use it to stay off the real range.
  server->port = server->acceptor.local_endpoint(ec).port();
  return server;
}

ServerHandle server_bind_first(unsigned first, unsigned last) {
  for (unsigned port = first; port <= last; ++port) {
    if (ServerHandle server = server_bind(port)) return server;
  }
  return nullptr;
}

unsigned server_port(const Server& server) { return server.port; }

void server_run(Server& server, const std::shared_ptr<AppState>& state) {
  for (;;) {
    tcp::socket socket(server.io);
    error_code ec;
    server.acceptor.accept(socket, ec);
    if (ec) {
      if (transient_accept_error(ec)) {
        platform::sleep_ms(50);
        continue;
      }
      return;
    }
    // Only the user's own programs may use the API: another user's
    // connection, or one whose owner cannot be told, is closed unread.
    if (!platform::peer_is_same_user(static_cast<intptr_t>(socket.native_handle()))) continue;
    try {
      std::thread(serve_connection, std::move(socket), state, server.port).detach();
    } catch (const std::system_error&) {
      // No thread for this connection: it is closed unanswered, and the
      // server goes on with the next.
    }
  }
}
