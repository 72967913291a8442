#include "api/server.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "api/body_file.h"
#include "api/handler.h"
#include "api/request_head.h"
#include "base/utc_time.h"
#include "core/app_state.h"
#include "core/build_info.h"
#include "core/detached_thread.h"
#include "platform/file_range.h"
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
  // between requests, since when it counts as waiting for one (the end of
  // its last answer; for a new one, a moment after it was admitted), and
  // whether it has been pushed out.
  bool waiting = true;
  Clock::time_point waiting_since;
  bool pushed_out = false;
};

}  // namespace

struct Server {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  unsigned port = 0;
  std::mutex mutex;  // guards what follows and the connections' waiting state
  std::vector<std::shared_ptr<Connection>> connections;  // those served
  // Connections accepted and not yet served: their owner being checked, or
  // waiting for their turn.
  size_t unadmitted = 0;
  // Checked connections are admitted in turn: the ticket of the next one to
  // hand out, and of the next one to be admitted.
  uint64_t tickets = 0;
  uint64_t turn = 0;
  // Told when a connection ends, falls to waiting for its next request, is
  // admitted or is refused: room for one that waits to be served, and for
  // the next to be accepted.
  std::condition_variable room;
};

void ServerClose::operator()(Server* server) const { delete server; }

Request request_from_head(const http::request_header<>& head) {
  Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  for (const auto& field : head) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

namespace {

// Bodies read into memory (the JSON of the settings and switches) beyond
// this are refused with 413; the largest the page sends is a few hundred
// bytes. A file from the page goes to a file instead, whatever its size.
constexpr uint64_t kJsonBodyLimit = 64 * 1024;

std::string http_date(uint64_t secs) {
  const UtcTime t = utc_time(secs);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %d %02d:%02d:%02d GMT", kDays[t.weekday], t.day,
                kMonths[t.month - 1], t.year, t.hour, t.minute, t.second);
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

// A body is written to its file in pieces of this size: large enough that
// the system calls per byte are few, small enough to keep memory flat.
constexpr size_t kBodyPiece = 1 << 20;

// The largest body kept in memory where no file can hold it: a small file
// still goes out from a full disk, and no body takes more than this.
constexpr size_t kBodyInMemory = 16 << 20;

// Where a body that goes to a file lands as it arrives: its file, or, once
// the file cannot take it (a full disk) or none could be made, memory up
// to kBodyInMemory; beyond that it is read and dropped, so that the client
// still gets its answer.
struct BodySink {
  BodyFile& file;
  Arrival* arrival = nullptr;  // told of each piece the file takes, when it is sent on meanwhile
  bool in_memory = false;      // the file has been given up
  bool dropped = false;     // too large for memory: the rest is read and dropped
  uint64_t kept = 0;        // bytes in the file
  std::string memory = {};  // the body so far, once in memory
};

// Keeps the first `n` bytes of `piece`.
void keep(BodySink& out, const char* piece, size_t n) {
  if (n == 0 || out.dropped) return;
  if (!out.in_memory) {
    if (platform::write_handle(out.file.handle, {piece, n}, out.file.file).ok) {
      out.kept += n;
      if (out.arrival) arrival_add(*out.arrival, n);
      return;
    }
    // The file took what it took before: that goes to memory with the rest.
    // What was sent on from it meanwhile stops short of a whole request.
    out.in_memory = true;
    if (out.arrival) arrival_end(*out.arrival, ArrivalEnd::not_kept);
    if (out.kept + n <= kBodyInMemory) {
      out.file.close();
      const platform::RangeFile written(out.file.file);
      if (!written.read(0, static_cast<size_t>(out.kept), &out.memory).ok ||
          out.memory.size() != out.kept) {
        out.dropped = true;
      }
    }
    out.file.remove();
    if (out.kept + n > kBodyInMemory) out.dropped = true;
    if (out.dropped) return;
  }
  if (out.memory.size() + n > kBodyInMemory) {
    out.dropped = true;
    std::string().swap(out.memory);
    return;
  }
  out.memory.append(piece, n);
}

// Reads a body of `length` bytes into `out` as it arrives, straight from the
// socket: through the parser each byte would be copied once more. What the
// head's reading brought of it is in `buffer`. Each piece must come within
// `body` of the one before. The error is the read's: where the body goes
// is the sink's affair.
error_code read_sized_body_to_file(Connection& c, const ServerLimits& limits,
                                   beast::flat_buffer& buffer, uint64_t length, BodySink& out) {
  const size_t early = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length));
  keep(out, static_cast<const char*>(buffer.data().data()), early);
  buffer.consume(early);
  length -= early;
  std::vector<char> piece(static_cast<size_t>(std::min<uint64_t>(length, kBodyPiece)));
  while (length > 0) {
    size_t n = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, piece.size()));
    error_code ec = finish(c, limits.body, [&](auto done) {
      c.stream.async_read_some(asio::buffer(piece.data(), want),
                               [&n, done = std::move(done)](error_code e, std::size_t got) mutable {
                                 n = got;
                                 done(e, got);
                               });
    });
    if (ec) return ec;
    keep(out, piece.data(), n);
    length -= n;
  }
  out.file.close();
  return {};
}

// As read_sized_body_to_file, for a body in chunks, which the parser takes
// apart.
error_code read_chunked_body_to_file(Connection& c, const ServerLimits& limits,
                                     beast::flat_buffer& buffer,
                                     http::request_parser<http::buffer_body>& parser,
                                     BodySink& out) {
  std::vector<char> piece(kBodyPiece);
  // Each read fills what the buffer has room for: left at the size the head
  // needed, a large body would arrive a few KiB per system call.
  buffer.reserve(piece.size());
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    error_code ec = finish(c, limits.body, [&](auto done) {
      http::async_read_some(c.stream, buffer, parser, std::move(done));
    });
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return ec;
    keep(out, piece.data(), piece.size() - parser.get().body().size);
  }
  out.file.close();
  return {};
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
  server.room.notify_all();
}

// Answers 413 to a body too large to read into memory, and closes. The
// sending side closes first and what still comes is read and dropped for a
// moment: closed with bytes unread, the connection would be reset, and the
// reset can reach the client before it has read the answer.
void refuse_body(Connection& c, const ServerLimits& limits, unsigned version) {
  if (!send(c, limits, respond_error(413, "cuerpo demasiado grande"), false, false, version)) {
    return;
  }
  error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::vector<char> dropped(64 * 1024);
  const Clock::time_point until = Clock::now() + std::chrono::seconds(2);
  for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
    if (finish(c, until - now, [&](auto done) {
          c.stream.async_read_some(asio::buffer(dropped), std::move(done));
        })) {
      return;
    }
  }
}

// What became of a request's body.
enum class Body {
  read,    // it is in the request, whole
  unread,  // it stays on the connection, which can carry no other request
  closed,  // the connection is done with: the body was cut short or refused
};

// Says "100 Continue" to a client that waits for it before sending its
// body; false when the connection failed meanwhile.
bool continue_if_asked(Connection& c, const ServerLimits& limits,
                       const http::request_parser<http::string_body>& parser) {
  if (!http::token_list{parser.get()[http::field::expect]}.exists("100-continue")) return true;
  http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
  return !finish(c, limits.write,
                 [&](auto done) { http::async_write(c.stream, cont, std::move(done)); });
}

// Reads the body, sized or chunked, into `out`.
error_code read_body_into_sink(Connection& c, const ServerLimits& limits,
                               beast::flat_buffer& buffer,
                               http::request_parser<http::string_body>& parser, BodySink& out) {
  if (!parser.chunked() && parser.content_length()) {
    return read_sized_body_to_file(c, limits, buffer, *parser.content_length(), out);
  }
  http::request_parser<http::buffer_body> file_parser{std::move(parser)};
  file_parser.body_limit(boost::none);
  return read_chunked_body_to_file(c, limits, buffer, file_parser, out);
}

// The endpoint's answer; whatever goes wrong inside it (memory, say) is a
// 500, never a connection closed unanswered.
Response answer_to(Request& request, AppState& state) {
  try {
    return handle_request(request, state);
  } catch (...) {
    return respond_error(500, "error interno");
  }
}

// The endpoint of a request whose body it sends on while the body arrives,
// on a thread of its own beside the connection's, which reads the body: a
// large file then reaches the service about as soon as it would without
// the program between. Whichever way the reading ends, even by an
// exception, the arrival is ended and the thread joined before the request
// and its body file go.
struct EndpointBeside {
  Arrival& arrival;
  std::thread thread = {};
  Response answer = {};

  EndpointBeside(Arrival& a) : arrival(a) {}
  EndpointBeside(const EndpointBeside&) = delete;
  EndpointBeside& operator=(const EndpointBeside&) = delete;
  ~EndpointBeside() { join(ArrivalEnd::cut_short); }
  void join(ArrivalEnd end) {
    arrival_end(arrival, end);
    if (thread.joinable()) thread.join();
  }
};

// Reads the body of an allowed request into `request`: a route that takes
// its body as a file gets it in `body_file`, any other in memory, up to
// kJsonBodyLimit. Only POST bodies are read. A body of a known length that
// goes to a file is handed to the endpoint as it arrives; the endpoint's
// answer, given once the body has come whole, is then in *answered.
Body read_request_body(Connection& c, const ServerLimits& limits, AppState& state,
                       beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
                       Request& request, BodyFile& body_file, std::optional<Response>* answered) {
  if (parser.is_done()) return Body::read;
  if (request.method != "POST") return Body::unread;
  const unsigned version = parser.get().version();
  const bool to_file = body_to_file(request.method, request.target);
  if (!to_file && parser.content_length().value_or(0) > kJsonBodyLimit) {
    refuse_body(c, limits, version);
    return Body::closed;
  }
  if (!continue_if_asked(c, limits, parser)) return Body::closed;
  error_code ec;
  if (to_file) {
    // Where no file can be made (the data folder is missing or full), or
    // the file stops taking it, a small body goes to memory and a larger
    // one is read and dropped: either way the client gets its answer.
    BodySink sink{body_file};
    sink.in_memory = !create_body_file(state.dir_datos, &body_file);
    request.body_file = body_file.file;  // cleared if the body ends in memory
    Arrival arrival;
    std::optional<EndpointBeside> beside;
    if (!sink.in_memory && !parser.chunked() && parser.content_length()) {
      request.arrival = &arrival;
      request.body_length = *parser.content_length();
      beside.emplace(arrival);
      try {
        beside->thread = std::thread([&] { beside->answer = answer_to(request, state); });
        sink.arrival = &arrival;
      } catch (const std::system_error&) {
        // No thread to spare: the body is sent once it has arrived.
        request.arrival = nullptr;
        beside.reset();
      }
    }
    ec = read_body_into_sink(c, limits, buffer, parser, sink);
    if (beside) {
      beside->join(ec ? ArrivalEnd::cut_short : ArrivalEnd::whole);
      request.arrival = nullptr;
      if (!ec && !sink.in_memory) *answered = std::move(beside->answer);
    }
    if (sink.in_memory) request.body_file.clear();
    if (sink.dropped) {
      request.body_unkept =
          "la carpeta de datos no tiene sitio para guardarlo mientras se env\u00EDa "
          "(\u00BFdisco lleno?)";
    } else if (sink.in_memory) {
      request.body = std::move(sink.memory);
    }
  } else {
    parser.body_limit(kJsonBodyLimit);  // chunks have no length up front
    ec = read_body(c, limits, buffer, parser);
    if (ec == http::error::body_limit) {
      refuse_body(c, limits, version);
      return Body::closed;
    }
    if (!ec) request.body = std::move(parser.get().body());
  }
  if (ec) {
    // A body cut short is never handed on: it would travel as a file that
    // looks whole. A body that breaks the rules gets its answer.
    refuse_bad_head(c, limits, ec);
    return Body::closed;
  }
  return Body::read;
}

// Serves requests on one connection until it closes, fails, times out or is
// pushed out. Returns when the connection is done with.
void serve_requests(Server& server, Connection& c, AppState& state, const ServerLimits& limits) {
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kRequestHeadLimit);
    parser.body_limit(boost::none);  // uploads have no size limit
    if (error_code ec = read_head(c, limits, buffer, parser, first)) {
      refuse_bad_head(c, limits, ec);
      return;
    }
    if (!begin_request(server, c)) return;
    Request request = request_from_head(parser.get());
    const bool head_only = request.method == "HEAD";
    const unsigned version = parser.get().version();
    bool reusable = parser.keep_alive();

    Response answer;
    BodyFile body_file;
    if (!request_allowed(request, server.port)) {
      answer = respond_forbidden();
      if (!parser.is_done()) reusable = false;  // its body is not read
    } else {
      std::optional<Response> answered;
      const Body body =
          read_request_body(c, limits, state, buffer, parser, request, body_file, &answered);
      if (body == Body::closed) return;
      if (body == Body::unread) reusable = false;
      answer = answered ? std::move(*answered) : answer_to(request, state);
    }
    const bool sent = send(c, limits, answer, head_only, reusable, version);
    // After the answer: a large file takes the system a while to let go of
    // (a tenth of a second a GiB), and the page need not wait for that.
    body_file.remove();
    if (answer.after) answer.after();
    if (!sent || !reusable) {
      error_code ignored;
      c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    end_request(server, c);
  }
}

// Adds `c` to the connections served, once the connections checked before
// it have been, making room for it when `max_connections` are: the one that
// has waited longest for a request is pushed out, and `c` waits until that
// one's thread has ended, so that the threads served never outnumber the
// cap. A connection just admitted counts as waiting only `first_request`
// later: pushed out sooner, a connection of a burst would be closed
// unanswered while its request is on its way. While no connection waits,
// waits until one ends or falls to waiting: a burst of requests is served in
// turn, not cut off, and the new connection (held, unread) and those behind
// it wait that long.
void admit(Server& server, const std::shared_ptr<Connection>& c, const ServerLimits& limits) {
  std::unique_lock lock(server.mutex);
  const uint64_t ticket = server.tickets++;
  for (;;) {
    if (server.turn != ticket) {
      server.room.wait(lock);
      continue;
    }
    if (server.connections.size() < limits.max_connections) break;
    Connection* oldest = nullptr;
    bool leaving = false;
    for (const auto& other : server.connections) {
      leaving = leaving || other->pushed_out;
      if (other->waiting && !other->pushed_out &&
          (!oldest || other->waiting_since < oldest->waiting_since)) {
        oldest = other.get();
      }
    }
    if (leaving || !oldest) {
      server.room.wait(lock);
    } else if (const Clock::time_point until = oldest->waiting_since; until > Clock::now()) {
      // A copy: the connection may end, and be gone, while this waits.
      server.room.wait_until(lock, until);
    } else {
      oldest->pushed_out = true;
      asio::post(oldest->io, [oldest] { oldest->stream.cancel(); });
      server.room.wait(lock);
    }
  }
  ++server.turn;
  --server.unadmitted;
  c->waiting_since = Clock::now() + limits.first_request;
  server.connections.push_back(c);
  server.room.notify_all();
}

// The life of one accepted connection, on its own thread: the check of its
// owner, its turn among those served, its requests.
void serve_connection(Server& server, const std::shared_ptr<Connection>& c,
                      const std::shared_ptr<AppState>& state, const ServerLimits& limits,
                      const PeerCheck& peer_allowed) {
  // Only the user's own programs may use the API: another user's
  // connection, or one whose owner cannot be told, is closed unread, before
  // it can take the place of one of ours.
  bool allowed = false;
  try {
    allowed = peer_allowed(static_cast<intptr_t>(c->stream.socket().native_handle()));
  } catch (const std::exception&) {
    // Out of memory for the system's table: an owner that cannot be told.
  }
  if (!allowed) {
    std::lock_guard lock(server.mutex);
    --server.unadmitted;
    server.room.notify_all();
    return;
  }
  admit(server, c, limits);
  try {
    serve_requests(server, *c, *state, limits);
  } catch (const std::exception&) {
    // Out of memory for a body, or any other surprise: this connection is
    // closed, the program serves on.
  }
  std::lock_guard lock(server.mutex);
  std::erase(server.connections, c);
  server.room.notify_all();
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
  server->acceptor.listen(4096, ec);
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

void server_run(Server& server, const std::shared_ptr<AppState>& state, const ServerLimits& limits,
                const PeerCheck& peer_allowed) {
  for (;;) {
    {
      std::unique_lock lock(server.mutex);
      server.room.wait(lock, [&] { return server.unadmitted < limits.max_unadmitted; });
    }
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
    {
      std::lock_guard lock(server.mutex);
      ++server.unadmitted;
    }
    // A connection that no thread can be started for is closed unanswered.
    if (!start_detached([&server, c, state, limits, peer_allowed] {
          serve_connection(server, c, state, limits, peer_allowed);
        })) {
      std::lock_guard lock(server.mutex);
      --server.unadmitted;
    }
  }
}
