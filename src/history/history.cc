// Placeholder until the history log lands.
#include "history/history.h"

std::filesystem::path history_path(const std::filesystem::path& d) { return d / "history.jsonl"; }
std::string history_line(const Reg&) { return {}; }
std::optional<Reg> parse_history_line(std::string_view) { return std::nullopt; }
void history_append(const std::filesystem::path&, const Reg&) {}
std::vector<Reg> history_read(const std::filesystem::path&, size_t) { return {}; }
Figures history_figures(const std::filesystem::path&, int64_t) { return {}; }
