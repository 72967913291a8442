/*
 * Keeps at most one wait record under its mutex: starting replaces it whole, ending clears it, a
 * retry only zeroes its due time.
 */
#include "core/service_wait.h"

#include <utility>

std::optional<Wait> wait_view(ServiceWait& w) {
  std::lock_guard<std::mutex> lock(w.mu);
  return w.wait;
}

void wait_start(ServiceWait& w, Wait wait) {
  std::lock_guard<std::mutex> lock(w.mu);
  w.wait = std::move(wait);
}

void wait_end(ServiceWait& w) {
  std::lock_guard<std::mutex> lock(w.mu);
  w.wait.reset();
}

void wait_retry_now(ServiceWait& w) {
  std::lock_guard<std::mutex> lock(w.mu);
  if (w.wait) w.wait->hasta_ms = 0;
}
