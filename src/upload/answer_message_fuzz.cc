// Fuzz target of the message drawn from the service's answer body
// (fuzz/corpus/answer_message). The message is valid UTF-8 whatever the
// bytes, since it goes to the page and the history; a body that is not a JSON
// object gives its trimmed text when that is at most 300 bytes long, else as
// much of it as fits 300 bytes in whole characters and "…".
#include <optional>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "fuzz.h"
#include "upload/service_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz_bytes(data, size);
  const std::string message = answer_message(body);
  FUZZ_CHECK(is_valid_utf8(message));

  const std::string repaired = to_valid_utf8(body);
  if (std::optional<json> v = json_parse(repaired); !v || !v->is_object()) {
    const std::string_view text = trim_unicode(repaired);
    if (text.size() <= 300) {
      FUZZ_CHECK(message == text);
    } else {
      // Cut at a character's start: at most three bytes of the 300 are lost.
      const std::string_view ellipsis = "\u2026";
      FUZZ_CHECK(message.ends_with(ellipsis));
      const std::string_view cut(message.data(), message.size() - ellipsis.size());
      FUZZ_CHECK(cut.size() <= 300 && cut.size() >= 297 && text.starts_with(cut));
    }
  }
  return 0;
}
