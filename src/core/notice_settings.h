// avisos.json in the data folder: whether the program sends system
// notifications. A file of its own, like red.json, so that settings.json
// keeps its keys. Missing, unreadable or invalid, notifications are on.
//
// Thread-safety: pure functions and file reads; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

struct NoticeSettings {
  bool avisos = true;  // "avisos"

  bool operator==(const NoticeSettings&) const = default;
};

std::filesystem::path notice_settings_path(const std::filesystem::path& dir_datos);

// A record from JSON text: an object whose key "avisos", if there, is a
// boolean; other keys are skipped. Nothing when the text is not valid.
std::optional<NoticeSettings> parse_notice_settings(std::string_view text);

json notice_settings_json(const NoticeSettings& n);

// The file's text, as red.json's: two-space indent, LF line ends.
std::string notice_settings_text(const NoticeSettings& n);

// The record of avisos.json, or the defaults. Never writes anything.
NoticeSettings load_notice_settings(const std::filesystem::path& dir_datos);
