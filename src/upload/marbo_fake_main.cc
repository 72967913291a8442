// marbo-fake: a friendly stand-in for the Marbo service, to try the program
// without the real one.
//
//   marbo-fake [PORT]      (default 8900; 0 takes a free port)
//
// It accepts every upload that carries an API key (201 with a summary that
// counts the file's non-empty lines as published), refuses one without a
// key (401), and answers the health check with 200.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "upload/test_service.h"

namespace {

constexpr uint16_t kDefaultPort = 8900;

// The content of the form's one part: after its blank line, before the
// closing delimiter.
std::string_view part_content(std::string_view body) {
  size_t start = body.find("\r\n\r\n");
  size_t end = body.rfind("\r\n--");
  if (start == std::string_view::npos || end == std::string_view::npos || end < start + 4) {
    return {};
  }
  return body.substr(start + 4, end - start - 4);
}

size_t non_empty_lines(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) ++count;
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return count;
}

std::optional<uint16_t> parse_port(const std::string& text) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  unsigned long value = std::stoul(text);
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

TestReply json_reply(unsigned status, std::string body) {
  TestReply r = test_reply(status, std::move(body));
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

TestReply answer(const TestRequest& request) {
  std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  if (request.method == "GET" && path == "/api/health")
    return json_reply(200, R"({"status":"ok"})");
  if (request.method == "POST" && path == "/api/v1/edi/upload") {
    if (net::header_value(request.headers, "X-Api-Key").value_or("").empty()) {
      return json_reply(401, R"({"detail":"Falta la cabecera X-Api-Key."})");
    }
    const size_t lines = non_empty_lines(part_content(request.body()));
    return json_reply(201, R"({"summary":{"published":)" + std::to_string(lines) +
                               R"(,"pending":0,"rejected":0,"failed":0}})");
  }
  return json_reply(404, R"({"detail":"No existe."})");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::command_line(argc, argv);
  std::optional<uint16_t> port = kDefaultPort;
  if (args.size() == 2) port = parse_port(args[1]);
  if (args.size() > 2 || !port) {
    std::fputs("uso: marbo-fake [PUERTO]\n", stderr);
    return 2;
  }
  TestService service(TestTls::none, *port);
  if (service.port() == 0) {
    std::fprintf(stderr, "marbo-fake: el puerto %u no est\u00E1 libre\n", unsigned{*port});
    return 1;
  }
  service.keep_requests(false);
  service.script(answer);
  // A data folder of its own: one whose settings.json was saved before keeps
  // the address saved there, whatever MARBO_API_URL says.
  std::printf(
      "Marbo de prueba en %s\n"
      "Prueba el programa, con una carpeta de datos nueva, con:\n"
      "  XDG_CONFIG_HOME=$(mktemp -d) MARBO_API_URL=%s make run\n",
      service.url().c_str(), service.url().c_str());
  std::fflush(stdout);
  for (;;) platform::sleep_ms(3600 * 1000);
}
