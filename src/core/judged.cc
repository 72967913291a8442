#include "core/judged.h"

#include <utility>

void judged_note(Judged& j, bool delivered, const std::string& name) {
  std::lock_guard lock(j.mu);
  if (delivered) {
    ++j.news.delivered;
    return;
  }
  ++j.news.refused;
  if (j.news.refused_names.size() < kJudgedNamesKept) j.news.refused_names.push_back(name);
}

JudgedNews judged_take(Judged& j) {
  std::lock_guard lock(j.mu);
  return std::exchange(j.news, {});
}
