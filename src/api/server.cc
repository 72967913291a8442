#include "api/server.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "api/handler.h"
#include "core/app_state.h"
#include "core/detached_thread.h"
#include "platform/peer_user.h"
#include "platform/platform.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// One accepted connection. Its thread drives it alone, through an I/O
// context of its own, so that every read and write can have a deadline while
// the code reads as plain blocking calls.
struct Connection {
  asio::io_context io{1};
  beast::tcp_stream stream{io};
  // Guarded by the server's connection mutex: whether the connection is
  // between requests (and since when), and whether it has been pushed out.
  bool waiting = true;
  Clock::time_point waiting_since = Clock::now();
  bool pushed_out = false;
};

}  // namespace

struct Server {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  unsigned port = 0;
  std::mutex mutex;  // guards `connections` and their waiting state
  std::vector<std::shared_ptr<Connection>> connections;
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

// Runs one asynchronous operation of the connection to its end, within
// `limit`: a blocking call with a deadline. `start` is given the completion
// handler.
template <typename Start>
error_code finish(Connection& c, Clock::duration limit, Start start) {
  error_code result;
  c.stream.expires_after(limit);
  start([&result](error_code ec, std::size_t) { result = ec; });
  c.io.restart();
  c.io.run();
  return result;
}

// Writes `answer`; a HEAD request gets the head alone. Returns false when the
// client has gone or stopped reading.
bool send(Connection& c, const ServerLimits& limits, const Response& answer, bool head_only,
          bool keep_alive, unsigned version) {
  http::response<http::buffer_body> res;
  res.version(version);
  res.result(answer.status);
  res.set(http::field::date, http_date(now_secs()));
  res.set(http::field::server, std::string("Brivola-Dorarodu/") + kVersion);
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
  const bool bodiless = answer.status == 204 || answer.status == 304 || answer.status < 200;
  if (!bodiless) res.content_length(answer.body.size());
  // The body is sent from the answer's own buffer, not a copy of it.
  res.body().data = head_only || bodiless ? nullptr : const_cast<char*>(answer.body.data());
  res.body().size = head_only || bodiless ? 0 : answer.body.size();
  res.body().more = false;
  http::response_serializer<http::buffer_body> sr{res};
  return !finish(c, limits.write, [&](auto done) {
    if (head_only) {
      http::async_write_header(c.stream, sr, std::move(done));
    } else {
      http::async_write(c.stream, sr, std::move(done));
    }
  });
}

// Refuses a head the parser could not take, with the component's own answer;
// a client that closed, went quiet or went away gets nothing.
void refuse_bad_head(Connection& c, const ServerLimits& limits, error_code ec) {
  if (ec == http::error::header_limit) {
    send(c, limits, respond_text(431, "cabeceras demasiado grandes"), false, false, 11);
  } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
             ec != http::error::end_of_stream && ec != http::error::partial_message) {
    send(c, limits, respond_text(400, "solicitud no válida"), false, false, 11);
  }
}

// Waits for the next request head: the first within `head` of the accept; a
// kept-alive connection may stay quiet for `idle`, and once a request has
// begun its head must be whole within `head`.
error_code read_head(Connection& c, const ServerLimits& limits, beast::flat_buffer& buffer,
                     http::request_parser<http::string_body>& parser, bool first) {
  if (!first && buffer.size() == 0) {
    error_code ec = finish(c, limits.idle, [&](auto done) {
      c.stream.async_read_some(buffer.prepare(4096), [&buffer, done = std::move(done)](
                                                         error_code e, std::size_t n) mutable {
        buffer.commit(n);
        done(e, n);
      });
    });
    if (ec) return ec;
  }
  return finish(c, limits.head, [&](auto done) {
    http::async_read_header(c.stream, buffer, parser, std::move(done));
  });
}

// Reads the rest of a request's body; each piece must come within `body` of
// the one before.
error_code read_body(Connection& c, const ServerLimits& limits, beast::flat_buffer& buffer,
                     http::request_parser<http::string_body>& parser) {
  while (!parser.is_done()) {
    error_code ec = finish(c, limits.body, [&](auto done) {
      http::async_read_some(c.stream, buffer, parser, std::move(done));
    });
    if (ec) return ec;
  }
  return {};
}

// The temporary file that holds one upload's body while it is sent on, in
// the data folder (not the system's temporary folder: the file may be
// large, and it is private to the user). Removed when the request is done.
// Held from its making to its removal, so that another copy of the program
// starting on the same folder leaves it alone.
struct BodyFile {
  platform::path file;
  intptr_t handle = -1;  // for writing the body; closed once it has arrived
  platform::FileLock hold;

  BodyFile() = default;
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile() { remove(); }

  void close() {
    if (handle != -1) platform::close_handle(handle);
    handle = -1;
  }
  void remove() {
    close();
    // First: on Windows the hold keeps everyone from deleting the file, us
    // included.
    hold.release();
    if (!file.empty()) platform::remove_file(file);
    file.clear();
  }
};

// Creates the body file under a name no other request, nor another process
// on the same folder, is using, and holds it. A file that another copy's
// start-up removed before it was held is given up for a new name.
bool create_body_file(const platform::path& dir, BodyFile* out) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    platform::path file = platform::temporary_sibling(upload_body_stem(dir));
    if (platform::create_held_file(file, &out->handle, &out->hold).ok) {
      out->file = std::move(file);
      return true;
    }
  }
  return false;
}

// Reads the rest of a request's body into `out` as it arrives, piece by
// piece, so that memory stays flat whatever its size; each piece must come
// within `body` of the one before. *write_failed tells a file that could not
// be written (the disk is full) from a read that failed (the error).
error_code read_body_to_file(Connection& c, const ServerLimits& limits, beast::flat_buffer& buffer,
                             http::request_parser<http::buffer_body>& parser, BodyFile& out,
                             bool* write_failed) {
  std::vector<char> chunk(256 * 1024);
  // Each read fills what the buffer has room for: left at the size the head
  // needed, a large body would arrive a few KiB per system call.
  buffer.reserve(chunk.size());
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    error_code ec = finish(c, limits.body, [&](auto done) {
      http::async_read_some(c.stream, buffer, parser, std::move(done));
    });
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return ec;
    const size_t n = chunk.size() - parser.get().body().size;
    if (n > 0 && !platform::write_handle(out.handle, {chunk.data(), n}, out.file).ok) {
      *write_failed = true;
      return {};
    }
  }
  out.close();
  return {};
}

Request request_from_head(const http::request_header<>& head) {
  Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  for (const auto& field : head) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

// Marks the connection busy with a request; false when it was pushed out
// while its head arrived.
bool begin_request(Server& server, Connection& c) {
  std::lock_guard lock(server.mutex);
  if (c.pushed_out) return false;
  c.waiting = false;
  return true;
}

void end_request(Server& server, Connection& c) {
  std::lock_guard lock(server.mutex);
  c.waiting = true;
  c.waiting_since = Clock::now();
}

// Serves requests on one connection until it closes, fails, times out or is
// pushed out. Returns when the connection is done with.
void serve_requests(Server& server, Connection& c, AppState& state, const ServerLimits& limits) {
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // uploads have no size limit
    if (error_code ec = read_head(c, limits, buffer, parser, first)) {
      refuse_bad_head(c, limits, ec);
      return;
    }
    if (!begin_request(server, c)) return;
    auto& head = parser.get();
    Request request = request_from_head(head);
    const bool has_body = !parser.is_done();
    const bool head_only = request.method == "HEAD";
    const unsigned version = head.version();

    if (!request_allowed(request, server.port)) {
      // Its body is not read, so the connection cannot carry another request.
      const bool reusable = !has_body && parser.keep_alive();
      if (!send(c, limits, respond_forbidden(), head_only, reusable, version) || !reusable) return;
      end_request(server, c);
      continue;
    }

    bool reusable = parser.keep_alive();
    BodyFile body_file;
    if (request.method == "POST" && has_body) {
      if (http::token_list{head[http::field::expect]}.exists("100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        if (finish(c, limits.write,
                   [&](auto done) { http::async_write(c.stream, cont, std::move(done)); })) {
          return;
        }
      }
      // Where no file can be made (the data folder is missing), the body is
      // read into memory as any other.
      if (body_to_file(request.method, request.target) &&
          create_body_file(state.dir_datos, &body_file)) {
        http::request_parser<http::buffer_body> file_parser{std::move(parser)};
        file_parser.body_limit(boost::none);
        bool write_failed = false;
        error_code ec = read_body_to_file(c, limits, buffer, file_parser, body_file, &write_failed);
        // A body that cannot be kept (the disk is full) ends the connection,
        // as a body cut short does.
        if (write_failed) return;
        if (ec) {
          refuse_bad_head(c, limits, ec);
          return;
        }
        request.body_file = body_file.file;
      } else {
        if (error_code ec = read_body(c, limits, buffer, parser)) {
          // A body cut short is never handed on: it would travel as a file
          // that looks whole. A body that breaks the rules gets its answer.
          refuse_bad_head(c, limits, ec);
          return;
        }
        request.body = std::move(parser.get().body());
      }
    } else if (has_body) {
      reusable = false;  // the body stays unread
    }

    Response answer = handle_request(request, state);
    body_file.remove();
    const bool sent = send(c, limits, answer, head_only, reusable, version);
    if (answer.after) answer.after();
    if (!sent || !reusable) {
      error_code ignored;
      c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    end_request(server, c);
  }
}

void serve_connection(Server& server, const std::shared_ptr<Connection>& c,
                      const std::shared_ptr<AppState>& state, const ServerLimits& limits) {
  try {
    serve_requests(server, *c, *state, limits);
  } catch (const std::exception&) {
    // Out of memory for a body, or any other surprise: this connection is
    // closed, the program serves on.
  }
  std::lock_guard lock(server.mutex);
  std::erase(server.connections, c);
}

// Makes room for one more connection when `max` are served: the one that
// has waited longest for a request is pushed out. False when every
// connection is busy with a request.
bool make_room(Server& server, size_t max) {
  std::lock_guard lock(server.mutex);
  size_t live = 0;
  Connection* oldest = nullptr;
  for (const auto& c : server.connections) {
    if (c->pushed_out) continue;
    ++live;
    if (c->waiting && (!oldest || c->waiting_since < oldest->waiting_since)) oldest = c.get();
  }
  if (live < max) return true;
  if (!oldest) return false;
  oldest->pushed_out = true;
  asio::post(oldest->io, [oldest] { oldest->stream.cancel(); });
  return true;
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

platform::path upload_body_stem(const platform::path& dir_datos) { return dir_datos / "subida"; }

void server_run(Server& server, const std::shared_ptr<AppState>& state,
                const ServerLimits& limits) {
  for (;;) {
    auto c = std::make_shared<Connection>();
    error_code ec;
    server.acceptor.accept(c->stream.socket(), ec);
    if (ec) {
      if (transient_accept_error(ec)) {
        platform::sleep_ms(50);
        continue;
      }
      return;
    }
    // Only the user's own programs may use the API: another user's
    // connection, or one whose owner cannot be told, is closed unread, before
    // it can take the place of one of ours.
    if (!platform::peer_is_same_user(static_cast<intptr_t>(c->stream.socket().native_handle()))) {
      continue;
    }
    // Beyond the cap with every connection busy, the new one is closed
    // unanswered; so it is when no thread can be started for it.
    if (!make_room(server, limits.max_connections)) continue;
    {
      std::lock_guard lock(server.mutex);
      server.connections.push_back(c);
    }
    if (!start_detached(
            [&server, c, state, limits] { serve_connection(server, c, state, limits); })) {
      std::lock_guard lock(server.mutex);
      std::erase(server.connections, c);
    }
  }
}
