#include "upload/test_service.h"

#include <algorithm>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/text.h"

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// --- Certificates, made once per process ---

// What a leaf certificate says besides its key.
struct LeafTerms {
  std::string names = "DNS:localhost,IP:127.0.0.1";
  // Counted from the moment the certificate is made; a negative value gives one whose time is
  // already over.
  long not_after_secs = 30L * 24 * 3600;  // from now
};

// The freeing function is part of the type, so the deleter holds no state, and unique_ptr does not
// call it for null.
template <class T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

// Filled once by pki() and only read afterwards, so any thread may use it without a lock.
struct Pki {
  std::string root;            // the trusted test root
  TestCertificate trusted;     // leaf signed by `root`
  TestCertificate untrusted;   // leaf signed by a root that is thrown away
  TestCertificate wrong_name;  // leaf signed by `root` for another host
  TestCertificate expired;     // leaf signed by `root` whose time is over
  // Both roots' keys stay, for the leaves of services named by the test.
  Key root_key, rogue_key;
  Cert root_cert, rogue_cert;
};

// Turns a failed OpenSSL call into an exception; one thrown while a TLS service is being built
// leaves its constructor.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

// The context names both certificates because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's key identifier. The key must therefore be set in
// `cert` before this is called.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free; -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`; self-signed when `issuer` is null.
Cert new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
              const LeafTerms& terms = {}) {
  // Needs no lock of its own: the first certificates are made inside pki()'s static
  // initialisation, and later ones by hosted_certificate, which waits for pki() and then holds its
  // mutex.
  static long serial = 1;
  Cert cert(X509_new());
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Starts two days back so that an expired leaf still has its dates in order: with not_after_secs
  // at minus one day, it was valid from 48 to 24 hours ago.
  X509_gmtime_adj(X509_getm_notBefore(c), -2L * 24 * 3600);
  // A root takes no notice of `terms`: it lasts 30 days whatever the leaves under it say.
  X509_gmtime_adj(X509_getm_notAfter(c), issuer ? terms.not_after_secs : 30L * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A root is its own issuer, so its subject name must be complete before it is copied as the
  // issuer's name below.
  X509* signer = issuer ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  // Roots need this one too: the authority key identifier of their leaves is taken from it.
  add_ext(c, signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    add_ext(c, signer, NID_authority_key_identifier, "keyid:always");
    add_ext(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(c, signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host against these names and not against the CN, which is "localhost" in
    // every leaf.
    add_ext(c, signer, NID_subject_alt_name, terms.names.c_str());
  } else {
    add_ext(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Comes last because the signature covers all that was set above; a later change would make it
  // invalid.
  check(X509_sign(c, issuer ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return cert;
}

// BIO_get_mem_data only points into the BIO's own memory, so the text is copied out before the
// caller's Bio frees it.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, so whoever loads it needs no password.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM");
  return bio_text(bio.get());
}

// Only the PEM texts outlive the call; each leaf has a fresh key of its own.
TestCertificate new_leaf(X509* root, EVP_PKEY* root_key, const LeafTerms& terms = {}) {
  Key key = new_key();
  Cert cert = new_cert(key.get(), "localhost", root, root_key, terms);
  return {cert_pem(cert.get()), key_pem(key.get())};
}

const Pki& pki() {
  // The language runs this initialiser once even when several threads arrive together, and the
  // others wait for it.
  static const Pki made = [] {
    Pki p;
    p.root_key = new_key();
    p.root_cert = new_cert(p.root_key.get(), "Brivola test root", nullptr, nullptr);
    X509* root = p.root_cert.get();
    p.root = cert_pem(root);
    p.trusted = new_leaf(root, p.root_key.get());
    p.wrong_name = new_leaf(root, p.root_key.get(), {.names = "DNS:otro.example"});
    p.expired = new_leaf(root, p.root_key.get(), {.not_after_secs = -24L * 3600});
    p.rogue_key = new_key();
    p.rogue_cert = new_cert(p.rogue_key.get(), "Brivola rogue root", nullptr, nullptr);
    // Has the same names and dates as `trusted`, so that the unknown root is the only reason to
    // refuse it.
    p.untrusted = new_leaf(p.rogue_cert.get(), p.rogue_key.get());
    return p;
  }();
  return made;
}

// What a service of `tls` named `host` presents: as test_certificate(tls),
// with `host` in place of localhost and 127.0.0.1 (wrong_name keeps its
// other name). Made on first use for each pair.
const TestCertificate& hosted_certificate(TestTls tls, const std::string& host) {
  // Guards `made` and the making of new leaves. References returned earlier stay valid after the
  // lock is released, since a std::map does not move its entries when others are added.
  static std::mutex mu;
  static std::map<std::pair<TestTls, std::string>, TestCertificate> made;
  const Pki& p = pki();
  std::lock_guard<std::mutex> lock(mu);
  // Inserts an empty certificate when the pair is new, which is filled below while the lock is
  // still held.
  auto [it, fresh] = made.try_emplace({tls, host});
  if (fresh) {
    LeafTerms terms{.names = "DNS:" + host};
    if (tls == TestTls::wrong_name) terms.names = "DNS:otro.example";
    if (tls == TestTls::expired) terms.not_after_secs = -24L * 3600;
    it->second = tls == TestTls::untrusted ? new_leaf(p.rogue_cert.get(), p.rogue_key.get(), terms)
                                           : new_leaf(p.root_cert.get(), p.root_key.get(), terms);
  }
  return it->second;
}

// --- HTTP ---

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The request line and headers of `head` (which ends with the blank line).
void parse_head(std::string_view head, TestRequest& r) {
  // Always found, as the head ends with a blank line.
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 + 1);
  r.method = std::string(line.substr(0, sp1));
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // 4: "/a?b=1". Without a second space the count is huge and substr takes the rest of the line.
  if (sp1 != std::string_view::npos) r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  for (size_t at = eol + 2; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos || end == at) break;
    std::string_view h = head.substr(at, end - at);
    // The first colon divides, so "Host: localhost:80" gives the value "localhost:80". A line
    // without a colon is left out, and a repeated name keeps an entry for each line.
    size_t colon = h.find(':');
    if (colon != std::string_view::npos) {
      r.headers.emplace_back(std::string(h.substr(0, colon)),
                             std::string(trim(h.substr(colon + 1))));
    }
    at = end + 2;
  }
}

const char* reason(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 422:
      return "Unprocessable Entity";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    // Any other status still gets a word, so the status line keeps its usual three parts.
    default:
      return "Status";
  }
}

std::string reply_head(const TestReply& reply) {
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  // A length among the reply's headers wins even when it differs from the body's size, which lets
  // a test announce more or less than it sends.
  if (!net::header_value(reply.headers, "Content-Length")) {
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  return head + "\r\n";
}

// The most that `pending` may grow to, 1048576 bytes, while the end of a head is looked for. A
// longer head makes the read throw, which ends the connection.
constexpr size_t kMaxHead = 1 << 20;

}  // namespace

TestReply test_reply(unsigned status, std::string body) {
  TestReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TestReply test_redirect(unsigned status, std::string location) {
  TestReply r = test_reply(status);
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// The constructor writes tls, host and port before the thread starts and nothing changes them
// later, so they are read without the lock.
struct TestService::Impl {
  // Declared before the io_context so that it outlives the connections
  // that the io_context's end destroys.
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  TestTls tls = TestTls::none;
  std::string host;  // the name in url() and the certificate; empty: the usual ones
  uint16_t port = 0;
  std::thread thread;

  // Held only for short blocks without a co_await. Keep it so: a coroutine suspended with the lock
  // would stall the service's only thread, and frames left over at the end are destroyed after
  // this mutex.
  mutable std::mutex mu;  // guards what follows
  // The transparent comparison lets answer_for look up a string_view without building a string.
  std::map<std::string, TestReply, std::less<>> replies;
  TestScript script;
  bool keep = true;
  size_t rate = 0;  // bytes a second; 0 for no limit
  std::vector<TestRequest> log;
  size_t accepted = 0;
  // Counts only closes made by close_counted; connections cut off by the service's own end are not
  // in it.
  size_t closed = 0;
  mutable std::condition_variable closed_changed;

  TestReply answer_for(const TestRequest& request) {
    // Without a '?' find gives npos, and substr then keeps the whole target.
    std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    TestScript run;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Logged before the answer is chosen, so a request whose reply is dropped or still delayed
      // is already in the log. One whose body broke off never gets here.
      if (keep) log.push_back(request);
      if (auto it = replies.find(path); it != replies.end()) return it->second;
      run = script;
    }
    // Runs on a copy, outside the lock, so a script may call the service's own functions, such as
    // on(), without deadlock. While it runs, no other connection moves on.
    if (run) return run(request);
    TestReply missing;
    missing.status = 404;
    return missing;
  }

  awaitable<void> pause(std::chrono::milliseconds ms) {
    // Waits on a timer rather than putting the thread to sleep, so other connections go on
    // meanwhile.
    if (ms.count() <= 0) co_return;
    asio::steady_timer timer(io, ms);
    co_await timer.async_wait(use_awaitable);
  }

  static std::string_view field_of(const TestRequest& request, std::string_view name) {
    return net::header_value(request.headers, name).value_or("");
  }

  // Reads the connection's next request, its body whole; bytes read past it
  // stay in `pending` for the next.
  template <class Stream>
  awaitable<TestRequest> read_request(Stream& stream, std::string& pending,
                                      const std::string& sni) {
    // Returns the size of the head with its blank line, though `pending` may by then hold more.
    // When a whole head is already there from the last read, this completes without touching the
    // stream. The client's closing is thrown from here too.
    size_t head_size = co_await asio::async_read_until(
        stream, asio::dynamic_buffer(pending, kMaxHead), "\r\n\r\n", use_awaitable);
    TestRequest request;
    request.sni = sni;
    request.head_size = head_size;
    parse_head(std::string_view(pending).substr(0, head_size), request);
    // parse_head has copied what it needs, so the buffer can be moved. A moved-from string has
    // unspecified contents, hence the clear.
    request.raw = std::move(pending);
    pending.clear();
    if (ascii_iequals(field_of(request, "Transfer-Encoding"), "chunked")) {
      // Kept whole as sent, up to the last chunk.
      const std::string_view end = "0\r\n\r\n";
      while (!std::string_view(request.raw).substr(head_size).ends_with(end)) {
        char c;
        // One byte at a time, so that this loop takes nothing from the stream past the end mark.
        co_await asio::async_read(stream, asio::buffer(&c, 1), use_awaitable);
        request.raw += c;
      }
      co_return request;
    }
    // The leading zero makes a missing length read as 0, where stoull would throw on an empty
    // string. A value that does not start with a digit counts as 0 as well.
    const size_t length = std::stoull("0" + std::string(field_of(request, "Content-Length")));
    const size_t total = head_size + length;
    // With a head of 100 bytes, a length of 10 and 130 bytes read, the total is 110: the last 20
    // bytes go to `pending` as the start of the next request.
    if (request.raw.size() > total) {
      pending = request.raw.substr(total);
      request.raw.resize(total);
    } else if (request.raw.size() < total) {
      size_t have = request.raw.size();
      request.raw.resize(total);
      size_t rate_now;
      {
        // Taken once for each body, so a new rate does not change one that is already being read.
        std::lock_guard<std::mutex> lock(mu);
        rate_now = rate;
      }
      // A tenth of a second's worth at a time, then a pause.
      const size_t step = rate_now ? std::max<size_t>(1, rate_now / 10) : total - have;
      while (have < total) {
        const size_t n = std::min(step, total - have);
        co_await asio::async_read(stream, asio::buffer(request.raw.data() + have, n),
                                  use_awaitable);
        have += n;
        if (rate_now && have < total) co_await pause(std::chrono::milliseconds(100));
      }
    }
    co_return request;
  }

  // Sends `reply` to `request`; false when the connection ends with it.
  template <class Stream>
  awaitable<bool> send_reply(Stream& stream, const TestReply& reply, const TestRequest& request) {
    // Comes before the cases below, so a dropped or raw answer is held back by `delay` too.
    co_await pause(reply.delay);
    if (reply.drop) co_return false;
    if (!reply.raw.empty()) {
      co_await asio::async_write(stream, asio::buffer(reply.raw), use_awaitable);
      co_return false;
    }
    // Head and body leave in one write: written apart, on a kept-alive
    // connection the body waits for the client's delayed acknowledgement.
    std::string out = reply_head(reply);
    if (reply.body_delay.count() > 0) {
      co_await asio::async_write(stream, asio::buffer(out), use_awaitable);
      co_await pause(reply.body_delay);
      // The head has gone; what is left to write is the body alone.
      out.clear();
    }
    out += reply.body;
    co_await asio::async_write(stream, asio::buffer(out), use_awaitable);
    // reply.close adds no header: the client learns of it from the socket closing, unless the
    // reply's own headers announce it.
    co_return !reply.close && !ascii_iequals(field_of(request, "Connection"), "close");
  }

  // Serves one connection until it closes or a reply ends it.
  template <class Stream>
  awaitable<void> serve(Stream& stream, std::string sni) {
    std::string pending;  // bytes read past the current request
    for (;;) {
      // The loop has no test for the client's going away: the read throws then, and connection()
      // catches it.
      TestRequest request = co_await read_request(stream, pending, sni);
      const TestReply reply = answer_for(request);
      if (!co_await send_reply(stream, reply, request)) co_return;
    }
  }

  // Closes a connection's socket, then counts it: a test that waits for
  // the count knows the close is on its way to the client.
  void close_counted(tcp::socket& socket) {
    // The count comes after the close and under the lock, so a waiter neither sees it too early
    // nor misses the wake-up.
    boost::system::error_code ignored;
    socket.close(ignored);
    std::lock_guard<std::mutex> lock(mu);
    ++closed;
    closed_changed.notify_all();
  }

  awaitable<void> connection(tcp::socket socket) {
    // The client went away, or its handshake failed: the connection ends.
    if (tls == TestTls::none) {
      try {
        co_await serve(socket, {});
      } catch (const std::exception&) {
      }
      close_counted(socket);
      co_return;
    }
    // Takes over the socket and uses the shared `ssl` context, which must therefore outlive every
    // connection.
    asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl);
    try {
      co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
      // Known only after the handshake, which reads the client's hello; null when the client sent
      // no name.
      const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      co_await serve(stream, name ? name : "");
    } catch (const std::exception&) {
    }
    // Closes the TCP socket beneath the TLS stream, with no TLS closing message first.
    close_counted(stream.next_layer());
  }

  awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      // Errors come back in `ec` instead of being thrown, so one failed accept does not end the
      // loop; only a cancelled one does.
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      socket.set_option(tcp::no_delay(true), ec);
      {
        std::lock_guard<std::mutex> lock(mu);
        // Counted before any TLS handshake, so a client that refuses the certificate counts as
        // well.
        ++accepted;
      }
      asio::co_spawn(io, connection(std::move(socket)), asio::detached);
    }
  }
};

TestService::TestService(TestTls tls, uint16_t port, std::string host)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.tls = tls;
  s.host = std::move(host);
  if (tls != TestTls::none) {
    const TestCertificate& pem =
        s.host.empty() ? test_certificate(tls) : hosted_certificate(tls, s.host);
    s.ssl.use_certificate_chain(asio::buffer(pem.cert));
    s.ssl.use_private_key(asio::buffer(pem.key), asio::ssl::context::pem);
  }
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(128, ec);
  // Leaves port at 0 and the thread unstarted; the destructor allows for that.
  if (ec) return;
  // Asks the socket, because a requested port of 0 has by now become the one the system chose.
  s.port = s.acceptor.local_endpoint().port();
  // Queued before run() starts, which would otherwise return at once for lack of work.
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

TestService::~TestService() {
  // Makes run() return without finishing what is pending. The join still waits for a script that
  // is running; after it, no other thread of the service touches Impl while it is destroyed.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t TestService::port() const { return impl_->port; }

std::string TestService::url() const {
  const std::string scheme = impl_->tls == TestTls::none ? "http://" : "https://";
  const std::string host = !impl_->host.empty()          ? impl_->host
                           : impl_->tls == TestTls::none ? "127.0.0.1"
                                                         : "localhost";
  return scheme + host + ":" + std::to_string(impl_->port);
}

void TestService::on(std::string path, TestReply reply) {
  // Replies are copied out under this lock, so an answer already on its way is not changed.
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->replies[std::move(path)] = std::move(reply);
}

void TestService::read_rate(size_t bytes_per_second) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->rate = bytes_per_second;
  // Small, so that the client's bytes wait on its side of the line rather
  // than pile up unread on ours.
  boost::system::error_code ignored;
  // Set on the listening socket for connections accepted later; those already open are not
  // touched. Going back to rate 0 does not restore the old buffer size.
  impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(16384), ignored);
}

void TestService::script(TestScript script) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->script = std::move(script);
}

void TestService::keep_requests(bool keep) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Turning this off only stops adding; what was logged before stays.
  impl_->keep = keep;
}

std::vector<TestRequest> TestService::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Returns a copy, so the caller can go through it while new requests arrive.
  return impl_->log;
}

size_t TestService::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->accepted;
}

bool TestService::wait_closed(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // `n` counts from the service's start, not from this call: closes that have already happened
  // satisfy it at once. The wait releases the lock, so the service goes on serving.
  return impl_->closed_changed.wait_for(lock, limit, [&] { return impl_->closed >= n; });
}

const std::string& test_root_pem() { return pki().root; }

const TestCertificate& test_certificate(TestTls tls) {
  // The references lead into the set made once for the process, so they stay valid after the
  // service that used them is gone.
  return tls == TestTls::trusted      ? pki().trusted
         : tls == TestTls::untrusted  ? pki().untrusted
         : tls == TestTls::wrong_name ? pki().wrong_name
                                      : pki().expired;
}

std::string unreachable_url() {
  // A port that was free a moment ago and has no listener now.
  asio::io_context io;
  // Port 0 lets the system pick a free one, which is read back before the probe closes.
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const uint16_t port = probe.local_endpoint().port();
  probe.close();
  return "http://127.0.0.1:" + std::to_string(port);
}
