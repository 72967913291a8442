#include "core/notices.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int64_t kSec = 1000;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;

Wait service_down() { return {"sin-respuesta", "el servicio no responde", 0, 0, 1}; }
Wait busy() { return {"ocupado", "el servicio no est\u00E1 disponible", 503, 0, 1}; }
Wait key_refused() { return {"clave", "el servicio no acepta la clave de API", 401, 0, 1}; }

// One moment of a sequence: when, and what the program looks like then
// beside a quiet default (watching, nothing waits, nothing in the folder).
struct Moment {
  int64_t at_ms;
  std::function<void(Observation&)> looks = [](Observation&) {};
};

// The notifications a sequence gives, each as "title | body", with the
// moment it went out.
std::vector<std::string> told(const std::vector<Moment>& moments, bool on = true) {
  NoticeMemory memory;
  std::vector<std::string> out;
  for (const Moment& m : moments) {
    Observation o;
    o.now_ms = m.at_ms;
    o.watching = true;
    m.looks(o);
    if (std::optional<TrayNotice> n = notice_step(memory, o, on).notice) {
      out.push_back(std::to_string(m.at_ms / kSec) + "s " + n->title + " | " + n->body);
    }
  }
  return out;
}

// A service that is down while `n` files wait, the next attempt at 14:05.
std::function<void(Observation&)> down(uint64_t n, Wait w = service_down()) {
  return [n, w](Observation& o) {
    o.wait = w;
    o.pendientes = n;
    o.next_attempt_time = "14:05";
  };
}

// A scan that has just ended having delivered `n` files and left `left`.
std::function<void(Observation&)> delivered(uint64_t n, uint64_t left = 0) {
  return [n, left](Observation& o) {
    o.delivered = n;
    o.pendientes = left;
  };
}

std::function<void(Observation&)> refused(std::vector<std::string> names, bool scanning) {
  return [names, scanning](Observation& o) {
    o.refused = names.size();
    o.refused_names = names;
    o.scanning = scanning;
  };
}

TEST(Notices, EachSequenceGivesItsNotifications) {
  std::vector<Moment> twenty_refused_in_one_scan;
  for (int i = 0; i < 20; ++i) {
    twenty_refused_in_one_scan.push_back(
        {i * kSec, refused({"pedido_" + std::to_string(i) + ".edi"}, true)});
  }
  twenty_refused_in_one_scan.push_back({21 * kSec, [](Observation& o) { o.scanning = false; }});

  std::vector<Moment> down_for_a_day;
  for (int64_t t = 0; t <= 9 * kHour; t += 5 * kMin) down_for_a_day.push_back({t, down(50)});

  struct Case {
    const char* what;
    std::vector<Moment> moments;
    std::vector<std::string> expected;
  } cases[] = {
      {"all well: nothing", {{0}, {kMin}, {kHour, delivered(3)}}, {}},
      {"a service down for 50 files, then back",
       {{0, down(50)}, {5 * kSec, down(50)}, {2 * kMin, down(50)}, {3 * kMin, delivered(50)}},
       {"0s El servicio no responde | 50 ficheros esperan. Se reintentar\u00E1 a las 14:05.",
        "180s Todo enviado: 50 ficheros | "}},
      {"back while its scan still sends: over once the scan has ended",
       {{0, down(5)},
        {2 * kMin, [](Observation& o) { o.scanning = true, o.delivered = 2, o.pendientes = 3; }},
        {3 * kMin, delivered(3)}},
       {"0s El servicio no responde | 5 ficheros esperan. Se reintentar\u00E1 a las 14:05.",
        "180s Todo enviado: 5 ficheros | "}},
      {"back with files still waiting",
       {{0, down(5)}, {2 * kMin, delivered(1, 4)}},
       {"0s El servicio no responde | 5 ficheros esperan. Se reintentar\u00E1 a las 14:05.",
        "120s El servicio vuelve a responder | 1 fichero enviado; 4 ficheros esperan."}},
      {"back with nothing sent: no \"Todo enviado\"",
       {{0, down(2)}, {2 * kMin, [](Observation& o) { o.pendientes = 2; }}},
       {"0s El servicio no responde | 2 ficheros esperan. Se reintentar\u00E1 a las 14:05.",
        "120s El servicio vuelve a responder | 2 ficheros esperan."}},
      {"down, then busy, then down: one trouble",
       {{0, down(2)}, {2 * kMin, down(2, busy())}, {4 * kMin, down(2)}},
       {"0s El servicio no responde | 2 ficheros esperan. Se reintentar\u00E1 a las 14:05."}},
      {"down, then the key refused: news",
       {{0, down(2)}, {30 * kSec, down(2, key_refused())}, {70 * kSec, down(2, key_refused())}},
       {"0s El servicio no responde | 2 ficheros esperan. Se reintentar\u00E1 a las 14:05.",
        "70s El servicio no acepta la clave de API | Revisa la clave en Configuraci\u00F3n; se "
        "genera en el portal de Marbo \u2192 Claves de API. 2 ficheros esperan."}},
      {"a reminder every four hours while it lasts",
       down_for_a_day,
       {"0s El servicio no responde | 50 ficheros esperan. Se reintentar\u00E1 a las 14:05.",
        "14400s El servicio no responde | 50 ficheros esperan. Se reintentar\u00E1 a las 14:05.",
        "28800s El servicio no responde | 50 ficheros esperan. Se reintentar\u00E1 a las "
        "14:05."}},
      {"over within the minute of its start waits for the minute",
       {{0, down(1)}, {10 * kSec, delivered(1)}, {30 * kSec}, {61 * kSec}},
       {"0s El servicio no responde | 1 fichero espera. Se reintentar\u00E1 a las 14:05.",
        "61s Todo enviado: 1 fichero | "}},
      {"20 refused in one scan: one notification once it has ended",
       twenty_refused_in_one_scan,
       {"21s 20 ficheros rechazados | pedido_0.edi, pedido_1.edi, pedido_2.edi, \u2026"}},
      {"more refused than the view was given names of",
       {{0,
         [](Observation& o) {
           o.refused = 7;
           o.refused_names = {"a.edi", "b.edi"};
         }}},
       {"0s 7 ficheros rechazados | a.edi, b.edi, \u2026"}},
      {"refusals of scans within a minute go together",
       {{0, refused({"a.edi"}, false)},
        {20 * kSec, refused({"b.edi"}, false)},
        {40 * kSec, refused({"c.edi"}, false)},
        {60 * kSec}},
       {"0s 1 fichero rechazado | a.edi", "60s 2 ficheros rechazados | b.edi, c.edi"}},
      {"the most pressing first, the rest a minute apart",
       {{0,
         [](Observation& o) {
           down(3)(o);
           refused({"x.edi"}, false)(o);
           o.folder_problem = "/datos/salida no existe";
         }},
        {60 * kSec,
         [](Observation& o) {
           down(3)(o);
           o.folder_problem = "/datos/salida no existe";
         }},
        {120 * kSec,
         [](Observation& o) {
           down(3)(o);
           o.folder_problem = "/datos/salida no existe";
         }},
        {180 * kSec,
         [](Observation& o) {
           down(3)(o);
           o.folder_problem = "/datos/salida no existe";
         }}},
       {"0s El servicio no responde | 3 ficheros esperan. Se reintentar\u00E1 a las 14:05.",
        "60s No se puede vigilar la carpeta | /datos/salida no existe",
        "120s 1 fichero rechazado | x.edi"}},
      {"a folder problem is told once while it lasts, and again when it comes back",
       {{0, [](Observation& o) { o.folder_problem = "/m no existe"; }},
        {2 * kMin, [](Observation& o) { o.folder_problem = "/m no existe"; }},
        {4 * kMin},
        {6 * kMin, [](Observation& o) { o.folder_problem = "/m no existe"; }}},
       {"0s No se puede vigilar la carpeta | /m no existe",
        "360s No se puede vigilar la carpeta | /m no existe"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(told(c.moments), c.expected) << c.what;
  }
}

TEST(Notices, SwitchedOffNothingGoesOutAndATroubleThatLastsIsToldWhenOn) {
  NoticeMemory memory;
  Observation o;
  o.wait = service_down();
  o.pendientes = 4;
  refused({"a.edi"}, false)(o);
  EXPECT_FALSE(notice_step(memory, o, false).notice);
  o.refused = 0;
  o.now_ms = 10 * kMin;
  const std::optional<TrayNotice> n = notice_step(memory, o, true).notice;
  ASSERT_TRUE(n);
  EXPECT_EQ(n->title, "El servicio no responde") << "the refusal was dropped, the trouble holds";
  o.now_ms = 20 * kMin;
  EXPECT_FALSE(notice_step(memory, o, true).notice);
}

TEST(Notices, TheIconSaysTheStateInItsLookAndWords) {
  struct Case {
    const char* what;
    std::function<void(Observation&)> looks;
    TrayLook look;
    std::string tooltip;
    bool waiting;
  } cases[] = {
      {"all well",
       [](Observation& o) {
         o.subidos_hoy = 14;
         o.pendientes = 2;
       },
       TrayLook::well, "Brivola Dorarodu \u00B7 14 subidos hoy \u00B7 2 en carpeta", false},
      {"sending", [](Observation& o) { o.sending = true; }, TrayLook::sending,
       "Brivola Dorarodu \u00B7 0 subidos hoy \u00B7 0 en carpeta", false},
      {"not watching", [](Observation& o) { o.watching = false; }, TrayLook::well,
       "Brivola Dorarodu \u00B7 0 subidos hoy \u00B7 0 en carpeta \u00B7 sin vigilar", false},
      {"waiting for the service, even while sending",
       [](Observation& o) {
         down(12)(o);
         o.sending = true;
       },
       TrayLook::attention,
       "Brivola Dorarodu \u00B7 el servicio no responde \u00B7 12 esperan \u00B7 pr\u00F3ximo "
       "intento a las 14:05",
       true},
      {"the key refused", down(3, key_refused()), TrayLook::attention,
       "Brivola Dorarodu \u00B7 el servicio no acepta la clave de API \u00B7 revisa la "
       "configuraci\u00F3n",
       true},
      {"the folder gone", [](Observation& o) { o.folder_problem = "/m no existe"; },
       TrayLook::attention, "Brivola Dorarodu \u00B7 /m no existe", false},
      {"files refused that the page has not shown",
       [](Observation& o) {
         refused({"a.edi", "b.edi"}, false)(o);
         o.refused_unseen = 2;
       },
       TrayLook::attention,
       "Brivola Dorarodu \u00B7 0 subidos hoy \u00B7 0 en carpeta \u00B7 2 rechazados", false},
  };
  for (const Case& c : cases) {
    NoticeMemory memory;
    Observation o;
    o.watching = true;
    c.looks(o);
    const TrayState icon = notice_step(memory, o, true).icon;
    EXPECT_EQ(icon.look, c.look) << c.what;
    EXPECT_EQ(icon.tooltip, c.tooltip) << c.what;
    EXPECT_EQ(icon.waiting, c.waiting) << c.what;
    EXPECT_EQ(icon.watching, o.watching) << c.what;
  }
}

TEST(Notices, RefusedFilesNeedTheUserUntilTheyLook) {
  NoticeMemory memory;
  Observation o;
  o.watching = true;
  refused({"a.edi"}, false)(o);
  o.refused_unseen = 1;
  EXPECT_EQ(notice_step(memory, o, true).icon.look, TrayLook::attention);
  o.refused = 0;
  o.now_ms = kHour;
  EXPECT_EQ(notice_step(memory, o, true).icon.look, TrayLook::attention) << "still unseen";
  o.refused_unseen = 0;
  EXPECT_EQ(notice_step(memory, o, true).icon.look, TrayLook::well);
}

}  // namespace
