#include "upload/upload.h"

#include <optional>

#include "core/network_settings.h"
#include "net/http_url.h"
#include "upload/multipart.h"
#include "upload/service_client.h"

namespace {

constexpr std::string_view kUploadPath = "/api/v1/edi/upload";

// The record of one attempt, now, appended to the history.
UploadRecord recorded(AppState& state, const std::string& fichero, Origin origen, Outcome estado,
                      uint16_t http, std::string mensaje) {
  UploadRecord reg;
  reg.ts = static_cast<int64_t>(now_secs());
  reg.fichero = fichero;
  reg.origen = origen;
  reg.estado = estado;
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

// The answer of the first base address of `api_url` that gives one other
// than 404, or the failure of the last (status 0); nothing when `watch` saw
// its delimiter in the body, which then did not go out whole.
std::optional<FinalAnswer> answer_from_bases(net::HttpRequest& request, std::string_view api_url,
                                             const net::HttpLimits& options,
                                             const NetworkSettings& red,
                                             const DelimiterWatch* watch) {
  FinalAnswer last;
  for (const std::string& base : upload_bases(net::http_without_credentials(api_url))) {
    request.url = base + std::string(kUploadPath);
    FinalAnswer f = exchange_following_redirects(request, options, red);
    if (watch && watch->found) return std::nullopt;
    if (f.status == 404) {
      last = FinalAnswer{};
      last.failure = "HTTP 404 en " + request.url;
    } else if (f.status == 0) {
      last = std::move(f);
    } else {
      return f;
    }
  }
  return last;
}

// Sends `content` as the form's one part, to each base address in turn
// until one answers, and records the attempt. While it runs the upload is
// in AppState's progress, with the file's bytes sent so far. Nothing, and
// no record, when `watch` saw its delimiter in the content: the request
// then stopped before its body went out whole, so nothing was delivered.
std::optional<UploadRecord> send_upload(AppState& state, const std::string& fichero, Origin origen,
                                        const std::string& boundary,
                                        const net::HttpBodyPiece& content,
                                        const net::HttpLimits& options,
                                        const DelimiterWatch* watch = nullptr) {
  const ProgressScope in_flight{state.progreso,
                                progress_begin(state.progreso, fichero, origen, content.size)};
  const Settings settings = current_settings(state);
  const std::string head = multipart_head(boundary, fichero);
  const std::string tail = multipart_tail(boundary);

  net::HttpRequest request;
  request.method = "POST";
  request.headers = {{"X-Api-Key", settings.api_key},
                     {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  // The file's bytes travel from the caller's buffer or file; only the
  // framing is ours.
  request.body = {std::string_view(head), content, std::string_view(tail)};
  // The body's bytes less the framing before the file: the file's own.
  request.on_sent = [&state, &in_flight, head_size = head.size()](uint64_t sent) {
    progress_update(state.progreso, in_flight.id, sent > head_size ? sent - head_size : 0);
  };
  std::optional<FinalAnswer> answer =
      answer_from_bases(request, settings.api_url, options, current_network(state), watch);
  if (!answer) return std::nullopt;
  if (answer->status == 0) {
    return recorded(state, fichero, origen, Outcome::network_error, 0, std::move(answer->failure));
  }
  return recorded(
      state, fichero, origen,
      answer->status >= 200 && answer->status <= 299 ? Outcome::uploaded : Outcome::rejected,
      answer->status, answer_message(answer->body));
}

}  // namespace

UploadRecord upload_file(AppState& state, const std::string& fichero, Origin origen,
                         std::string_view bytes) {
  return upload_file(state, fichero, origen, bytes, state.client);
}

UploadRecord upload_file(AppState& state, const std::string& fichero, Origin origen,
                         std::string_view bytes, const net::HttpLimits& options) {
  return *send_upload(state, fichero, origen, multipart_boundary(now_secs(), bytes), bytes, options);
}

std::optional<UploadRecord> upload_open_file(AppState& state, const std::string& fichero,
                                             Origin origen, const platform::RangeFile& file,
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
  if (std::optional<UploadRecord> reg =
          send_upload(state, fichero, origen, plain_boundary(secs),
                      net::HttpBodyPiece(size, file_reader(file, &watch)), options, &watch)) {
    return reg;
  }
  const std::optional<std::string> boundary = file_boundary(secs, file, size);
  if (!boundary) return std::nullopt;
  return send_upload(state, fichero, origen, *boundary,
                     net::HttpBodyPiece(size, file_reader(file, nullptr)), options);
}

UploadRecord upload_file_at(AppState& state, const std::string& fichero, Origin origen,
                            const platform::path& file) {
  return upload_file_at(state, fichero, origen, file, state.client);
}

UploadRecord upload_file_at(AppState& state, const std::string& fichero, Origin origen,
                            const platform::path& file, const net::HttpLimits& options) {
  const platform::RangeFile open(file);
  if (std::optional<UploadRecord> reg = upload_open_file(state, fichero, origen, open, options)) {
    return *reg;
  }
  return recorded(state, fichero, origen, Outcome::network_error, 0, "no se pudo leer el fichero");
}
