/*
 * Stores the steps of each delivery as lines of JSON that are appended one by one and later
 * reduced to what still matters. journal_line and parse_journal_line are inverses that share the
 * step texts of kSteps, and the parser drops a line unless every field is present and of the right
 * type. A scan's cycle is journal_read, then unfiled_verdicts on the result, and journal_keep to
 * write back the remainder.
 */
#include "upload/journal.h"

#include <cstdint>
#include <map>
#include <type_traits>

#include "base/enum_text.h"
#include "base/json.h"
#include "platform/platform.h"

namespace {

// These texts are stored on disk: after changing one, lines already written with it no longer
// parse and their verdicts are lost.
constexpr EnumTexts<JournalStep> kSteps[] = {{JournalStep::sending, "enviando"},
                                             {JournalStep::delivered, "subido"},
                                             {JournalStep::refused, "rechazado"},
                                             {JournalStep::filed, "archivado"}};

// A JSON integer of `key` that fits T, into *out.
template <typename T>
bool read_number(const json& v, const char* key, T* out) {
  auto it = v.find(key);
  if (it == v.end()) return false;
  if constexpr (std::is_signed_v<T>) {
    if (!it->is_number_integer()) return false;
    // A larger value would wrap when converted: 9223372036854775808 would be read as the lowest
    // negative number.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return false;
    }
  } else if (!it->is_number_unsigned()) {
    return false;
  }
  *out = it->get<T>();
  return true;
}

}  // namespace

std::filesystem::path journal_path(const std::filesystem::path& dir_datos) {
  return dir_datos / "envios.jsonl";
}

std::string journal_line(const JournalEntry& e) {
  const json line = {{"disp", e.stamp.device},
                     {"inodo", e.stamp.inode},
                     {"mtime_ns", e.stamp.mtime_ns},
                     {"paso", enum_text(kSteps, e.paso)},
                     {"ruta", platform::path_text(e.file)},
                     {"tam", e.stamp.size}};
  // JSON escapes a line break inside a string, so this line feed is the only one and journal_read
  // can split on it.
  return json_dump(line) + "\n";
}

std::optional<JournalEntry> parse_journal_line(std::string_view line) {
  std::optional<json> v = json_parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  auto paso = v->find("paso");
  auto ruta = v->find("ruta");
  // The types are checked first because get throws on a value of another type.
  if (paso == v->end() || !paso->is_string() || ruta == v->end() || !ruta->is_string()) {
    return std::nullopt;
  }
  std::optional<JournalStep> step = enum_from_text(kSteps, paso->get<std::string>());
  if (!step) return std::nullopt;
  JournalEntry e;
  e.paso = *step;
  e.file = platform::path_from_text(ruta->get<std::string>());
  if (!read_number(*v, "disp", &e.stamp.device) || !read_number(*v, "inodo", &e.stamp.inode) ||
      !read_number(*v, "mtime_ns", &e.stamp.mtime_ns) || !read_number(*v, "tam", &e.stamp.size)) {
    return std::nullopt;
  }
  return e;
}

Status journal_note(const std::filesystem::path& dir_datos, const JournalEntry& entry) {
  return platform::append_file(journal_path(dir_datos), journal_line(entry),
                               platform::Append::own_line);
}

std::vector<JournalEntry> journal_read(const std::filesystem::path& dir_datos) {
  std::string text;
  std::vector<JournalEntry> entries;
  if (!platform::read_file(journal_path(dir_datos), &text).ok) return entries;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    // On a last line without a line feed `end` is npos, and substr then takes all that remains.
    if (std::optional<JournalEntry> e = parse_journal_line(rest.substr(0, end))) {
      entries.push_back(std::move(*e));
    }
    // Needed for the loop to end: npos + 1 wraps to 0, so remove_prefix would drop nothing and the
    // same line would be read forever.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return entries;
}

std::vector<JournalEntry> unfiled_verdicts(const std::vector<JournalEntry>& entries) {
  std::map<std::filesystem::path, size_t> last;  // file -> its last entry
  // Later entries overwrite earlier ones, leaving the highest index for each file.
  for (size_t i = 0; i < entries.size(); ++i) last[entries[i].file] = i;
  std::vector<JournalEntry> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const JournalEntry& e = entries[i];
    // Only a file's last step counts. With "delivered" at 6 and "sending" at 7 for one file, 6 is
    // skipped here and 7 is no verdict, so the file is left out.
    if (last[e.file] != i) continue;
    if (e.paso == JournalStep::delivered || e.paso == JournalStep::refused) out.push_back(e);
  }
  return out;
}

Status journal_keep(const std::filesystem::path& dir_datos,
                    const std::vector<JournalEntry>& entries) {
  const std::filesystem::path file = journal_path(dir_datos);
  if (entries.empty()) {
    // With nothing to keep, a journal that does not exist is already the wanted result.
    if (!platform::file_info(file)) return Status::Ok();
    return platform::remove_file(file);
  }
  std::string text;
  for (const JournalEntry& e : entries) text += journal_line(e);
  return platform::replace_file(file, text, false);
}
