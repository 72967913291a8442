#include "core/notices.h"

#include <algorithm>

#include "base/trouble_text.h"

namespace {

constexpr char kName[] = "Brivola Dorarodu";

std::string files(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + (n == 1 ? one : many);
}

// The cause is the words of the failure's record (trouble_text.h); what
// the user can do, or when the program tries again, is the table's too.
TrayNotice trouble_notice(const Observation& o) {
  const Wait& w = *o.wait;
  const std::string waiting = files(o.pendientes, " fichero espera", " ficheros esperan") + ".";
  if (w.motivo == "clave") {
    return {sentence_start(w.causa), trouble_text(Trouble::key_refused, {}).todo + " " + waiting,
            true};
  }
  std::string body = waiting;
  if (std::string next = trouble_retry({.next_try = o.next_attempt_time}); !next.empty()) {
    body += " " + next;
  }
  return {sentence_start(w.causa), body, true};
}

TrayNotice refused_notice(uint64_t count, const std::vector<std::string>& names) {
  std::string list;
  for (size_t i = 0; i < names.size() && i < kNamesTold; ++i) {
    list += (i ? ", " : "") + names[i];
  }
  if (count > std::min<uint64_t>(names.size(), kNamesTold)) list += ", \u2026";
  return {files(count, " fichero rechazado", " ficheros rechazados"), list, true};
}

TrayNotice over_notice(const NoticeMemory& m, const Observation& o) {
  const uint64_t n = m.delivered_since_trouble;
  if (n > 0 && o.pendientes == 0) {
    return {"Todo enviado: " + files(n, " fichero", " ficheros"), "", false};
  }
  std::string body = n > 0 ? files(n, " fichero enviado", " ficheros enviados") : "";
  if (o.pendientes > 0) {
    body += (n > 0 ? "; " : "") + files(o.pendientes, " fichero espera", " ficheros esperan");
  }
  return {"El servicio vuelve a responder", body.empty() ? "" : body + ".", false};
}

std::string tooltip(const Observation& o) {
  std::string t = kName;
  if (o.wait) {
    t += " \u00B7 " + o.wait->causa;
    if (o.wait->motivo == "clave") return t + " \u00B7 revisa la configuraci\u00F3n";
    t += " \u00B7 " + files(o.pendientes, " espera", " esperan");
    if (!o.next_attempt_time.empty())
      t += " \u00B7 pr\u00F3ximo intento a las " + o.next_attempt_time;
    return t;
  }
  if (!o.folder_problem.empty()) return t + " \u00B7 " + o.folder_problem;
  t += " \u00B7 " + std::to_string(o.subidos_hoy) + " subidos hoy \u00B7 " +
       std::to_string(o.pendientes) + " en carpeta";
  if (o.refused_unseen > 0) t += " \u00B7 " + std::to_string(o.refused_unseen) + " rechazados";
  if (!o.watching) t += " \u00B7 sin vigilar";
  return t;
}

// The trouble as the user must tell it apart: a key to mend, or a service
// to wait for (whether it answers nothing or is busy is the same to them,
// and a service that flits between the two must not notify at each).
std::string trouble_of(const Wait& w) { return w.motivo == "clave" ? "clave" : "servicio"; }

// What has become of the trouble, the folder and the refusals since the
// observation before.
void take_in(NoticeMemory& m, const Observation& o) {
  if (o.wait) {
    if (!m.trouble) {
      m.delivered_since_trouble = 0;
      m.over_due = false;
    }
    if (m.trouble != trouble_of(*o.wait)) {
      // The key refused after a service down, or the other way round, is
      // news: told as a trouble of its own.
      m.trouble = trouble_of(*o.wait);
      m.trouble_told_ms.reset();
    }
  }
  if (m.trouble || m.over_due) m.delivered_since_trouble += o.delivered;
  // Over once the scan that the end of the wait let go has ended; told only
  // if its start was.
  if (!o.wait && m.trouble && !o.scanning) {
    m.over_due = m.trouble_told_ms.has_value();
    m.trouble.reset();
    m.trouble_told_ms.reset();
  }
  if (o.folder_problem.empty()) m.folder_told.clear();
  m.refused_untold += o.refused;
  for (const std::string& name : o.refused_names) {
    if (m.refused_untold_names.size() < kNamesTold) m.refused_untold_names.push_back(name);
  }
}

// The most pressing notification due, if any.
std::optional<NoticeKind> due(const NoticeMemory& m, const Observation& o) {
  if (m.trouble && (!m.trouble_told_ms || o.now_ms - *m.trouble_told_ms >= kReminderMs)) {
    return NoticeKind::trouble;
  }
  if (!o.folder_problem.empty() && m.folder_told != o.folder_problem) return NoticeKind::folder;
  if (m.refused_untold > 0 && !o.scanning) return NoticeKind::refused;
  if (m.over_due) return NoticeKind::over;
  return std::nullopt;
}

TrayNotice tell(NoticeMemory& m, const Observation& o, NoticeKind kind) {
  switch (kind) {
    case NoticeKind::trouble:
      m.trouble_told_ms = o.now_ms;
      return trouble_notice(o);
    case NoticeKind::folder:
      m.folder_told = o.folder_problem;
      return {"No se puede vigilar la carpeta", o.folder_problem, true};
    case NoticeKind::refused: {
      TrayNotice n = refused_notice(m.refused_untold, m.refused_untold_names);
      m.refused_untold = 0;
      m.refused_untold_names.clear();
      return n;
    }
    case NoticeKind::over:
      m.over_due = false;
      return over_notice(m, o);
  }
  return {};
}

}  // namespace

NoticeStep notice_step(NoticeMemory& m, const Observation& o, bool notices_on) {
  take_in(m, o);
  NoticeStep step;
  step.icon.look = o.wait || !o.folder_problem.empty() || o.refused_unseen > 0 ? TrayLook::attention
                   : o.sending                                                 ? TrayLook::sending
                                                                               : TrayLook::well;
  step.icon.tooltip = tooltip(o);
  step.icon.watching = o.watching;
  step.icon.waiting = o.wait.has_value();
  if (!notices_on) {
    m.refused_untold = 0;
    m.refused_untold_names.clear();
    m.over_due = false;
    return step;
  }
  if (m.last_notice_ms && o.now_ms - *m.last_notice_ms < m.gap_ms) return step;
  if (std::optional<NoticeKind> kind = due(m, o)) {
    step.notice = tell(m, o, *kind);
    m.last_notice_ms = o.now_ms;
  }
  return step;
}
