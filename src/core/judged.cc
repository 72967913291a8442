#include "core/judged.h"

#include <utility>

void judged_note(Judged& j, bool delivered, const std::string& name) {
  std::lock_guard lock(j.mu);
  if (delivered) {
    ++j.news.delivered;
    return;
  }
  ++j.news.refused;
  ++j.unseen;
  if (j.news.refused_names.size() < kJudgedNamesKept) j.news.refused_names.push_back(name);
}

JudgedNews judged_take(Judged& j) {
  std::lock_guard lock(j.mu);
  return std::exchange(j.news, {});
}

uint64_t judged_unseen(Judged& j) {
  std::lock_guard lock(j.mu);
  return j.unseen;
}

uint64_t judged_seen(Judged& j) {
  std::lock_guard lock(j.mu);
  return std::exchange(j.unseen, 0);
}
