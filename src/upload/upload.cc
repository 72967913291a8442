#include "upload/upload.h"

#include <optional>

#include "base/trouble_text.h"
#include "core/app_state.h"
#include "net/http_url.h"
#include "upload/disposal.h"
#include "upload/multipart.h"
#include "upload/service_client.h"

namespace {

constexpr std::string_view kUploadPath = "/api/v1/edi/upload";

// The reader of `file`'s `size` bytes for a request body, straight into the
// network library's buffer; with a watch, a read that holds its delimiter
// stops the exchange. With an arrival, each read waits for its bytes to
// have come, and the last one for the whole body.
net::HttpBodyReader file_reader(const platform::RangeFile& file, uint64_t size,
                                DelimiterWatch* watch, Arrival* arrival) {
  return [&file, size, watch, arrival](uint64_t offset, char* out, size_t want) {
    if (arrival) {
      if (Status s = arrival_wait(*arrival, offset + want, offset + want == size); !s.ok) {
        return s;
      }
    }
    size_t got = 0;
    Status s = file.read_at(offset, out, want, &got);
    if (!s.ok) return Status::Failed(FailureKind::file_unreadable, std::move(s.message));
    if (got != want) {
      return Status::Failed(FailureKind::file_unreadable,
                            "the file to send became shorter while it was sent");
    }
    if (watch && !watch->clear(offset, std::string_view(out, want))) {
      return Status::Failed(FailureKind::boundary_in_file,
                            "the multipart boundary occurs in the file");
    }
    return Status::Ok();
  };
}

// Whether a failure at one base address tells more than `than`, the one
// kept so far: a failure is never hidden by a 404 (a time-out at the first
// address says more than a missing path at the second); between failures,
// the later one counts.
bool tells_more(const FinalAnswer& f, const FinalAnswer& than) {
  return f.status == 0 || than.status != 0;
}

// The attempt that the answers of the base addresses of `api_url` come to:
// the first answer other than 404 decides; else the most telling failure.
// Nothing when `watch` saw its delimiter in the body, which then did not go
// out whole.
std::optional<Attempt> attempt_at_bases(net::HttpRequest& request, const UploadContext& ctx,
                                        const DelimiterWatch* watch) {
  std::optional<FinalAnswer> kept;
  std::string kept_url;
  for (const std::string& base : upload_bases(net::http_without_credentials(ctx.api_url))) {
    request.url = base + std::string(kUploadPath);
    FinalAnswer f = exchange_following_redirects(request, ctx.limits, ctx.red);
    if (watch && watch->found) return std::nullopt;
    if (f.status == 0 && f.failure.kind == FailureKind::file_unreadable) {
      // Ours, not the service's: the body never went out whole.
      Attempt a;
      a.verdict = Verdict::unread;
      a.url = request.url;
      a.failure = std::move(f.failure);
      return a;
    }
    if (f.status == 0 || (f.status == 404 && !f.left_origin)) {
      if (!kept || tells_more(f, *kept)) {
        kept = std::move(f);
        kept_url = request.url;
      }
      continue;
    }
    Attempt a;
    a.verdict = verdict_of_status(f.status, f.left_origin);
    a.http = f.status;
    a.url = request.url;
    a.answer = answer_message(f.body);
    if (std::optional<std::string_view> wait = net::header_value(f.headers, "Retry-After")) {
      a.retry_after_ms = net::retry_after_ms(*wait, static_cast<int64_t>(now_secs()));
    }
    return a;
  }
  Attempt a;
  a.url = kept_url;
  if (kept && kept->status == 404) {
    a.verdict = Verdict::wrong_address;
  } else {
    a.verdict = Verdict::unreachable;
    if (kept) a.failure = std::move(kept->failure);
  }
  return a;
}

// Sends `content` as the form's one part, to each base address in turn
// until one answers. While it runs the upload is in the progress record,
// with the file's bytes sent so far. Nothing when `watch` saw its delimiter
// in the content: the request then stopped before its body went out whole,
// so nothing was delivered.
std::optional<Attempt> send_content(const UploadContext& ctx, const std::string& fichero,
                                    Origin origen, const std::string& boundary,
                                    const net::HttpBodyPiece& content,
                                    const DelimiterWatch* watch = nullptr) {
  Progress& progress = *ctx.progress;
  const ProgressScope in_flight{progress, progress_begin(progress, fichero, origen, content.size)};
  const std::string head = multipart_head(boundary, fichero);
  const std::string tail = multipart_tail(boundary);

  net::HttpRequest request;
  request.method = "POST";
  request.headers = {{"X-Api-Key", ctx.api_key},
                     {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  // The file's bytes travel from the caller's buffer or file; only the
  // framing is ours.
  request.body = {std::string_view(head), content, std::string_view(tail)};
  // The body's bytes less the framing before the file: the file's own.
  request.on_sent = [&progress, id = in_flight.id, head_size = head.size()](uint64_t sent) {
    progress_update(progress, id, sent > head_size ? sent - head_size : 0);
  };
  return attempt_at_bases(request, ctx, watch);
}

// The words of an attempt's record: the service's own for a verdict; else
// what came of it, where, and what comes next.
std::string attempt_message(const UploadContext& ctx, const Attempt& a, const std::string& fichero,
                            Origin origen, bool set_aside) {
  TroubleFacts facts;
  facts.file = fichero;
  facts.http = a.http;
  facts.set_aside = set_aside;
  // A file of the watched folder that got no verdict stays there and goes
  // again; one from the page is the user's to send again.
  facts.again = origen == Origin::automatic && filing_of(a.verdict, set_aside) == Filing::stays;
  facts.detail = a.url;
  if (!a.answer.empty()) facts.detail += ": " + a.answer;
  Trouble trouble = Trouble::service_fault;
  switch (a.verdict) {
    case Verdict::delivered:
    case Verdict::refused:
      return a.answer;
    case Verdict::unread:
      facts.detail = a.failure.ok ? std::string() : a.failure.message;
      return trouble_message(Trouble::file_unreadable, facts);
    case Verdict::unreachable:
      return failure_description(a.url, a.failure, ctx.red.system_roots, std::move(facts));
    case Verdict::wrong_address:
      facts.host = url_host(a.url);
      facts.detail = "HTTP 404 en " + a.url;
      return trouble_message(Trouble::wrong_address, facts);
    case Verdict::busy:
      trouble = a.http == 503 ? Trouble::unavailable : Trouble::busy;
      break;
    case Verdict::key_refused:
      trouble = Trouble::key_refused;
      break;
    case Verdict::diverted:
      trouble = Trouble::diverted;
      break;
    case Verdict::file_fault:
      break;
  }
  return trouble_message(trouble, facts);
}

}  // namespace

UploadContext upload_context(AppState& state) {
  const Settings settings = current_settings(state);
  UploadContext ctx;
  ctx.api_url = settings.api_url;
  ctx.api_key = settings.api_key;
  ctx.red = current_network(state);
  ctx.limits = state.client;
  ctx.dir_datos = state.dir_datos;
  ctx.progress = &state.progreso;
  return ctx;
}

namespace {

// The first `size` bytes of `file` sent as send_open_file says; with an
// arrival, as they arrive.
Attempt send_range(const UploadContext& ctx, const std::string& fichero, Origin origen,
                   const platform::RangeFile& file, uint64_t size, Arrival* arrival) {
  // Almost no file holds "------brivola<secs>": the upload goes out with
  // that boundary while its bytes are watched for it. One that does stops
  // before its body is whole, and is read through to choose a longer one
  // before it is sent again.
  const uint64_t secs = now_secs();
  DelimiterWatch watch{"--" + plain_boundary(secs), {}, false};
  if (std::optional<Attempt> a = send_content(
          ctx, fichero, origen, plain_boundary(secs),
          net::HttpBodyPiece(size, file_reader(file, size, &watch, arrival)), &watch)) {
    return *a;
  }
  Attempt unread;
  unread.verdict = Verdict::unread;
  if (arrival) {
    if (Status s = arrival_wait(*arrival, size, true); !s.ok) {
      unread.failure = std::move(s);
      return unread;
    }
  }
  const std::optional<std::string> boundary = file_boundary(secs, file, size);
  if (!boundary) return unread;
  return *send_content(ctx, fichero, origen, *boundary,
                       net::HttpBodyPiece(size, file_reader(file, size, nullptr, arrival)));
}

}  // namespace

Attempt send_open_file(const UploadContext& ctx, const std::string& fichero, Origin origen,
                       const platform::RangeFile& file) {
  Attempt unread;
  unread.verdict = Verdict::unread;
  if (!file.ok()) return unread;
  const uint64_t size = file.stamp().size;
  // A file that another program keeps locked is left alone, as one that
  // cannot be opened.
  char first;
  size_t got = 0;
  if (size > 0 && (!file.read_at(0, &first, 1, &got).ok || got != 1)) return unread;
  return send_range(ctx, fichero, origen, file, size, nullptr);
}

UploadRecord record_attempt(const UploadContext& ctx, const Attempt& attempt,
                            const std::string& fichero, Origin origen, bool set_aside) {
  UploadRecord reg;
  reg.ts = static_cast<int64_t>(now_secs());
  reg.fichero = fichero;
  reg.origen = origen;
  // The record tells where the verdict files the file (or would, for one
  // from the page).
  switch (filing_of(attempt.verdict, set_aside)) {
    case Filing::accepted:
      reg.estado = Outcome::uploaded;
      break;
    case Filing::refused:
      reg.estado = Outcome::rejected;
      break;
    case Filing::stays:
      reg.estado = Outcome::network_error;
      break;
  }
  reg.http = attempt.http;
  reg.mensaje = attempt_message(ctx, attempt, fichero, origen, set_aside);
  cut_long_texts(&reg);  // the caller's answer says what the history does
  history_append(ctx.dir_datos, reg);
  return reg;
}

UploadRecord upload_file(const UploadContext& ctx, const std::string& fichero, Origin origen,
                         std::string_view bytes) {
  const Attempt a = *send_content(ctx, fichero, origen, multipart_boundary(now_secs(), bytes),
                                  net::HttpBodyPiece(bytes));
  return record_attempt(ctx, a, fichero, origen);
}

UploadRecord upload_file_at(const UploadContext& ctx, const std::string& fichero, Origin origen,
                            const platform::path& file) {
  const platform::RangeFile open(file);
  return record_attempt(ctx, send_open_file(ctx, fichero, origen, open), fichero, origen);
}

std::optional<UploadRecord> upload_arriving(const UploadContext& ctx, const std::string& fichero,
                                            Origin origen, const platform::path& file,
                                            uint64_t length, Arrival& arrival) {
  const platform::RangeFile open(file);
  Attempt a;
  if (open.ok()) {
    a = send_range(ctx, fichero, origen, open, length, &arrival);
  } else {
    a.verdict = Verdict::unread;
  }
  // Recorded once the body is whole, as an upload of a body that had
  // arrived would be, even when the service answered before it had: a
  // client that goes before its body has come leaves no record.
  if (arrival_wait_end(arrival) != ArrivalEnd::whole) return std::nullopt;
  return record_attempt(ctx, a, fichero, origen);
}
