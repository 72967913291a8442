// The proxy tests' own ground: the squid that scripts/test_proxy.sh starts
// answers as those tests expect. Plain requests pass its open port and are
// logged, each sign-in port takes its own scheme and credentials alone, and
// its inspecting port decrypts a tunnel with a certificate of its CA for the
// service's name.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>

#include "net/test_http.h"
#include "upload/squid_test.h"
#include "upload/test_service.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kLogWait = 10s;

using ProxyTest = SquidTest;

std::string hex(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return hex(digest, size);
}

std::string basic_credentials(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

// The value of `name="..."` (or unquoted) in a challenge.
std::string challenge_param(std::string_view challenge, std::string_view name) {
  const std::string key = std::string(name) + "=";
  size_t at = challenge.find(key);
  if (at == std::string_view::npos) return {};
  at += key.size();
  if (at < challenge.size() && challenge[at] == '"') {
    const size_t end = challenge.find('"', at + 1);
    return std::string(challenge.substr(at + 1, end - at - 1));
  }
  return std::string(challenge.substr(at, challenge.find(',', at) - at));
}

// A Digest answer (RFC 2617, qop=auth) to `challenge`, for a GET of `uri`.
std::string digest_credentials(std::string_view challenge, const std::string& user,
                               const std::string& password, const std::string& uri) {
  const std::string realm = challenge_param(challenge, "realm");
  const std::string nonce = challenge_param(challenge, "nonce");
  const std::string cnonce = "0a4f113b";
  const std::string nc = "00000001";
  const std::string ha1 = md5_hex(user + ":" + realm + ":" + password);
  const std::string ha2 = md5_hex("GET:" + uri);
  const std::string response =
      md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
  return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
         "\", uri=\"" + uri + "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce +
         "\", response=\"" + response + "\"";
}

// A GET of `url` through the proxy on `port`, as a client of a proxy sends it.
HttpReply get_through(uint16_t port, const std::string& url, const std::string& authorization) {
  const size_t start = url.find("//") + 2;
  const std::string host = url.substr(start, url.find('/', start) - start);
  std::string raw = "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!authorization.empty()) raw += "Proxy-Authorization: " + authorization + "\r\n";
  return http_raw(port, raw + "Connection: close\r\n\r\n");
}

std::string name_text(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

// The subject of the first certificate in `pem`.
std::string subject_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return {};
  std::string text = name_text(X509_get_subject_name(cert));
  X509_free(cert);
  return text;
}

// What a TLS client met in a tunnel through a proxy.
struct Tunnel {
  std::string connect_answer;  // the proxy's head for CONNECT
  std::string issuer;          // of the certificate the client was shown
  bool verified = false;       // the chain and the host name checked out
  std::string answer;          // everything the service sent for a GET
};

// Opens a tunnel to host:port through the proxy on `proxy_port`, shakes
// hands with the trust of `ca_pem` (OpenSSL's default paths when empty,
// as the system's roots), and sends a GET of `path` whatever the check
// said, closing the connection after the answer. At most 10 s.
Tunnel through_tunnel(uint16_t proxy_port, const std::string& host, uint16_t port,
                      const std::string& ca_pem, const std::string& path) {
  Tunnel t;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  if (ca_pem.empty()) {
    ctx.set_default_verify_paths();
  } else {
    ctx.add_certificate_authority(asio::buffer(ca_pem));
  }
  // The chain is checked, and the result kept, without ending the
  // handshake: the test reads what was presented either way.
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  const std::string authority = host + ":" + std::to_string(port);
  auto run = [&]() -> asio::awaitable<void> {
    tcp::socket& socket = stream.next_layer();
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), proxy_port),
                                  asio::use_awaitable);
    const std::string connect =
        "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(connect), asio::use_awaitable);
    std::string head;
    const size_t size = co_await asio::async_read_until(socket, asio::dynamic_buffer(head),
                                                        "\r\n\r\n", asio::use_awaitable);
    t.connect_answer = head.substr(0, size);
    if (!t.connect_answer.starts_with("HTTP/1.1 200")) co_return;
    SSL* ssl = stream.native_handle();
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    if (X509* cert = SSL_get0_peer_certificate(ssl))
      t.issuer = name_text(X509_get_issuer_name(cert));
    t.verified = SSL_get_verify_result(ssl) == X509_V_OK;
    const std::string get =
        "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(get), asio::use_awaitable);
    boost::system::error_code ec;
    co_await asio::async_read(stream, asio::dynamic_buffer(t.answer),
                              asio::redirect_error(asio::use_awaitable, ec));
  };
  asio::co_spawn(io, run(), [](std::exception_ptr) {});
  io.run_for(10s);
  return t;
}

std::string read_pem(const platform::path& file) {
  std::string text;
  const platform::Status s = platform::read_file(file, &text);
  EXPECT_TRUE(s.ok) << s.message;
  return text;
}

// A service on marbo.prueba answers every request with 200 "hola".
void answer_hola(TestService& service) {
  service.script([](const TestRequest&) { return test_reply(200, "hola"); });
}

TEST_F(ProxyTest, PlainRequestOfTheOpenPortReachesTheServiceAndIsLogged) {
  TestService service(TestTls::none, 0, squid.host);
  answer_hola(service);
  const std::string url = service.url() + "/abierto";
  const size_t mark = squid_log_mark(squid);

  const HttpReply reply = get_through(squid.open_port, url, "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "hola");
  const std::vector<TestRequest> seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/abierto");
  EXPECT_EQ(net::header_value(seen[0].headers, "Host").value_or(""),
            squid.host + ":" + std::to_string(service.port()));
  const std::optional<std::string> line =
      wait_squid_log(squid, mark, "GET " + url + " ", kLogWait);
  ASSERT_TRUE(line) << "squid did not log the request";
  EXPECT_NE(line->find("TCP_MISS/200"), std::string::npos) << *line;
}

enum class Credentials { none, basic_right, basic_wrong, digest_right, digest_wrong };

TEST_F(ProxyTest, EachSignInPortTakesItsOwnSchemeAndCredentialsAlone) {
  struct Case {
    const char* name;
    uint16_t SquidSetup::*port;
    Credentials credentials;
    int status;
    const char* challenge;  // the start of Proxy-Authenticate on a 407
    const char* logged_user;
  };
  const Case cases[] = {
      {"open-none", &SquidSetup::open_port, Credentials::none, 200, "", "-"},
      {"basic-none", &SquidSetup::basic_port, Credentials::none, 407,
       "Basic realm=\"Brivola prueba\"", "-"},
      {"basic-right", &SquidSetup::basic_port, Credentials::basic_right, 200, "", "ana"},
      {"basic-wrong", &SquidSetup::basic_port, Credentials::basic_wrong, 407, "Basic ", "ana"},
      {"basic-digest", &SquidSetup::basic_port, Credentials::digest_right, 407, "Basic ", "bruno"},
      {"digest-none", &SquidSetup::digest_port, Credentials::none, 407,
       "Digest realm=\"Brivola prueba\"", "-"},
      {"digest-right", &SquidSetup::digest_port, Credentials::digest_right, 200, "", "bruno"},
      {"digest-wrong", &SquidSetup::digest_port, Credentials::digest_wrong, 407, "Digest ",
       "bruno"},
      {"digest-basic", &SquidSetup::digest_port, Credentials::basic_right, 407, "Digest ", "ana"},
  };
  TestService service(TestTls::none, 0, squid.host);
  answer_hola(service);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = squid.*c.port;
    const std::string url = service.url() + "/" + c.name;
    std::string authorization;
    switch (c.credentials) {
      case Credentials::none:
        break;
      case Credentials::basic_right:
        authorization = basic_credentials(squid.basic_user, squid.basic_password);
        break;
      case Credentials::basic_wrong:
        authorization = basic_credentials(squid.basic_user, "otra");
        break;
      case Credentials::digest_right:
      case Credentials::digest_wrong: {
        // Digest answers the proxy's own challenge: ask for one first, for
        // another path, so that its log line is not the one awaited. A
        // port that offers no Digest gets the answer to the Digest port's.
        const HttpReply first = get_through(squid.digest_port, url + "-reto", "");
        const std::string challenge(
            net::header_value(first.headers, "Proxy-Authenticate").value_or(""));
        ASSERT_TRUE(challenge.starts_with("Digest ")) << first.raw;
        authorization = digest_credentials(
            challenge, squid.digest_user,
            c.credentials == Credentials::digest_right ? squid.digest_password : "otra", url);
        break;
      }
    }
    const size_t mark = squid_log_mark(squid);
    const size_t before = service.requests().size();

    const HttpReply reply = get_through(port, url, authorization);
    EXPECT_EQ(reply.status, c.status) << reply.raw;
    EXPECT_TRUE(net::header_value(reply.headers, "Proxy-Authenticate")
                    .value_or("")
                    .starts_with(c.challenge))
        << reply.raw;
    EXPECT_EQ(service.requests().size() - before, c.status == 200 ? 1u : 0u);
    const std::string status = "/" + std::to_string(c.status) + " ";
    const std::optional<std::string> line =
        wait_squid_log(squid, mark, "GET " + url + " ", kLogWait);
    ASSERT_TRUE(line) << "squid did not log the request";
    EXPECT_NE(line->find(status), std::string::npos) << *line;
    EXPECT_NE(line->find(" " + url + " " + c.logged_user + " "), std::string::npos) << *line;
  }
}

TEST_F(ProxyTest, OnlyTheInspectingPortShowsACertificateOfItsCaForTheServiceName) {
  TestService service(TestTls::trusted, 0, squid.host);
  answer_hola(service);
  const std::string bump_ca = read_pem(squid.bump_ca);
  const std::string authority = squid.host + ":" + std::to_string(service.port());
  struct Case {
    const char* name;
    uint16_t SquidSetup::*port;
    const std::string& trust;
    std::string issuer;
    bool verified;
    std::string logged;  // the line squid logs for what passed the tunnel
  };
  const Case cases[] = {
      {"abierto", &SquidSetup::open_port, test_root_pem(), subject_of(test_root_pem()), true,
       "TCP_TUNNEL/200 "},
      {"inspeccion", &SquidSetup::bump_port, bump_ca, subject_of(bump_ca), true,
       "GET https://" + authority + "/inspeccion "},
      // As a client that trusts the service's root alone meets inspection.
      {"inspeccion-sin-ca", &SquidSetup::bump_port, test_root_pem(), subject_of(bump_ca), false,
       "GET https://" + authority + "/inspeccion-sin-ca "},
  };
  ASSERT_EQ(subject_of(bump_ca), "CN=Brivola proxy CA,O=Brivola prueba");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = squid_log_mark(squid);
    const size_t before = service.requests().size();

    const Tunnel t = through_tunnel(squid.*c.port, squid.host, service.port(), c.trust,
                                    std::string("/") + c.name);
    EXPECT_TRUE(t.connect_answer.starts_with("HTTP/1.1 200")) << t.connect_answer;
    EXPECT_EQ(t.issuer, c.issuer);
    EXPECT_EQ(t.verified, c.verified);
    EXPECT_TRUE(t.answer.starts_with("HTTP/1.1 200")) << t.answer;
    EXPECT_TRUE(t.answer.ends_with("hola")) << t.answer;
    const std::vector<TestRequest> seen = service.requests();
    ASSERT_EQ(seen.size() - before, 1u);
    EXPECT_EQ(seen.back().target, std::string("/") + c.name);
    EXPECT_EQ(seen.back().sni, squid.host);
    // The tunnel's line comes when it closes, which the GET's end did.
    const std::optional<std::string> line = wait_squid_log(squid, mark, c.logged, kLogWait);
    ASSERT_TRUE(line) << "squid did not log " << c.logged;
    EXPECT_TRUE(wait_squid_log(squid, mark, "CONNECT " + authority + " ", kLogWait))
        << "squid did not log the CONNECT";
  }
}

TEST_F(ProxyTest, SystemBundleHoldsTheInspectionCaOnlyWhenAsked) {
  TestService service(TestTls::trusted, 0, squid.host);
  answer_hola(service);

  const Tunnel t = through_tunnel(squid.bump_port, squid.host, service.port(), "", "/sistema");
  EXPECT_EQ(t.issuer, subject_of(read_pem(squid.bump_ca)));
  EXPECT_EQ(t.verified, squid.system_roots) << "--system-roots: " << squid.system_roots;
  EXPECT_TRUE(t.answer.ends_with("hola")) << t.answer;
}

}  // namespace
