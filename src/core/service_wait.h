// Whether the watched folder's files wait for the service, and why: what
// the last scan decided when the service could take no file (down, busy,
// refusing the key), for the watch loop that keeps to it and for the status
// answer and the page that show it. Nothing while all is well.
//
// Thread-safety: every function may be called from any thread. One mutex
// guards the record and is never held across other work.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

struct Wait {
  // What it waits for, for the page to tell apart: "sin-respuesta",
  // "ocupado", "clave", "direccion", "desvio" or "fallo".
  std::string motivo;
  std::string causa;     // the same in words, for people
  uint16_t http = 0;     // the status of the answer that started it; 0 when none came
  int64_t hasta_ms = 0;  // Unix milliseconds of the next attempt
  uint32_t fallos = 0;   // attempts that failed in a row
};

struct ServiceWait {
  std::mutex mu;
  std::optional<Wait> wait;  // guarded by mu
};

std::optional<Wait> wait_view(ServiceWait& w);
void wait_start(ServiceWait& w, Wait wait);
// All is well again: nothing waits.
void wait_end(ServiceWait& w);
// The next attempt is due at once (the user asked, or saved what may mend
// the cause). What failed so far is kept, so that a failure of it waits
// longer still.
void wait_retry_now(ServiceWait& w);
