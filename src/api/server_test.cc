#include "api/server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/handler.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "net/test_http.h"
#include "platform/test_process.h"
#include "platform/test_temp_dir.h"
#include "upload/test_service.h"

extern const std::string_view kPageHtml;

namespace {

using net::header_value;

// The texts of the page's inline <tag> elements, as a browser hashes them.
std::vector<std::string_view> inline_texts(std::string_view page, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  std::vector<std::string_view> texts;
  for (size_t at = page.find(open); at != std::string_view::npos; at = page.find(open, at)) {
    at += open.size();
    const size_t end = page.find(close, at);
    if (end == std::string_view::npos) break;
    texts.push_back(page.substr(at, end - at));
    at = end + close.size();
  }
  return texts;
}

// The policy sources that allow exactly those texts, hashed here rather than
// by the build, so that a policy that lags behind the page shows.
std::string hash_sources(const std::vector<std::string_view>& texts) {
  std::string sources;
  for (std::string_view text : texts) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr), 1);
    unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(size));
    if (!sources.empty()) sources += ' ';
    sources += "'sha256-" + std::string(reinterpret_cast<const char*>(base64), length) + "'";
  }
  return sources;
}

// A real server on a port the system picks, serving a fresh state.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(const ServerLimits& limits,
             const PeerCheck& peer_allowed = platform::peer_is_same_user) {
    state_ = make_app_state(dir_.path(), default_settings());
    server_ = server_bind(0);
    ASSERT_TRUE(server_);
    port_ = server_port(*server_);
    std::thread([s = server_.get(), st = state_, limits, peer_allowed] {
      server_run(*s, st, limits, peer_allowed);
    }).detach();
  }
  // The listener is left open: its thread runs until the test binary ends.
  void TearDown() override { (void)server_.release(); }

  // Page uploads go to `service`, which accepts them, with a key.
  void accept_uploads_at(TestService& service) {
    service.on("/api/v1/edi/upload", test_reply(201, R"({"status":"ok"})"));
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->ajustes.api_url = service.url();
    state_->ajustes.api_key = "clave";
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string raw_get(const std::string& target, const std::string& extra = "") const {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n" + extra +
           "\r\n";
  }

  TempDir dir_;
  std::shared_ptr<AppState> state_;
  ServerHandle server_;
  unsigned port_ = 0;
};

TEST_F(ServerTest, PageIsServedWithItsHeadersWhateverTheQuery) {
  // Its policy allows the page's own script and style by their hashes, and
  // no script or style by any looser rule.
  ASSERT_EQ(inline_texts(kPageHtml, "script").size(), 1u);
  ASSERT_EQ(inline_texts(kPageHtml, "style").size(), 1u);
  for (const char* target : {"/", "/?", "/?x=1&y=%20"}) {
    HttpReply r = http_request(port_, "GET", target);
    ASSERT_TRUE(r.ok) << target;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kPageHtml);
    EXPECT_EQ(header_value(r.headers, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header_value(r.headers, "Cache-Control"),
              "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(header_value(r.headers, "X-Frame-Options"), "DENY");
    EXPECT_EQ(header_value(r.headers, "Content-Security-Policy"),
              "default-src 'none'; script-src " + hash_sources(inline_texts(kPageHtml, "script")) +
                  "; style-src " + hash_sources(inline_texts(kPageHtml, "style")) +
                  "; img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                  "frame-ancestors 'none'");
    EXPECT_EQ(header_value(r.headers, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header_value(r.headers, "Referrer-Policy"), "no-referrer");
    EXPECT_TRUE(header_value(r.headers, "Date"));
    EXPECT_TRUE(header_value(r.headers, "Server"));
  }
}

TEST_F(ServerTest, UnknownRoutesAnswer404InPlainText) {
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/index.html"},  {"GET", "/api/estado/"},
      {"GET", "/API/ESTADO"},  {"GET", "/api/estado%20"},
      {"POST", "/api/estado"}, {"GET", "/api/subir"},
      {"GET", "/api/salir"},   {"PUT", "/api/ajustes"},
      {"DELETE", "/"},         {"get", "/"},
      {"POST", "/"},           {"GET", "//"},
      {"OPTIONS", "*"},
  };
  for (const Case& c : cases) {
    HttpReply r = http_request(port_, c.method, c.target);
    ASSERT_TRUE(r.ok) << c.method << " " << c.target;
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "no encontrado");
    EXPECT_EQ(header_value(r.headers, "Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_FALSE(header_value(r.headers, "Cache-Control"));
  }
}

TEST_F(ServerTest, AbsoluteFormTargetIsNotThePage) {
  HttpReply r = http_raw(port_, raw_get("http://" + host() + "/"));
  EXPECT_EQ(r.status, 404);
}

TEST_F(ServerTest, HeadOfThePageIs404WithoutBody) {
  HttpReply r =
      http_raw(port_, "HEAD / HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(header_value(r.headers, "Content-Length"), "13");
  EXPECT_EQ(r.raw.substr(r.raw.find("\r\n\r\n") + 4), "") << "a HEAD answer carries no body";
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string one = "GET /nada HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  HttpReply r = http_raw(port_, one + one + raw_get("/"), std::chrono::seconds(5));
  size_t count = 0;
  for (size_t p = r.raw.find("HTTP/1.1 "); p != std::string::npos;
       p = r.raw.find("HTTP/1.1 ", p + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(r.status, 404) << "the first answer";
}

TEST_F(ServerTest, ForeignHostsAndSitesAreRefused) {
  const std::string p = std::to_string(port_);
  struct Case {
    const char* method;
    net::HttpHeaders headers;  // Host first
    int status;
  } cases[] = {
      {"GET", {{"Host", "127.0.0.1:" + p}}, 200},
      {"GET", {{"Host", "localhost:" + p}}, 200},
      {"GET", {{"Host", "evil.example:" + p}}, 403},
      {"GET", {{"Host", "127.0.0.1"}}, 403},
      {"GET", {{"Host", "127.0.0.1:1"}}, 403},
      {"GET", {{"Host", "LOCALHOST:" + p}}, 403},
      {"GET", {{"Host", "127.0.0.1:" + p}, {"Origin", "http://evil.example"}}, 200},
      {"POST", {{"Host", "127.0.0.1:" + p}}, 404},
      {"POST", {{"Host", "127.0.0.1:" + p}, {"Origin", "http://127.0.0.1:" + p}}, 404},
      {"POST", {{"Host", "127.0.0.1:" + p}, {"Origin", "http://localhost:" + p}}, 404},
      {"POST", {{"Host", "127.0.0.1:" + p}, {"Origin", "http://evil.example"}}, 403},
      {"POST", {{"Host", "127.0.0.1:" + p}, {"Origin", "null"}}, 403},
      {"POST", {{"Host", "127.0.0.1:" + p}, {"Origin", "https://127.0.0.1:" + p}}, 403},
      {"POST", {{"Host", "127.0.0.1:" + p}, {"Sec-Fetch-Site", "same-origin"}}, 404},
      {"POST", {{"Host", "127.0.0.1:" + p}, {"Sec-Fetch-Site", "none"}}, 404},
      {"POST", {{"Host", "127.0.0.1:" + p}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", {{"Host", "127.0.0.1:" + p}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {"POST",
       {{"Host", "127.0.0.1:" + p},
        {"Origin", "http://127.0.0.1:" + p},
        {"Sec-Fetch-Site", "cross-site"}},
       403},
  };
  for (const Case& c : cases) {
    std::string raw = std::string(c.method) + " / HTTP/1.1\r\n";
    for (const auto& [n, v] : c.headers) raw += n + ": " + v + "\r\n";
    raw += "Connection: close\r\nContent-Length: 2\r\n\r\n{}";
    HttpReply r = http_raw(port_, raw);
    ASSERT_TRUE(r.ok) << raw;
    EXPECT_EQ(r.status, c.status) << raw;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "prohibido");
    }
  }
}

TEST_F(ServerTest, MissingHostIsRefused) {
  HttpReply r = http_raw(port_, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status, 403);
}

TEST_F(ServerTest, MalformedRequestsAreAnsweredAndServingGoesOn) {
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {std::string("\x00\x01\x02\xff garbage\r\n\r\n", 17), 400},
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST /api/subir HTTP/1.1\r\nHost: " + host() +
           "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
      {"POST /api/subir HTTP/1.1\r\nHost: " + host() +
           "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
       400},
      {"GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Big: " + std::string(1024 * 1024, 'a') +
           "\r\n\r\n",
       431},
  };
  for (const Case& c : cases) {
    HttpReply r = http_raw(port_, c.raw);
    EXPECT_EQ(r.status, c.status) << c.raw.substr(0, 60);
  }
  EXPECT_EQ(http_request(port_, "GET", "/").status, 200);
}

// A file from the page reaches the service byte for byte, whether its body
// comes with a length (read past the parser, with what arrived beside the
// head, and the next request right behind it) or in chunks.
TEST_F(ServerTest, FilesFromThePageArriveWholeHoweverTheyAreFramed) {
  TestService service;
  accept_uploads_at(service);
  std::string content(3 << 20, '\0');  // more than one piece of the reader
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  const std::string head = "POST /api/subir HTTP/1.1\r\nHost: " + host() + "\r\nX-Filename: x.bin\r\n";
  auto chunk = [](std::string_view bytes) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + std::string(bytes) + "\r\n";
  };
  struct Case {
    const char* what;
    std::string raw;
  } cases[] = {
      {"with a length", head + "Content-Length: " + std::to_string(content.size()) +
                            "\r\n\r\n" + content + raw_get("/nada")},
      {"in chunks", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(content.substr(0, 1000)) +
                        chunk(content.substr(1000)) + "0\r\n\r\n" + raw_get("/nada")},
  };
  for (const Case& c : cases) {
    HttpReply r = http_raw(port_, c.raw, std::chrono::seconds(60));
    EXPECT_NE(r.raw.find(R"("estado":"subido")"), std::string::npos) << c.what << ": " << r.raw;
    EXPECT_NE(r.raw.find("no encontrado"), std::string::npos) << c.what << ": the next request";
    const std::vector<TestRequest> seen = service.requests();
    ASSERT_FALSE(seen.empty()) << c.what;
    const std::string_view sent = seen.back().body();
    const size_t at = sent.find("\r\n\r\n") + 4;
    EXPECT_EQ(sent.substr(at, content.size()), content) << c.what;
    EXPECT_TRUE(sent.substr(at + content.size()).starts_with("\r\n--")) << c.what;
  }
}

// A page upload whose body no file can hold (the data folder is gone): a
// small one goes out from memory, a larger one is read, dropped and
// answered with a record that says why, and the connection serves on.
TEST_F(ServerTest, ABodyNoFileCanHoldGoesFromMemoryWhenSmallAndIsToldWhenLarge) {
  TestService service;
  accept_uploads_at(service);
  state_->dir_datos = dir_ / "no-existe";
  struct Case {
    size_t size;
    bool sent;
  } cases[] = {{3 << 20, true}, {17 << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const size_t before = service.requests().size();
    const std::string content(c.size, 'e');
    const std::string raw =
        "POST /api/subir HTTP/1.1\r\nHost: " + host() +
        "\r\nX-Filename: x.bin\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
        content + raw_get("/nada");
    HttpReply r = http_raw(port_, raw, std::chrono::seconds(60));
    EXPECT_NE(r.raw.find("no encontrado"), std::string::npos) << "the next request is served";
    if (c.sent) {
      EXPECT_NE(r.raw.find(R"("estado":"subido")"), std::string::npos) << r.raw.substr(0, 400);
      ASSERT_EQ(service.requests().size(), before + 1);
      EXPECT_NE(service.requests().back().body().find(content), std::string_view::npos);
    } else {
      EXPECT_NE(r.raw.find(R"("estado":"error-red")"), std::string::npos);
      EXPECT_NE(r.raw.find("no se ha enviado"), std::string::npos) << r.raw.substr(0, 400);
      EXPECT_EQ(service.requests().size(), before) << "nothing was sent";
    }
  }
}

// The data folder's disk fills up while a page upload arrives: the file
// goes out all the same, from memory.
TEST(ServerFullDisk, AFileThatTheDiskCannotHoldGoesFromMemory) {
  std::string why_not;
  const std::function<int()> nothing = [] { return 0; };
  if (!run_with_file_size_limit(0, nothing, &why_not)) GTEST_SKIP() << why_not;
  TempDir dir;
  const std::string content(1 << 20, 'd');
  // All in a child whose files cannot grow past 64 KiB; it tells what came
  // of the upload by its exit status.
  const std::optional<int> status = run_with_file_size_limit(
      64 << 10,
      [&] {
        TestService service;
        service.on("/api/v1/edi/upload", test_reply(201, R"({"status":"ok"})"));
        Settings s = default_settings();
        s.api_url = service.url();
        s.api_key = "clave";
        auto state = make_app_state(dir.path(), s);
        ServerHandle server = server_bind(0);
        if (!server) return 10;
        const unsigned port = server_port(*server);
        std::thread([srv = server.get(), state] { server_run(*srv, state, {}); }).detach();
        const HttpReply r =
            http_raw(port,
                     "POST /api/subir HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nConnection: close\r\nX-Filename: x.bin\r\nContent-Length: " +
                         std::to_string(content.size()) + "\r\n\r\n" + content,
                     std::chrono::seconds(60));
        (void)server.release();  // its thread serves until the child ends
        if (r.raw.find(R"("estado":"subido")") == std::string::npos) return 11;
        const std::vector<TestRequest> seen = service.requests();
        if (seen.size() != 1 || seen[0].body().find(content) == std::string_view::npos) return 12;
        return 0;
      },
      &why_not);
  ASSERT_TRUE(status) << why_not;
  EXPECT_EQ(*status, 0) << "11: no delivery; 12: the service did not get the file whole";
}

// Bodies that go to memory are a few hundred bytes from the page; beyond
// 64 KiB they are refused before they are read, however they are framed.
TEST_F(ServerTest, JsonBodiesBeyond64KiBAreRefused) {
  const std::string head =
      "POST /api/ajustes HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n";
  auto sized = [&](size_t n) {
    return head + "Content-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, ' ');
  };
  auto chunked = [&](size_t n) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    return head + "Transfer-Encoding: chunked\r\n\r\n" + size + std::string(n, ' ') +
           "\r\n0\r\n\r\n";
  };
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {sized(64 * 1024), 200},
      {sized(64 * 1024 + 1), 413},
      {head + "Content-Length: 1000000000000\r\n\r\n{", 413},
      {chunked(64 * 1024), 200},
      {chunked(64 * 1024 + 1), 413},
  };
  for (const Case& c : cases) {
    HttpReply r = http_raw(port_, c.raw);
    EXPECT_EQ(r.status, c.status) << c.raw.substr(0, 120);
    if (c.status == 413) {
      EXPECT_EQ(r.body, R"({"error":"cuerpo demasiado grande"})");
      EXPECT_EQ(header_value(r.headers, "Content-Type"), "application/json; charset=utf-8");
    }
  }
  EXPECT_EQ(http_request(port_, "GET", "/").status, 200);
}

// "/api/red" holds a password: the same guards as the settings, through the
// whole server.
TEST_F(ServerTest, TheNetworkRouteIsGuardedLikeTheSettings) {
  const std::string p = std::to_string(port_);
  const std::string body = R"({"proxy":"manual","proxy_url":"http://ana:clave@proxy:3128"})";
  struct Case {
    const char* what;
    std::string method;
    net::HttpHeaders headers;  // besides Host
    std::string body;
    int status;
  } cases[] = {
      {"another site reads", "GET", {{"Origin", "http://evil.example"}}, "", 403},
      {"another site saves", "POST", {{"Sec-Fetch-Site", "cross-site"}}, body, 403},
      {"beyond 64 KiB", "POST", {}, body + std::string(64 * 1024, ' '), 413},
      {"the page saves", "POST", {{"Origin", "http://127.0.0.1:" + p}}, body, 200},
  };
  for (const Case& c : cases) {
    std::string raw = c.method + " /api/red HTTP/1.1\r\nHost: " + host() + "\r\n";
    for (const auto& [n, v] : c.headers) raw += n + ": " + v + "\r\n";
    raw += "Connection: close\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
           c.body;
    HttpReply r = http_raw(port_, raw);
    EXPECT_EQ(r.status, c.status) << c.what;
    const bool saved = std::filesystem::exists(dir_.path() / "red.json");
    EXPECT_EQ(saved, c.status == 200) << c.what;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "prohibido") << c.what;
    }
    if (c.status == 200) {
      EXPECT_NE(r.body.find("\"proxy\":\"manual\""), std::string::npos) << r.body;
    }
  }
}

TEST_F(ServerTest, ClientsThatGoAwayMidBodyLeaveTheServerServing) {
  // A body announced but never finished: the client gives up after a moment.
  std::string raw =
      "POST /api/subir HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 1000000\r\n\r\npartial";
  for (int i = 0; i < 20; ++i) {
    HttpReply r = http_raw(port_, raw, std::chrono::milliseconds(50));
    EXPECT_FALSE(r.ok) << "a cut body is never handed on";
  }
  EXPECT_EQ(http_request(port_, "GET", "/").status, 200);
}

TEST_F(ServerTest, ABodyTooLargeForMemoryLeavesTheServerServing) {
  // The sanitizers report a failed allocation instead of throwing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs the plain allocator";
#endif
  std::string raw = "POST /api/subir HTTP/1.1\r\nHost: " + host() +
                    "\r\nContent-Length: 1000000000000000\r\n\r\nabc";
  HttpReply r = http_raw(port_, raw, std::chrono::seconds(2));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(http_request(port_, "GET", "/").status, 200);
}

TEST_F(ServerTest, ExpectContinueGetsTheInterimAnswerFirst) {
  std::string raw = "POST /nada HTTP/1.1\r\nHost: " + host() +
                    "\r\nExpect: 100-continue\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc";
  HttpReply r = http_raw(port_, raw);
  EXPECT_EQ(r.raw.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u);
  EXPECT_EQ(r.status, 404);
}

TEST_F(ServerTest, GetWithABodyIsAnsweredWithoutReadingIt) {
  std::string raw =
      "GET / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 100000000\r\n\r\nnot all of it";
  HttpReply r = http_raw(port_, raw);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kPageHtml);
}

// A client connection that sends some bytes, then watches whether the server
// closes it.
class RawClient {
 public:
  RawClient(unsigned port, const std::string& bytes) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port)},
                    ec);
    EXPECT_FALSE(ec) << ec.message();
    if (!bytes.empty()) boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    socket_.non_blocking(true, ec);
  }

  void send(const std::string& bytes) {
    boost::system::error_code ec;
    socket_.non_blocking(false, ec);
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    EXPECT_FALSE(ec) << ec.message();
    socket_.non_blocking(true, ec);
  }

  // Reads until the server closes the connection (true) or `limit` passes.
  bool closed_within(std::chrono::milliseconds limit) { return read_for(limit, {}); }

  // Reads until `text` has arrived (true), the server closes the connection
  // or `limit` passes.
  bool received_within(std::chrono::milliseconds limit, std::string_view text) {
    read_for(limit, text);
    return received.find(text) != std::string::npos;
  }

  std::string received;

 private:
  // Reads until the server closes the connection (true), `until` (unless
  // empty) has arrived or `limit` passes.
  bool read_for(std::chrono::milliseconds limit, std::string_view until) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
      received += std::string(buf, n);
      if (ec && ec != boost::asio::error::would_block) return true;
      if (!until.empty() && received.find(until) != std::string::npos) return false;
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
};

ServerLimits short_limits() {
  ServerLimits limits;
  limits.head = limits.idle = limits.body = std::chrono::milliseconds(300);
  return limits;
}

// Each test starts its server with limits of its own.
class ServerLimitTest : public ServerTest {
 protected:
  void SetUp() override {}
};

TEST_F(ServerLimitTest, QuietClientsAreClosedUnanswered) {
  start(short_limits());
  const std::string h = "Host: " + host() + "\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    const char* answer_starts;  // what comes before the close
  } cases[] = {
      {"nothing sent", "", ""},
      {"a head never finished", "GET / HTTP/1.1\r\n" + h, ""},
      {"kept alive after an answer", "GET /nada HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 404"},
      {"a body that stops", "POST /nada HTTP/1.1\r\n" + h + "Content-Length: 10\r\n\r\nabc", ""},
  };
  for (Case& c : cases) {
    RawClient client(port_, c.bytes);
    EXPECT_TRUE(client.closed_within(std::chrono::seconds(10))) << c.what;
    EXPECT_EQ(client.received.substr(0, strlen(c.answer_starts)), c.answer_starts) << c.what;
  }
  EXPECT_EQ(http_request(port_, "GET", "/").status, 200);
}

TEST_F(ServerLimitTest, ANewConnectionBeyondTheCapPushesOutTheLongestWaiting) {
  if (std::optional<std::string> wine = wine_version()) {
    GTEST_SKIP() << "Wine " << *wine << " shows a connection's owner only once its client has "
                 << "sent: a client that sends nothing is refused, never served";
  }
  ServerLimits limits;
  limits.max_connections = 3;
  // Connections are admitted in the order their owner checks end, and a
  // later one could overtake: one unadmitted at a time, each is admitted
  // before the next is accepted.
  limits.max_unadmitted = 1;
  start(limits);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_, ""));
    // Each is accepted before the next, so the first has waited longest.
    EXPECT_FALSE(idle.back()->closed_within(std::chrono::milliseconds(50)));
  }
  HttpReply r = http_request(port_, "GET", "/");
  EXPECT_EQ(r.status, 200) << "a fresh request is answered";
  EXPECT_TRUE(idle[0]->closed_within(std::chrono::seconds(10)));
  EXPECT_FALSE(idle[2]->closed_within(std::chrono::milliseconds(100)));
}

TEST_F(ServerLimitTest, ANewConnectionBeyondTheCapWaitsWhileAllAreBusy) {
  ServerLimits limits;
  limits.max_connections = 2;
  // The third is accepted only once both busy ones are admitted: otherwise
  // it could overtake the second, and be served in its place.
  limits.max_unadmitted = 1;
  start(limits);
  // Requests whose bodies are still coming are busy, not waiting.
  const std::string slow_post =
      "POST /nada HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 10\r\n\r\nab";
  RawClient busy1(port_, slow_post);
  EXPECT_FALSE(busy1.closed_within(std::chrono::milliseconds(100)));
  RawClient busy2(port_, slow_post);
  EXPECT_FALSE(busy2.closed_within(std::chrono::milliseconds(100)));
  RawClient waiting(port_, raw_get("/nada"));
  EXPECT_FALSE(waiting.closed_within(std::chrono::milliseconds(200)));
  EXPECT_EQ(waiting.received, "") << "served beyond the cap";
  // The first body ends: its connection is answered and falls to waiting,
  // and the new one pushes it out and is served.
  busy1.send("cdefghij");
  EXPECT_TRUE(waiting.closed_within(std::chrono::seconds(10)));
  EXPECT_TRUE(waiting.received.starts_with("HTTP/1.1 404")) << waiting.received;
  EXPECT_TRUE(busy1.closed_within(std::chrono::seconds(10)));
  EXPECT_TRUE(busy1.received.starts_with("HTTP/1.1 404")) << busy1.received;
  EXPECT_FALSE(busy2.closed_within(std::chrono::milliseconds(50)));
}

// An owner check that the test steers: the first `held` calls wait until
// let go, then refuse, as for another user's connection; the others let the
// connection in. The server's threads may outlive the test: they share the
// gate.
class HeldChecks {
 public:
  explicit HeldChecks(size_t held) : gate_(std::make_shared<Gate>()) { gate_->held = held; }
  ~HeldChecks() { let_go(); }

  PeerCheck check() const {
    return [gate = gate_](intptr_t) {
      std::unique_lock lock(gate->mutex);
      const bool held = gate->calls++ < gate->held;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return !held || gate->let_go; });
      return !held;
    };
  }

  // Waits until `n` checks have begun; false when they have not within 10 s.
  bool calls_reach(size_t n) {
    std::unique_lock lock(gate_->mutex);
    return gate_->changed.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return gate_->calls >= n; });
  }

  size_t calls() {
    std::lock_guard lock(gate_->mutex);
    return gate_->calls;
  }

  void let_go() {
    std::lock_guard lock(gate_->mutex);
    gate_->let_go = true;
    gate_->changed.notify_all();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    size_t held = 0;
    size_t calls = 0;
    bool let_go = false;
  };
  std::shared_ptr<Gate> gate_;
};

// A check may take long (under Wine each look at the system's table takes
// milliseconds, more with every connection open): one under way holds up no
// other connection, nor takes the one place there is.
TEST_F(ServerLimitTest, AnOwnerCheckUnderWayHoldsUpNoOtherConnection) {
  ServerLimits limits;
  limits.max_connections = 1;
  HeldChecks checks(1);
  start(limits, checks.check());
  RawClient foreign(port_, raw_get("/"));
  ASSERT_TRUE(checks.calls_reach(1));
  EXPECT_EQ(http_request(port_, "GET", "/nada").status, 404) << "not served while one was checked";
  checks.let_go();
  EXPECT_TRUE(foreign.closed_within(std::chrono::seconds(10)));
  EXPECT_EQ(foreign.received, "") << "a refused connection is closed unread";
}

// A flood of connections whose checks hang costs a bounded number of
// threads: beyond it the next connection waits, unaccepted, until a check
// is done.
TEST_F(ServerLimitTest, OwnerChecksUnderWayAreBounded) {
  ServerLimits limits;
  limits.max_unadmitted = 2;
  HeldChecks checks(2);
  start(limits, checks.check());
  RawClient first(port_, raw_get("/")), second(port_, raw_get("/"));
  ASSERT_TRUE(checks.calls_reach(2));
  RawClient ours(port_, raw_get("/nada"));
  EXPECT_FALSE(ours.closed_within(std::chrono::milliseconds(200)));
  EXPECT_EQ(checks.calls(), 2u) << "a third check began while two were under way";
  checks.let_go();
  EXPECT_TRUE(ours.closed_within(std::chrono::seconds(10)));
  EXPECT_TRUE(ours.received.starts_with("HTTP/1.1 404")) << ours.received;
  EXPECT_TRUE(first.closed_within(std::chrono::seconds(10)));
  EXPECT_EQ(first.received, "");
}

// The request line, and the rest of a request.
std::pair<std::string, std::string> split_request(const std::string& request) {
  const size_t line = request.find("\r\n") + 2;
  return {request.substr(0, line), request.substr(line)};
}

// In a burst a client's request may come a while after its connection: a
// newcomer beyond the cap does not push the connection out meanwhile, but
// waits its turn.
TEST_F(ServerLimitTest, ANewConnectionIsNotPushedOutBeforeItsRequestCouldCome) {
  ServerLimits limits;
  limits.max_connections = 1;
  limits.first_request = std::chrono::seconds(60);
  start(limits);
  const auto [line, rest] = split_request(raw_get("/nada"));
  RawClient first(port_, line);
  EXPECT_FALSE(first.closed_within(std::chrono::milliseconds(50)));
  RawClient next(port_, raw_get("/nada"));
  EXPECT_FALSE(first.closed_within(std::chrono::milliseconds(200)))
      << "pushed out before its request came";
  first.send(rest);
  for (RawClient* client : {&first, &next}) {
    EXPECT_TRUE(client->closed_within(std::chrono::seconds(10)));
    EXPECT_TRUE(client->received.starts_with("HTTP/1.1 404")) << client->received;
  }
}

// Room is made by the connection idle longest since its last answer, not by
// one just accepted, however long the server had waited for that one.
TEST_F(ServerLimitTest, RoomIsMadeByTheConnectionIdleLongestNotOneJustAccepted) {
  ServerLimits limits;
  limits.max_connections = 2;
  // However slow the machine, the new one is not yet due to give way.
  limits.first_request = std::chrono::seconds(60);
  // Connections are admitted in the order their owner checks end, not in the
  // order they were accepted: the last connection's thread may overtake the
  // new one's, be served and leave before the new one is among those served,
  // and then there is room without anyone giving way. With one connection
  // unadmitted at a time the next is not accepted before the one before it
  // is admitted, so the last one finds the new one already in place.
  limits.max_unadmitted = 1;
  start(limits);
  const auto [kept_line, kept_rest] =
      split_request("GET /nada HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  RawClient kept(port_, kept_line);
  // Its answer comes after the server has begun to wait for the next
  // connection.
  EXPECT_FALSE(kept.closed_within(std::chrono::milliseconds(50)));
  kept.send(kept_rest);
  ASSERT_TRUE(kept.received_within(std::chrono::seconds(10), "no encontrado"));
  const auto [line, rest] = split_request(raw_get("/nada"));
  RawClient fresh(port_, line);
  EXPECT_EQ(http_request(port_, "GET", "/nada").status, 404);
  EXPECT_TRUE(kept.closed_within(std::chrono::seconds(10))) << "the idle one makes room";
  EXPECT_FALSE(fresh.closed_within(std::chrono::milliseconds(100))) << "the new one is kept";
  fresh.send(rest);
  EXPECT_TRUE(fresh.closed_within(std::chrono::seconds(10)));
  EXPECT_TRUE(fresh.received.starts_with("HTTP/1.1 404")) << fresh.received;
}

TEST(ServerBind, HeldPortIsSkipped) {
  ServerHandle first = server_bind(0);
  ASSERT_TRUE(first);
  unsigned held = server_port(*first);
  EXPECT_FALSE(server_bind(held));
  EXPECT_FALSE(server_bind_first(held, held));
}

TEST(ServerBind, NoOtherSocketCanTakeOurPort) {
  // Not even one that asks to share the address (SO_REUSEADDR), which on
  // Windows would otherwise take the port over from us.
  ServerHandle ours = server_bind(0);
  ASSERT_TRUE(ours);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor other(io);
  boost::system::error_code ec;
  const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address_v4("127.0.0.1"),
                                          static_cast<uint16_t>(server_port(*ours)));
  other.open(at.protocol(), ec);
  ASSERT_FALSE(ec);
  other.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  other.bind(at, ec);
  EXPECT_TRUE(ec) << "another socket bound our port";
}

}  // namespace
