#include "core/notice_settings.h"

#include "core/saved_file.h"

namespace {

constexpr char kAvisos[] = "avisos";

}  // namespace

std::filesystem::path notice_settings_path(const std::filesystem::path& dir_datos) {
  return dir_datos / "avisos.json";
}

std::optional<NoticeSettings> parse_notice_settings(std::string_view text) {
  std::optional<json> v = json_parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  NoticeSettings n;
  if (auto it = v->find(kAvisos); it != v->end()) {
    if (!it->is_boolean()) return std::nullopt;
    n.avisos = it->get<bool>();
  }
  return n;
}

json notice_settings_json(const NoticeSettings& n) { return {{kAvisos, n.avisos}}; }

std::string notice_settings_text(const NoticeSettings& n) {
  return json_dump_pretty(ordered_json(notice_settings_json(n)));
}

NoticeSettings load_notice_settings(const std::filesystem::path& dir_datos) {
  std::optional<std::string> text = read_saved_text(notice_settings_path(dir_datos));
  std::optional<NoticeSettings> n = text ? parse_notice_settings(*text) : std::nullopt;
  return n.value_or(NoticeSettings{});
}
