// The HTTP client on libcurl with OpenSSL.
#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "net/curl_handles.h"
#include "net/tls_roots.h"
#include "platform/socket_progress.h"

namespace net {
namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Exchange {
  const HttpRequest* request = nullptr;
  size_t piece = 0;        // body piece being sent
  uint64_t offset = 0;     // within that piece
  uint64_t delivered = 0;  // body bytes handed to libcurl in this attempt
  uint64_t body_size = 0;
  Status unreadable;       // why a piece's reader stopped the exchange
  int restarts = 0;        // attempts begun again after body bytes were handed over
  bool refused_restart = false;
  // The request goes to a proxy as it is, not through a tunnel: a 407 is
  // then the proxy's answer to the request itself.
  bool asks_proxy = false;
  int sign_in_restarts = 0;  // attempts begun again to sign in to the proxy
  size_t max_body = 0;
  bool head_done = false;  // the final answer's header block is complete
  bool too_big = false;
  uint64_t reported_sent = 0;  // libcurl's count of the body sent, when last seen
  // The stall time-out: when a byte last went out or came in, how far
  // libcurl and the wire had counted by then, and the socket it runs on,
  // once known; whether that socket's system tells its count, and when it
  // was last asked.
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::chrono::milliseconds stall_timeout{0};
  std::chrono::steady_clock::time_point moved_at = std::chrono::steady_clock::now();
  uint64_t counted = 0;
  uint64_t wire = 0;
  bool wire_tells = false;
  std::chrono::steady_clock::time_point wire_asked_at{};
  bool stalled = false;
  std::string untrusted_root;  // see UntrustedRootNote
  HttpResult result;
};

// The most of a body libcurl reads and sends in one round: the largest it
// takes, not its default 64 KiB, as every round costs a handful of system
// calls, and under Wine each is a round trip to its server, dearer than
// the piece's bytes.
constexpr int kBodyPiece = 2 * 1024 * 1024;

size_t send_body(char* buffer, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const auto& pieces = x->request->body;
  const size_t room = size * count;
  size_t done = 0;
  while (done < room && x->piece < pieces.size()) {
    const HttpBodyPiece& p = pieces[x->piece];
    const size_t take = static_cast<size_t>(std::min<uint64_t>(room - done, p.size - x->offset));
    if (p.read) {
      // Straight into libcurl's buffer: a large file is copied once on its
      // way to the socket. A piece that cannot be read whole stops the
      // exchange: better than a body that does not match the length
      // announced.
      if (Status s = p.read(x->offset, buffer + done, take); !s.ok) {
        if (s.message.empty()) s.message = "the body could not be read";
        x->unreadable = std::move(s);
        return CURL_READFUNC_ABORT;
      }
    } else {
      std::memcpy(buffer + done, p.bytes.data() + x->offset, take);
    }
    done += take;
    x->offset += take;
    if (x->offset == p.size) {
      ++x->piece;
      x->offset = 0;
    }
  }
  x->delivered += done;
  return done;
}

// Whether the body may be sent again from its start, on a fresh connection
// after a kept-alive one turned out dead. libcurl would resend it whenever no
// answer byte came, but a request that went out whole may have reached the
// service, and sending it again could deliver the file twice. So only a body
// not yet handed over whole starts again, and only once.
bool restart_body(Exchange* x) {
  if (x->delivered == 0) return true;
  // A proxy that wants a sign-in answers 407 to a request it was asked to
  // pass on, after taking the body: the service saw nothing of it. Sending
  // it again, signed in, is safe; a scheme in rounds (Digest, NTLM) takes
  // two more.
  if (x->asks_proxy && x->result.status == 407 && x->sign_in_restarts < 2) {
    ++x->sign_in_restarts;
    x->piece = 0;
    x->offset = 0;
    x->delivered = 0;
    return true;
  }
  if (x->delivered >= x->body_size || x->restarts > 0) {
    x->refused_restart = true;
    return false;
  }
  ++x->restarts;
  x->piece = 0;
  x->offset = 0;
  x->delivered = 0;
  return true;
}

int seek_body(void* user, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return restart_body(x) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// The sockets of the program's connections, all handles' and pools' alike.
// libcurl tells an exchange only the local port of the connection it runs
// on; this is how that port leads to the socket, whose count at the wire
// shows a send still trickling out (platform/socket_progress.h).
struct Sockets {
  std::mutex mu;
  std::vector<curl_socket_t> open;  // guarded by mu
};

Sockets& sockets() {
  static auto* all = new Sockets;  // closing callbacks may run until exit
  return *all;
}

int note_socket(void*, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    std::lock_guard lock(sockets().mu);
    sockets().open.push_back(socket);
  }
  return CURL_SOCKOPT_OK;
}

int close_noted(void*, curl_socket_t socket) {
  {
    std::lock_guard lock(sockets().mu);
    std::erase(sockets().open, socket);
  }
  return platform::close_socket(static_cast<intptr_t>(socket)) ? 0 : 1;
}

curl_socket_t socket_at(int local_port) {
  std::lock_guard lock(sockets().mu);
  for (curl_socket_t s : sockets().open) {
    if (platform::local_port(static_cast<intptr_t>(s)) == local_port) return s;
  }
  return CURL_SOCKET_BAD;
}

// Called before every attempt, on the connection it will use, also one
// libcurl begins again without rewinding, when the body bytes it had taken
// never reached the socket.
int before_request(void* user, char*, char*, int, int local_port) {
  auto* x = static_cast<Exchange*>(user);
  x->socket = socket_at(local_port);
  x->wire_tells = x->socket != CURL_SOCKET_BAD;
  return restart_body(x) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// Called once per header line, status lines of interim (1xx) answers
// included; only the final block is kept.
size_t take_header(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  HttpHeaders& headers = x->result.headers;
  if (line.starts_with("HTTP/")) {
    headers.clear();
    x->head_done = false;
    size_t sp = line.find(' ');
    x->result.status = 0;
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      unsigned code = 0;
      for (char c : line.substr(sp + 1, 3)) {
        if (c < '0' || c > '9') return len;  // libcurl refuses such a line itself
        code = code * 10 + static_cast<unsigned>(c - '0');
      }
      x->result.status = static_cast<uint16_t>(code);
    }
  } else if (trim_ows(line).empty()) {
    if (x->result.status >= 200) x->head_done = true;
  } else if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
    headers.back().second += ' ';
    headers.back().second += trim_ows(line);  // an obsolete folded line
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(std::string(line.substr(0, colon)),
                         std::string(trim_ows(line.substr(colon + 1))));
  }
  return len;
}

size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * count;
  if (x->result.body.size() + len > x->max_body) {
    x->too_big = true;
    return len == 0 ? 1 : 0;  // any other count stops the transfer
  }
  x->result.body.append(data, len);
  return len;
}

// How often at most the count at the wire is asked.
constexpr std::chrono::milliseconds kWireAskEvery{250};

// libcurl's progress meter, called at least once a second: the request's
// on_sent is told of the upload side when it moved, and an exchange that
// moved no byte either way for the stall time-out stops. (libcurl's own
// low-speed check averages over several seconds, so it would let a stall
// run on well past the time-out after a burst.)
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* x = static_cast<Exchange*>(user);
  const uint64_t now_sent = sent > 0 ? static_cast<uint64_t>(sent) : 0;
  if (now_sent != x->reported_sent) {
    x->reported_sent = now_sent;
    if (x->request->on_sent) x->request->on_sent(now_sent);
    // After every send libcurl on Windows sets the send buffer to what the
    // system calls its ideal backlog, which Wine always says is 64 KiB: its
    // Linux socket then takes 128 KiB a round, a sixteenth of a piece, and
    // the rounds, not the bytes, take the time. Room for a whole piece.
    // (Under Wine, which tells no count at the wire, that room drains
    // unseen: a line too slow to empty it within the stall time-out looks
    // dead there.)
    if (x->socket != CURL_SOCKET_BAD) {
      platform::widen_send_buffer(static_cast<intptr_t>(x->socket), kBodyPiece);
    }
  }
  const auto now = std::chrono::steady_clock::now();
  const uint64_t counted = static_cast<uint64_t>(std::max<curl_off_t>(received, 0)) + now_sent;
  if (counted != x->counted) {
    x->counted = counted;
    x->moved_at = now;
    return 0;
  }
  // libcurl's count stands still, which it also does while a large send
  // trickles out of the system's buffers over a slow line: the count at
  // the wire tells. Asked only then, at most every kWireAskEvery (a
  // transfer calls this far more often, and each ask is a system call,
  // under Wine a round trip to its server) and once more before the
  // exchange is given up, so that a stall is never declared on an old
  // count. A socket whose system told nothing is not asked again.
  const bool overdue = now - x->moved_at >= x->stall_timeout;
  if (x->wire_tells && (overdue || now - x->wire_asked_at >= kWireAskEvery)) {
    x->wire_asked_at = now;
    const std::optional<uint64_t> wire = platform::wire_bytes(static_cast<intptr_t>(x->socket));
    x->wire_tells = wire.has_value();
    if (wire && *wire != x->wire) {
      x->wire = *wire;
      x->moved_at = now;
      return 0;
    }
  }
  if (overdue) {
    x->stalled = true;
    return 1;
  }
  return 0;
}

// The one place where libcurl's codes become our kinds of failure.
// `connected`: the connection (and TLS) was up; `in_head`: the status line of
// the answer had arrived.
FailureKind kind_of(CURLcode rc, bool connected, bool in_head) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
      return FailureKind::bad_url;
    case CURLE_COULDNT_RESOLVE_HOST:
      return FailureKind::name_unknown;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureKind::proxy_unresolved;
    case CURLE_COULDNT_CONNECT:
      return FailureKind::unreachable;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_USE_SSL_FAILED:
      return FailureKind::tls_failed;
    case CURLE_OPERATION_TIMEDOUT:
      return connected ? FailureKind::stalled : FailureKind::connect_timed_out;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme was checked: this is the answer's
      return in_head ? FailureKind::bad_header : FailureKind::bad_status;
    default:
      return FailureKind::broken;
  }
}

HttpResult fail(FailureKind kind, std::string detail) {
  HttpResult r;
  r.failure = Status::Failed(kind, std::move(detail));
  return r;
}

const std::string& user_agent() {
  static const std::string ua =
      std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  return ua;
}

bool is_line_safe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The request's own header lines, after "Expect:" which stops libcurl from
// waiting for a 100-continue before a large body.
Slist header_list(const HttpHeaders& headers) {
  Slist list(curl_slist_append(nullptr, "Expect:"));
  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return nullptr;
    list.release();
    list.reset(grown);
  }
  return list;
}

// The connections kept alive between exchanges, shared by every thread:
// libcurl takes one from here when its scheme, host and port match, and puts
// it back when the answer has been read whole. The lock callbacks guard each
// kind of shared data with a mutex of its own, because exchanges run on many
// threads at once.
struct Pool {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

void lock_pool(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Pool*>(user)->locks[data].lock();
}

void unlock_pool(CURL*, curl_lock_data data, void* user) {
  static_cast<Pool*>(user)->locks[data].unlock();
}

Pool* new_pool() {
  auto* pool = new Pool;
  pool->share = curl_share_init();
  if (pool->share) {
    curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, lock_pool);
    curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, unlock_pool);
    curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool);
    curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  return pool;
}

// The pool for exchanges that trust the roots of `limits` and sign in to
// its proxy as the same one. libcurl counts neither the trust callback nor
// the proxy's credentials when it matches a connection, so exchanges that
// differ in them never share one: a connection checked against a test's
// root must not serve an exchange that does not trust it, nor a tunnel
// opened with one person's sign-in serve another's. Pools live as long as
// the process (the program has one for each change of those settings).
CURLSH* pool_for(const HttpLimits& limits) {
  std::string key(limits.extra_roots_pem);
  key += '\0';
  key += limits.system_roots ? '1' : '0';
  if (limits.proxy) {
    key += '\0' + limits.proxy->user + '\0' + limits.proxy->password;
  }
  static std::mutex mu;
  static auto* pools = new std::vector<std::pair<std::string, Pool*>>;
  std::lock_guard<std::mutex> lock(mu);
  for (const auto& [pool_key, pool] : *pools) {
    if (pool_key == key) return pool->share;
  }
  pools->emplace_back(std::move(key), new_pool());
  return pools->back().second->share;
}

// "host:port" of a proxy's "scheme://host:port".
std::string host_and_port(std::string_view url) {
  const size_t slashes = url.find("://");
  return std::string(slashes == std::string_view::npos ? url : url.substr(slashes + 3));
}

// Sends the exchange through `proxy`, or straight to the service without.
void configure_proxy(CURL* h, const HttpProxy* proxy) {
  if (!proxy) {
    // Whatever the environment says.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    return;
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy->url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  // The proxy's answer to CONNECT is no header of the service's answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // An HTTPS proxy's own certificate is checked as the service's is.
  curl_easy_setopt(h, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  if (!proxy->user.empty()) {
    // Apart, not as "user:password": either may hold a ":".
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    return;
  }
  // An empty user and password is libcurl's way of signing in as the one
  // signed in to the system: Negotiate through GSS-API or the system's own
  // security package, and NTLM only through the latter (it has no password
  // to give otherwise).
  unsigned long schemes = CURLAUTH_NEGOTIATE;
  if (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_SSPI) schemes |= CURLAUTH_NTLM;
  curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, ":");
  curl_easy_setopt(h, CURLOPT_PROXYAUTH, schemes);
}

// Whether the connection failed on the way to the service rather than at
// it, and why, as far as the exchange can tell: the kind that says so, or
// FailureKind::none.
FailureKind cause_of(CURLcode rc, CURL* h, const Exchange& x, const HttpProxy* proxy) {
  if (!x.untrusted_root.empty() &&
      (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
       rc == CURLE_SSL_CONNECT_ERROR)) {
    return FailureKind::untrusted_root;
  }
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    long verdict = X509_V_OK;
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verdict);
    if (verdict == X509_V_ERR_CERT_HAS_EXPIRED || verdict == X509_V_ERR_CERT_NOT_YET_VALID) {
      return FailureKind::tls_expired;
    }
    // libcurl checks the name itself once OpenSSL has found the chain
    // good, and then reports no verdict of OpenSSL's (or an unspecified
    // one); a newer OpenSSL may check the name first.
    if (verdict == X509_V_OK || verdict == X509_V_ERR_UNSPECIFIED ||
        verdict == X509_V_ERR_HOSTNAME_MISMATCH) {
      return FailureKind::tls_name;
    }
  }
  if (!proxy) return FailureKind::none;
  long connect_code = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  // A 407 to CONNECT, or to a request the proxy was asked to pass on.
  if (connect_code == 407 || (x.asks_proxy && x.result.status == 407)) {
    return proxy->user.empty() ? FailureKind::proxy_sign_in_wanted
                               : FailureKind::proxy_sign_in_refused;
  }
  if (connect_code >= 300) return FailureKind::proxy_refused;
  if (rc == CURLE_COULDNT_RESOLVE_PROXY) return FailureKind::proxy_unresolved;
  // libcurl counts a proxy it could not reach as a connection that failed.
  curl_off_t connected = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
  if (rc == CURLE_COULDNT_CONNECT && connected == 0) return FailureKind::proxy_unreachable;
  return FailureKind::none;
}

// `failed` with its cause, and what names it: the root's subject, or the
// proxy's host and port.
HttpResult with_cause(HttpResult failed, CURLcode rc, CURL* h, const Exchange& x,
                      const HttpProxy* proxy) {
  const FailureKind cause = cause_of(rc, h, x, proxy);
  if (cause == FailureKind::none) return failed;
  failed.failure.kind = cause;
  if (cause == FailureKind::untrusted_root) {
    failed.failure.subject = x.untrusted_root;
  } else if (cause != FailureKind::tls_expired && cause != FailureKind::tls_name) {
    failed.failure.subject = host_and_port(proxy->url);
  }
  return failed;
}

// Why the request cannot be sent as the caller gave it: a URL that does not
// parse or that we do not speak, or a header line that would break the
// request's framing. Nothing when it can; `url` is then the request's URL
// without the credentials written into it.
std::optional<HttpResult> refusal_of(const HttpRequest& request, Url* url, std::string* scheme) {
  std::string reason;
  *url = parse_url(request.url, &reason);
  if (!*url) return fail(FailureKind::bad_url, reason);
  *scheme = url_part(url->get(), CURLUPART_SCHEME);
  if (!ascii_iequals(*scheme, "http") && !ascii_iequals(*scheme, "https")) {
    return fail(FailureKind::unknown_scheme,
                "only http and https are spoken, not \"" + *scheme + "\"");
  }
  // Credentials written into a URL would travel as Basic authentication;
  // the API key is the only credential the service gets.
  curl_url_set(url->get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url->get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(url->get(), CURLUPART_OPTIONS, nullptr, 0);
  for (const auto& [name, value] : request.headers) {
    if (!is_line_safe(name) || !is_line_safe(value) || name.empty() ||
        name.find(':') != std::string::npos) {
      return fail(FailureKind::bad_request,
                  "the request header \"" + name + "\" holds a line break or is malformed");
    }
  }
  return std::nullopt;
}

// Where the exchange goes and how (its connection pool, proxy, HTTP/1.1,
// time-outs, header lines), and where its answer lands.
void configure_transfer(CURL* h, CURLU* url, curl_slist* headers, const HttpLimits& limits,
                        char* error, Exchange* x) {
  const long connect_ms = std::max<long>(1, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_CURLU, url);
  if (CURLSH* share = pool_for(limits)) curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  configure_proxy(h, limits.proxy);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  x->stall_timeout = std::max(limits.stall_timeout, std::chrono::milliseconds(1));
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, note_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, close_noted);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, before_request);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, x);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (limits.total_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     std::max<long>(1, static_cast<long>(limits.total_timeout.count())));
  }
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent().c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, take_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, x);
}

// The method, and the body read piece by piece as it goes out (again from
// its start when it must be sent again), with the bytes sent reported.
void configure_body(CURL* h, const HttpRequest& request, Exchange* x) {
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x->body_size));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, send_body);
  curl_easy_setopt(h, CURLOPT_READDATA, x);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_body);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, x);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kBodyPiece));
  if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
}

// What people read of a failed transfer: libcurl's words, or ours where we
// stopped it, and what the OS said.
std::string failure_detail(CURLcode rc, CURL* h, const char* error, const Exchange& x) {
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  std::string detail = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
  if (x.refused_restart) {
    detail = "the connection closed without an answer after the request was sent";
  }
  if (os_errno != 0) {
    // errno on POSIX, a Winsock code on Windows: the system category reads both.
    std::string cause = std::system_category().message(static_cast<int>(os_errno));
    if (detail.find(cause) == std::string::npos) detail += ": " + cause;
  }
  return detail;
}

// The answer the transfer ended with, or its failure.
HttpResult result_of(CURLcode rc, CURL* h, const char* error, Exchange& x, const HttpProxy* proxy) {
  HttpResult& r = x.result;
  const bool status_ok = r.status >= 100 && r.status <= 599;
  if (x.asks_proxy && r.status == 407) {
    // The proxy's answer, not the service's: the request went no further.
    return with_cause(fail(FailureKind::unreachable, "the proxy answered 407"), rc, h, x, proxy);
  }
  if (rc == CURLE_OK || (x.head_done && status_ok)) {
    if (!status_ok) {
      return fail(FailureKind::bad_status, "the answer's status " + std::to_string(r.status) +
                                               " is not between 100 and 599");
    }
    // The head arrived but the body did not, whole: the answer counts with
    // an empty body.
    if (rc != CURLE_OK || x.too_big) r.body.clear();
    return std::move(r);
  }
  if (x.stalled) {
    return fail(FailureKind::stalled, "nothing went out or came in for " +
                                          std::to_string((x.stall_timeout.count() + 999) / 1000) +
                                          " s");
  }
  // A reader of ours stopped it: its failure, as it said it.
  if (!x.unreadable.ok) {
    HttpResult stopped;
    stopped.failure = x.unreadable;
    return stopped;
  }
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  const FailureKind kind = kind_of(rc, pretransfer > 0, r.status != 0);
  return with_cause(fail(kind, failure_detail(rc, h, error, x)), rc, h, x, proxy);
}

// The bytes of the transfer's bodies, both ways, that libcurl has moved.
curl_off_t moved_bytes(CURL* h) {
  curl_off_t sent = 0;
  curl_off_t received = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
  curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &received);
  return sent + received;
}

// The transfer of `h`, run as curl_easy_perform runs it, save that a round
// that moved bytes is followed by the next at once, not by a wait on the
// socket: on Windows libcurl's wait costs six system calls (under Wine six
// round trips to its server), dearer than sending a piece. A round that
// moved nothing is followed by the wait.
CURLcode perform(CURL* h) {
  Multi multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  // As many kept-alive connections as curl_easy_perform's own multi handle
  // keeps (the easy handle's CURLOPT_MAXCONNECTS, which is left at 5).
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, 5L);
  CURLMcode mcode = curl_multi_add_handle(multi.get(), h);
  CURLcode rc = CURLE_OK;
  for (int running = 1; mcode == CURLM_OK;) {
    const curl_off_t before = moved_bytes(h);
    mcode = curl_multi_perform(multi.get(), &running);
    if (mcode != CURLM_OK) break;
    if (!running) {
      int left = 0;
      const CURLMsg* msg = curl_multi_info_read(multi.get(), &left);
      if (msg && msg->msg == CURLMSG_DONE) rc = msg->data.result;
      break;
    }
    if (moved_bytes(h) == before) mcode = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(multi.get(), h);
  if (mcode == CURLM_OUT_OF_MEMORY) return CURLE_OUT_OF_MEMORY;
  return mcode == CURLM_OK ? rc : CURLE_BAD_FUNCTION_ARGUMENT;
}

}  // namespace

HttpResult http_exchange(const HttpRequest& request, const HttpLimits& limits) {
  init_once();
  Url url;
  std::string scheme;
  if (std::optional<HttpResult> refused = refusal_of(request, &url, &scheme)) {
    return std::move(*refused);
  }
  Easy easy(curl_easy_init());
  Slist headers = header_list(request.headers);
  if (!easy || !headers) return fail(FailureKind::broken, "out of memory");

  const bool https = ascii_iequals(scheme, "https");
  RootStore roots;
  if (https || (limits.proxy && limits.proxy->url.starts_with("https:"))) {
    roots = roots_store(limits.extra_roots_pem, limits.system_roots);
    if (!roots) return fail(FailureKind::tls_failed, "no root certificates: out of memory");
  }
  Exchange x;
  x.request = &request;
  x.max_body = limits.max_body;
  x.asks_proxy = limits.proxy && !https;
  for (const HttpBodyPiece& p : request.body) x.body_size += p.size;

  char error[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  configure_transfer(h, url.get(), headers.get(), limits, error, &x);
  configure_tls(h, roots.get());
  configure_body(h, request, &x);
  CURLcode rc;
  {
    const UntrustedRootNote note(&x.untrusted_root);
    rc = perform(h);
  }
  return result_of(rc, h, error, x, limits.proxy);
}

}  // namespace net
