#include "upload/upload.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "core/app_state.h"
#include "core/network_settings.h"
#include "net/http_url.h"
#include "upload/proxy_route.h"

namespace {

constexpr int kMaxRedirects = 4;
constexpr size_t kMaxPlainMessage = 300;
constexpr std::string_view kUploadPath = "/api/v1/edi/upload";

std::string_view kind_name(net::HttpFailure kind) {
  using net::HttpFailure;
  switch (kind) {
    case HttpFailure::bad_url:
      return "Bad URL";
    case HttpFailure::unknown_scheme:
      return "Unknown Scheme";
    case HttpFailure::dns_failed:
      return "Dns Failed";
    case HttpFailure::connection_failed:
      return "Connection Failed";
    case HttpFailure::too_many_redirects:
      return "Too Many Redirects";
    case HttpFailure::bad_status:
      return "Bad Status";
    case HttpFailure::bad_header:
      return "Bad Header";
    case HttpFailure::none:
    case HttpFailure::network_error:
      break;
  }
  return "Network Error";
}

// What a person on a company network needs to read in place of the
// library's words, when the exchange could tell the cause.
std::string cause_text(const net::HttpResult& r, bool system_roots) {
  using net::HttpCause;
  switch (r.cause) {
    case HttpCause::proxy_sign_in_wanted:
      return "el proxy " + r.cause_detail + " pide iniciar sesi\u00F3n (407)";
    case HttpCause::proxy_sign_in_refused:
      return "el proxy " + r.cause_detail + " no acept\u00F3 el inicio de sesi\u00F3n (407)";
    case HttpCause::proxy_unreachable:
      return "no se pudo conectar con el proxy " + r.cause_detail;
    case HttpCause::proxy_unresolved:
      return "no se encontr\u00F3 el proxy " + r.cause_detail;
    case HttpCause::untrusted_root: {
      std::string text =
          "el certificado lo emiti\u00F3 una ra\u00EDz en la que no se conf\u00EDa: " +
          r.cause_detail;
      if (!system_roots) {
        text += "; una red que inspecciona HTTPS necesita \"Confiar en los certificados del "
                "sistema\"";
      }
      return text;
    }
    case HttpCause::none:
      break;
  }
  return r.detail;
}

// The one-line description of a failure: the URL, the kind and the detail.
FinalAnswer failed(std::string_view url, net::HttpFailure kind, std::string_view detail) {
  std::string text(url);
  text += ": ";
  text += kind_name(kind);
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  FinalAnswer f;
  f.failure = to_valid_utf8(text);
  return f;
}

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

// Inside the quoted file name a quotation mark or a line break would end the
// field and start the service reading our text as its own; browsers write
// these three as percent escapes, and so do we.
std::string quoted_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

FinalAnswer exchange_following_redirects(net::HttpRequest request, const net::HttpLimits& limits,
                                         const NetworkSettings& red) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limits.total_timeout;
  const bool keeps_method = request.method == "GET";
  const std::string first_url = request.url;
  const std::optional<std::string> origin = net::http_origin(first_url);
  // Failures name the URL the caller asked for, and where the chain had led.
  // A server's Location reaches the history only in part: it can be huge.
  auto shown = [](std::string_view url) { return std::string(utf8_prefix(url, 300)); };
  auto fail = [&](net::HttpFailure kind, std::string_view detail) {
    if (request.url == first_url) return failed(first_url, kind, detail);
    return failed(first_url, kind, "at " + shown(request.url) + ": " + std::string(detail));
  };
  for (int followed = 0;; ++followed) {
    net::HttpLimits hop = limits;
    hop.total_timeout =
        std::max(milliseconds(1), duration_cast<milliseconds>(deadline - steady_clock::now()));
    hop.system_roots = red.system_roots;
    // Each address may have a way of its own (a bypass list, a PAC file).
    const ProxyRoute route = proxy_route(red, request.url);
    if (!route.failure.empty()) return fail(net::HttpFailure::connection_failed, route.failure);
    hop.proxy = route.proxy ? &*route.proxy : nullptr;
    net::HttpResult r = net::http_exchange(request, hop);
    if (r.status == 0) return fail(r.failure, cause_text(r, red.system_roots));
    // A redirect without a Location has nowhere to lead: like any other
    // status it is the answer.
    std::optional<std::string_view> location = net::header_value(r.headers, "Location");
    if (!location || !is_redirect(r.status, keeps_method)) {
      FinalAnswer f;
      f.status = r.status;
      f.body = std::move(r.body);
      return f;
    }
    const std::string status = std::to_string(r.status);
    if (followed == kMaxRedirects) {
      return fail(net::HttpFailure::too_many_redirects,
                  "a fifth redirect (" + status + ") after four followed");
    }
    std::optional<std::string> next = net::http_resolve(request.url, *location);
    if (!next) {
      return fail(net::HttpFailure::bad_header,
                  "redirect " + status + " to an address that is not a URL: " + shown(*location));
    }
    if (!keeps_method) {
      request.method = "GET";
      request.body.clear();
      request.on_sent = nullptr;  // the file went whole; the GET sends none
      drop_header(request.headers, "Content-Type");
    }
    // The key belongs to the service: another scheme, host or port never
    // sees it.
    if (!origin || net::http_origin(*next) != origin) {
      drop_header(request.headers, "X-Api-Key");
    }
    request.url = std::move(*next);
  }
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
      return message;
    }
    if (const std::string* detail = string_member(v, "detail")) return *detail;
  }
  std::string_view text = trim_unicode(body);
  if (text.size() <= kMaxPlainMessage) return std::string(text);
  return std::string(utf8_prefix(text, kMaxPlainMessage)) + "\u2026";
}

namespace {

// Where `delimiter` (not empty) first occurs in `text`, or npos. memchr finds
// the candidates at memory speed by one byte of the delimiter: the first
// that is neither "-" nor a digit, since dates and codes of data files are
// full of those. A searcher that steps by the delimiter's length took half
// as long again on random bytes, and find() four times as long on a CSV.
size_t find_delimiter(std::string_view text, std::string_view delimiter) {
  constexpr size_t npos = std::string_view::npos;
  size_t anchor = delimiter.find_first_not_of("-0123456789");
  if (anchor == npos) anchor = 0;
  const char* const end = text.data() + text.size();
  for (const char* at = text.data() + anchor; at < end; ++at) {
    at = static_cast<const char*>(std::memchr(at, delimiter[anchor], end - at));
    if (at == nullptr) break;
    const char* start = at - anchor;
    // Every later candidate ends further out still.
    if (static_cast<size_t>(end - start) < delimiter.size()) break;
    if (std::memcmp(start, delimiter.data(), delimiter.size()) == 0) return start - text.data();
  }
  return npos;
}

}  // namespace

bool DelimiterWatch::clear(uint64_t offset, std::string_view bytes) {
  if (found) return false;
  if (offset == 0) carry.clear();
  const size_t keep = delimiter.size() - 1;
  std::string seam = carry;
  seam.append(bytes.substr(0, keep));
  if (find_delimiter(seam, delimiter) != std::string_view::npos ||
      find_delimiter(bytes, delimiter) != std::string_view::npos) {
    found = true;
    return false;
  }
  if (bytes.size() >= keep) {
    carry.assign(bytes.substr(bytes.size() - keep));
  } else {
    carry = seam.substr(seam.size() - std::min(seam.size(), keep));
  }
  return true;
}

namespace {

// The bytes of a body in windows of at most kWindow bytes, each overlapping
// the next by kOverlap, so that a delimiter with its counter, which is
// shorter, lies whole in the window where it starts.
constexpr size_t kWindow = 1 << 20;
constexpr size_t kOverlap = 64;

// Calls `see(window, own)` for each window in order; the occurrences that
// start within its first `own` bytes are this window's. False when the
// bytes could not be read.
using WindowReader = std::function<bool(const std::function<void(std::string_view, size_t)>&)>;

// The boundary of an upload started at `secs` when its file does not hold
// that boundary's delimiter.
std::string plain_boundary(uint64_t secs) { return "----brivola" + std::to_string(secs); }

std::string boundary_from(uint64_t secs, const WindowReader& windows, bool* read_ok) {
  const std::string base = plain_boundary(secs);
  const std::string delimiter = "--" + base;
  // Every longer delimiter starts with this one, so its occurrences tell in
  // one pass which counters the file holds; searching the file again for
  // each counter would cost their number times the file's size.
  // Calls `visit` with the digits after "-" that follow each occurrence, when
  // they can start a counter (no leading zero), and counts the occurrences.
  // Nineteen digits are enough: reaching a counter of twenty would take more
  // occurrences than memory holds.
  auto for_each_occurrence = [&](auto&& visit) {
    size_t occurrences = 0;
    auto in_window = [&](std::string_view bytes, size_t own) {
      for (size_t from = 0;; ++occurrences) {
        const size_t found = find_delimiter(bytes.substr(from), delimiter);
        if (found == std::string_view::npos || from + found >= own) return;
        from += found + delimiter.size();
        const std::string_view rest = bytes.substr(from);
        if (rest.size() < 2 || rest[0] != '-' || rest[1] == '0') continue;
        size_t digits = 0;
        while (digits < 19 && 1 + digits < rest.size() && rest[1 + digits] >= '0' &&
               rest[1 + digits] <= '9') {
          ++digits;
        }
        visit(rest.substr(1, digits));
      }
    };
    if (!windows(in_window)) *read_ok = false;
    return occurrences;
  };

  // Each occurrence rules out at most one counter per digit, so the first
  // counter free is at most their total plus one.
  size_t ruled_out = 0;
  if (for_each_occurrence([&](std::string_view digits) { ruled_out += digits.size(); }) == 0) {
    return base;
  }
  std::vector<bool> taken(ruled_out + 2, false);
  for_each_occurrence([&](std::string_view digits) {
    uint64_t n = 0;
    for (char d : digits) {
      n = n * 10 + static_cast<uint64_t>(d - '0');
      if (n >= taken.size()) break;
      taken[n] = true;
    }
  });
  uint64_t n = 1;
  while (taken[n]) ++n;
  return base + "-" + std::to_string(n);
}

// The windows of a file read from its start, `size` bytes of it.
WindowReader file_windows(const platform::RangeFile& file, uint64_t size) {
  return [&file, size](const std::function<void(std::string_view, size_t)>& see) {
    std::string window;
    for (uint64_t at = 0; at < size; at += kWindow) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(size - at, kWindow + kOverlap));
      if (!file.read(at, want, &window).ok || window.size() != want) return false;
      see(window, std::min<size_t>(kWindow, want));
    }
    return true;
  };
}

// The record of one attempt, now, appended to the history.
Reg recorded(AppState& state, const std::string& fichero, const std::string& origen,
             std::string estado, uint16_t http, std::string mensaje) {
  Reg reg;
  reg.ts = static_cast<int64_t>(now_secs());
  reg.fichero = fichero;
  reg.origen = origen;
  reg.estado = std::move(estado);
  reg.http = http;
  reg.mensaje = std::move(mensaje);
  history_append(state.dir_datos, reg);
  return reg;
}

// The reader of `file`'s bytes for a request body, straight into the
// network library's buffer; with a watch, a read that holds its delimiter
// stops the exchange.
net::HttpBodyReader file_reader(const platform::RangeFile& file, DelimiterWatch* watch) {
  return [&file, watch](uint64_t offset, char* out, size_t size) {
    size_t got = 0;
    platform::Status s = file.read_at(offset, out, size, &got);
    if (s.ok && got != size) {
      s = platform::Status::Error("the file to send became shorter while it was sent");
    }
    if (s.ok && watch && !watch->clear(offset, std::string_view(out, size))) {
      s = platform::Status::Error("the multipart boundary occurs in the file");
    }
    return s;
  };
}

// Sends `content` as the form's one part, to each base address in turn
// until one answers, and records the attempt. While it runs the upload is
// in AppState's progress, with the file's bytes sent so far. Nothing, and
// no record, when `watch` saw its delimiter in the content: the request
// then stopped before its body went out whole, so nothing was delivered.
std::optional<Reg> send_upload(AppState& state, const std::string& fichero,
                               const std::string& origen, const std::string& boundary,
                               const net::HttpBodyPiece& content, const net::HttpLimits& options,
                               const DelimiterWatch* watch = nullptr) {
  const ProgressScope in_flight{state.progreso,
                                progress_begin(state.progreso, fichero, origen, content.size)};
  const Settings settings = current_settings(state);
  const NetworkSettings red = current_network(state);
  const std::string head =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
      quoted_file_name(fichero) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";

  net::HttpRequest request;
  request.method = "POST";
  request.headers = {{"X-Api-Key", settings.api_key},
                     {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  // The body's bytes less the framing before the file: the file's own.
  request.on_sent = [&state, &in_flight, head_size = head.size()](uint64_t sent) {
    progress_update(state.progreso, in_flight.id, sent > head_size ? sent - head_size : 0);
  };

  std::optional<FinalAnswer> answer;
  std::string failure;
  for (const std::string& base : upload_bases(net::http_without_credentials(settings.api_url))) {
    request.url = base + std::string(kUploadPath);
    // The file's bytes travel from the caller's buffer or file; only the
    // framing is ours.
    request.body = {std::string_view(head), content, std::string_view(tail)};
    FinalAnswer f = exchange_following_redirects(request, options, red);
    if (watch && watch->found) return std::nullopt;
    if (f.status == 0) {
      failure = std::move(f.failure);
    } else if (f.status == 404) {
      failure = "HTTP 404 en " + request.url;
    } else {
      answer = std::move(f);
      break;
    }
  }

  if (!answer) return recorded(state, fichero, origen, "error-red", 0, std::move(failure));
  return recorded(state, fichero, origen,
                  answer->status >= 200 && answer->status <= 299 ? "subido" : "rechazado",
                  answer->status, answer_message(answer->body));
}

}  // namespace

std::string multipart_boundary(uint64_t secs, std::string_view bytes) {
  bool read_ok = true;
  return boundary_from(
      secs,
      [bytes](const std::function<void(std::string_view, size_t)>& see) {
        see(bytes, bytes.size());
        return true;
      },
      &read_ok);
}

Reg upload_file(AppState& state, const std::string& fichero, const std::string& origen,
                std::string_view bytes) {
  return upload_file(state, fichero, origen, bytes, state.client);
}

Reg upload_file(AppState& state, const std::string& fichero, const std::string& origen,
                std::string_view bytes, const net::HttpLimits& options) {
  return *send_upload(state, fichero, origen, multipart_boundary(now_secs(), bytes), bytes, options);
}

std::optional<Reg> upload_open_file(AppState& state, const std::string& fichero,
                                    const std::string& origen, const platform::RangeFile& file,
                                    const net::HttpLimits& options) {
  if (!file.ok()) return std::nullopt;
  const uint64_t size = file.stamp().size;
  // A file that another program keeps locked is left alone, unrecorded, as
  // one that cannot be opened.
  char first;
  size_t got = 0;
  if (size > 0 && (!file.read_at(0, &first, 1, &got).ok || got != 1)) return std::nullopt;
  // Almost no file holds "------brivola<secs>": the upload goes out with
  // that boundary while its bytes are watched for it. One that does stops
  // before its body is whole, and is read through to choose a longer one
  // before it is sent again.
  const uint64_t secs = now_secs();
  DelimiterWatch watch{"--" + plain_boundary(secs), {}, false};
  if (std::optional<Reg> reg =
          send_upload(state, fichero, origen, plain_boundary(secs),
                      net::HttpBodyPiece(size, file_reader(file, &watch)), options, &watch)) {
    return reg;
  }
  bool read_ok = true;
  const std::string boundary = boundary_from(secs, file_windows(file, size), &read_ok);
  if (!read_ok) return std::nullopt;
  return send_upload(state, fichero, origen, boundary,
                     net::HttpBodyPiece(size, file_reader(file, nullptr)), options);
}

Reg upload_file_at(AppState& state, const std::string& fichero, const std::string& origen,
                   const platform::path& file) {
  return upload_file_at(state, fichero, origen, file, state.client);
}

Reg upload_file_at(AppState& state, const std::string& fichero, const std::string& origen,
                   const platform::path& file, const net::HttpLimits& options) {
  const platform::RangeFile open(file);
  if (std::optional<Reg> reg = upload_open_file(state, fichero, origen, open, options)) {
    return *reg;
  }
  return recorded(state, fichero, origen, "error-red", 0, "no se pudo leer el fichero");
}
