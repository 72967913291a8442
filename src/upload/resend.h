// Sending a refused file again, as a person asks from the history: the file
// the record names, still in "uploaded/rechazados" of the watched folder,
// goes as the scan sends a file and is filed by the new verdict, as the
// scan files it (disposal.h): to "uploaded" when the service takes it;
// otherwise it stays in "rechazados". Either way the attempt is recorded.
//
// The name comes from outside the program and picks a file: only a plain
// name of an entry of "rechazados" that is a regular file there, not a
// link, is ever opened.
//
// Thread-safety: any thread, many at once. One send of a file at a time in
// this process; a second one asked for meanwhile is refused (ResendEnd::busy).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "history/history.h"

struct AppState;
struct Settings;

// Whether `name` names an entry of a folder and nothing else: valid UTF-8,
// no separator of any system ("/" and "\"), no NUL, not made of dots and
// spaces alone (".", "..", "" and what Windows reads as them), and no root
// of its own (on Windows "C:x" is one).
bool is_plain_file_name(std::string_view name);

// The path of the refused file `name` of these settings' watched folder,
// when the name is plain and a regular file (not a link) stands there.
std::optional<std::filesystem::path> refused_file(const Settings& ajustes, std::string_view name);

enum class ResendEnd {
  sent,       // `record` tells what came of it
  bad_name,   // not a plain name
  not_there,  // no such regular file in "rechazados" (or no watched folder)
  busy,       // this file is being sent already, or another program writes it
  no_key,     // no API key: nothing was sent nor recorded
};

struct Resent {
  ResendEnd end = ResendEnd::sent;
  std::optional<UploadRecord> record;
};

// Sends the refused file `name` again and files it by the verdict.
Resent resend_refused(AppState& state, std::string_view name);
