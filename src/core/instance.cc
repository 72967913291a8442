#include "core/instance.h"

#include <charconv>
#include <string>

#include "net/http_client.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How often a start looks again for the copy it waits for.
constexpr int kLookEveryMs = 50;

// Digits of a decimal number at the front of `text`, taken off it.
std::optional<uint64_t> take_number(std::string_view& text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

// Whether the page of a copy of the program answers on `port` before `deadline`.
bool answers(unsigned port, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  net::HttpRequest request;
  request.method = "GET";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/estado";
  net::HttpLimits limits;
  limits.connect_timeout = left;
  limits.total_timeout = left;
  limits.max_body = 64 * 1024;
  return net::http_exchange(request, limits).status == 200;
}

}  // namespace

fs::path instance_lock_path(const fs::path& dir_datos) { return dir_datos / "instancia.lock"; }

std::optional<unsigned> live_note_port(std::string_view note) {
  const std::optional<uint64_t> port = take_number(note);
  if (!port || *port == 0 || *port > 65535 || !note.starts_with(' ')) return std::nullopt;
  note.remove_prefix(1);
  const std::optional<uint64_t> writer = take_number(note);
  if (!writer || *writer == 0 || note != "\n" || platform::process_gone(*writer)) {
    return std::nullopt;
  }
  return static_cast<unsigned>(*port);
}

Instance claim_instance(const fs::path& dir_datos, InstanceWait wait) {
  const fs::path file = instance_lock_path(dir_datos);
  const Clock::time_point note_deadline = Clock::now() + wait.note;
  std::optional<Clock::time_point> answer_deadline;  // from the first note read
  Instance instance;
  for (;;) {
    switch (platform::try_lock_file(file, &instance.lock)) {
      case platform::TryLock::taken:
        // The note of the copy that held it last is stale from now on; one
        // that stays (the write failed) names a process that is gone.
        (void)platform::rewrite_locked_file(instance.lock, "", file);
        return instance;
      case platform::TryLock::failed:
        return instance;
      case platform::TryLock::held_elsewhere:
        break;
    }
    std::string note;
    const std::optional<unsigned> port =
        platform::read_file(file, &note).ok ? live_note_port(note) : std::nullopt;
    if (port) {
      if (!answer_deadline) answer_deadline = Clock::now() + wait.answer;
      if (answers(*port, *answer_deadline)) {
        instance.running_port = port;
        return instance;
      }
    }
    const Clock::time_point now = Clock::now();
    if (answer_deadline ? now >= *answer_deadline : now >= note_deadline) {
      instance.beside_holder = true;
      return instance;
    }
    platform::sleep_ms(kLookEveryMs);
  }
}

platform::Status announce_instance(Instance& instance, const fs::path& dir_datos, unsigned port) {
  if (!instance.lock.held()) return platform::Status::Ok();
  const std::string note =
      std::to_string(port) + " " + std::to_string(platform::current_process_id()) + "\n";
  platform::Status s =
      platform::rewrite_locked_file(instance.lock, note, instance_lock_path(dir_datos));
  if (!s.ok) instance.lock.release();
  return s;
}

void claim_when_free(Instance& instance, const fs::path& dir_datos, unsigned port,
                     std::chrono::milliseconds every) {
  const fs::path file = instance_lock_path(dir_datos);
  for (;;) {
    platform::sleep_ms(every.count());
    switch (platform::try_lock_file(file, &instance.lock)) {
      case platform::TryLock::taken:
        // A note that cannot be written already let the lock go.
        (void)announce_instance(instance, dir_datos, port);
        return;
      case platform::TryLock::failed:  // the folder is gone: nothing to own
        return;
      case platform::TryLock::held_elsewhere:
        break;
    }
  }
}
