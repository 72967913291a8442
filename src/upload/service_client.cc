#include "upload/service_client.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "base/trouble_text.h"
#include "net/http_url.h"
#include "upload/proxy_route.h"

namespace {

constexpr int kMaxRedirects = 4;
constexpr size_t kMaxMessage = 300;  // bytes of the service's words kept in a record

void drop_header(net::HttpHeaders& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return ascii_iequals(h.first, name); });
}

bool is_redirect(uint16_t status, bool keeps_method) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      return true;
    case 307:
    case 308:
      return keeps_method;
    default:
      return false;
  }
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// A count of the summary: a JSON integer within the signed 64-bit range,
// else 0.
int64_t count_of(const json& summary, const char* key) {
  if (!summary.is_object()) return 0;
  auto it = summary.find(key);
  if (it == summary.end()) return 0;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(v)
                                                                           : 0;
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

const std::string* string_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : it->get_ptr<const json::string_t*>();
}

void append_if_text(std::string& message, std::string_view label, const json& object,
                    const char* key) {
  const std::string* s = string_member(object, key);
  if (s && !s->empty()) {
    message += label;
    message += *s;
  }
}

// A URL as failures show it: a server's Location reaches the history only
// in part, since it can be huge.
std::string shown(std::string_view url) { return std::string(utf8_prefix(url, 300)); }

// `text`, or its first kMaxMessage bytes of whole characters and a mark of the cut.
std::string shortened(std::string_view text) {
  if (text.size() <= kMaxMessage) return std::string(text);
  return std::string(utf8_prefix(text, kMaxMessage)) + "\u2026";
}

// The limits of one exchange of a chain that must end by `deadline`, when
// it has one, going the way `route` gives.
net::HttpLimits hop_limits(const net::HttpLimits& limits,
                           std::optional<std::chrono::steady_clock::time_point> deadline,
                           bool system_roots, const ProxyRoute& route) {
  using namespace std::chrono;
  net::HttpLimits hop = limits;
  if (deadline) {
    hop.total_timeout =
        std::max(milliseconds(1), duration_cast<milliseconds>(*deadline - steady_clock::now()));
  }
  hop.system_roots = system_roots;
  hop.proxy = route.proxy ? &*route.proxy : nullptr;
  return hop;
}

// Turns `request` into the one that follows its redirect to `next`: a GET
// without body unless the method is kept, and without the key once it
// leaves the first URL's `origin`.
void follow_redirect(net::HttpRequest& request, std::string next, bool keeps_method,
                     const std::optional<std::string>& origin) {
  if (!keeps_method) {
    request.method = "GET";
    request.body.clear();
    request.on_sent = nullptr;  // the file went whole; the GET sends none
    drop_header(request.headers, "Content-Type");
  }
  // The key belongs to the service: another scheme, host or port never
  // sees it.
  if (!origin || net::http_origin(next) != origin) {
    drop_header(request.headers, "X-Api-Key");
  }
  request.url = std::move(next);
}

}  // namespace

FinalAnswer exchange_following_redirects(net::HttpRequest request, const net::HttpLimits& limits,
                                         const NetworkSettings& red) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limits.total_timeout.count() > 0) {
    deadline = std::chrono::steady_clock::now() + limits.total_timeout;
  }
  const bool keeps_method = request.method == "GET";
  const std::string first_url = request.url;
  const std::optional<std::string> origin = net::http_origin(first_url);
  // Failures keep their kind; their words tell where the chain had led.
  auto fail = [&](Status failure) {
    FinalAnswer f;
    if (request.url != first_url) {
      failure.message = "at " + shown(request.url) + ": " + failure.message;
    }
    f.failure = std::move(failure);
    return f;
  };
  for (int followed = 0;; ++followed) {
    // Each address may have a way of its own (a bypass list, a PAC file).
    const ProxyRoute route = proxy_route(red, request.url);
    if (!route.failure.ok) return fail(route.failure);
    net::HttpResult r =
        net::http_exchange(request, hop_limits(limits, deadline, red.system_roots, route));
    if (r.status == 0) return fail(std::move(r.failure));
    // A redirect without a Location has nowhere to lead: like any other
    // status it is the answer.
    std::optional<std::string_view> location = net::header_value(r.headers, "Location");
    if (!location || !is_redirect(r.status, keeps_method)) {
      FinalAnswer f;
      f.status = r.status;
      f.headers = std::move(r.headers);
      f.body = std::move(r.body);
      f.left_origin = !origin || net::http_origin(request.url) != origin;
      return f;
    }
    const std::string status = std::to_string(r.status);
    if (followed == kMaxRedirects) {
      return fail(Status::Failed(FailureKind::too_many_redirects,
                                 "a fifth redirect (" + status + ") after four followed"));
    }
    std::optional<std::string> next = net::http_resolve(request.url, *location);
    if (!next) {
      return fail(Status::Failed(
          FailureKind::bad_header,
          "redirect " + status + " to an address that is not a URL: " + shown(*location)));
    }
    follow_redirect(request, std::move(*next), keeps_method, origin);
  }
}

std::string url_host(std::string_view url) {
  const size_t slashes = url.find("://");
  if (slashes != std::string_view::npos) url.remove_prefix(slashes + 3);
  return std::string(url.substr(0, url.find_first_of("/?#")));
}

TroubleFacts failure_facts(std::string_view url, const Status& failure, bool system_roots,
                           TroubleFacts facts) {
  facts.system_roots = system_roots;
  switch (trouble_of(failure.kind)) {
    case Trouble::proxy_unknown:
    case Trouble::proxy_unreachable:
    case Trouble::proxy_sign_in_wanted:
    case Trouble::proxy_sign_in_refused:
    case Trouble::proxy_refused:
      facts.host = failure.subject;
      break;
    case Trouble::tls_untrusted:
      facts.host = url_host(url);
      facts.subject = failure.subject;
      break;
    default:
      facts.host = url_host(url);
      break;
  }
  return facts;
}

std::string failure_description(std::string_view url, const Status& failure, bool system_roots,
                                TroubleFacts given) {
  TroubleFacts facts = failure_facts(url, failure, system_roots, std::move(given));
  // The library's words say where, for whoever looks into it later.
  facts.detail = std::string(url);
  if (!failure.message.empty()) facts.detail += ": " + failure.message;
  std::string text = trouble_message(trouble_of(failure.kind), facts);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return to_valid_utf8(text);
}

std::vector<std::string> upload_bases(std::string_view api_url) {
  std::string_view first = strip_trailing_slashes(api_url);
  if (!first.ends_with("/portal")) return {std::string(first), std::string(first) + "/portal"};
  std::string_view second = first;
  while (second.ends_with("/portal")) second.remove_suffix(std::string_view("/portal").size());
  return {std::string(first), std::string(strip_trailing_slashes(second))};
}

std::string answer_message(std::string_view raw) {
  std::string repaired;
  std::string_view body = raw;
  if (!is_valid_utf8(raw)) {
    repaired = to_valid_utf8(raw);
    body = repaired;
  }
  if (std::optional<json> value = json_parse(body); value && value->is_object()) {
    const json& v = *value;
    if (auto summary = v.find("summary"); summary != v.end()) {
      return "CSV: " + std::to_string(count_of(*summary, "published")) + " publicados, " +
             std::to_string(count_of(*summary, "pending")) + " pendientes, " +
             std::to_string(count_of(*summary, "rejected")) + " rechazados, " +
             std::to_string(count_of(*summary, "failed")) + " con error";
    }
    if (const std::string* status = string_member(v, "status")) {
      std::string message = *status;
      append_if_text(message, " \u00B7 ref ", v, "reference");
      append_if_text(message, " \u00B7 c\u00F3digo ", v, "publicCode");
      append_if_text(message, " \u00B7 ", v, "error");
      return shortened(message);
    }
    if (const std::string* detail = string_member(v, "detail")) return shortened(*detail);
  }
  return shortened(trim_unicode(body));
}

ProbeResult probe_service(std::string_view api_url, const NetworkSettings& red,
                          const net::HttpLimits& client) {
  net::HttpLimits limits = client;
  limits.total_timeout = std::chrono::seconds(10);
  limits.max_body = 0;  // only the status counts
  ProbeResult probe;
  for (const std::string& base : upload_bases(net::http_without_credentials(api_url))) {
    net::HttpRequest request;
    request.method = "GET";
    request.url = base + "/api/health";
    FinalAnswer f = exchange_following_redirects(request, limits, red);
    const std::string status = "HTTP " + std::to_string(f.status) + " desde " + request.url;
    if (f.status == 0) {
      probe.mensaje = failure_description(request.url, f.failure, red.system_roots);
      continue;
    }
    if (f.status == 404 && !f.left_origin) {
      probe.mensaje = trouble_message(Trouble::wrong_address,
                                      {.host = url_host(request.url), .detail = status});
      continue;
    }
    // A sign-in page of the network answers for it, not for the service.
    if (f.left_origin) {
      probe.mensaje = trouble_message(Trouble::diverted, {.detail = status, .http = f.status});
    } else if (f.status >= 500) {
      probe.mensaje = trouble_message(Trouble::unavailable, {.detail = status, .http = f.status});
    } else {
      probe.ok = true;
      probe.mensaje = "El servicio contesta en " + base + " (HTTP " + std::to_string(f.status) +
                      "). La clave de API no se comprueba aqu\u00ED: la comprueba el primer "
                      "env\u00EDo de un fichero.";
    }
    break;
  }
  return probe;
}
