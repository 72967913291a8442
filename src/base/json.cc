#include "base/json.h"

#include <set>
#include <vector>

namespace {

// Builds the DOM through nlohmann's SAX interface, which lets the reader see
// what nlohmann's own parser would silently accept: a repeated key (which it
// overwrites) and unbounded nesting.
class StrictBuilder {
 public:
  explicit StrictBuilder(json* root) : root_(root) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  // Only a text with a minus sign arrives here: "-0" is the same zero as "0",
  // which is what its written form reads as.
  bool number_integer(json::number_integer_t v) {
    return v < 0 ? put(json(v)) : put(json(static_cast<json::number_unsigned_t>(v)));
  }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
  bool string(std::string& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(json::object()); }
  bool key(std::string& k) {
    Frame& f = stack_.back();
    if (!f.keys.insert(k).second) return false;  // repeated key
    f.pending_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Frame {
    json* value;
    std::set<std::string> keys;
    std::string pending_key;
  };

  // Places `v` where the parser is: the root, the next array item, or the
  // member of the last key. Returns where it went.
  json* place(json&& v) {
    if (stack_.empty()) {
      *root_ = std::move(v);
      return root_;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    json& slot = (*f.value)[f.pending_key];
    slot = std::move(v);
    return &slot;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json&& container) {
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) return false;
    json* where = place(std::move(container));
    stack_.push_back(Frame{where, {}, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  json* root_;
  std::vector<Frame> stack_;
};

}  // namespace

std::optional<json> json_parse(std::string_view text) {
  // nlohmann skips a leading byte-order mark; here it is content.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  json root;
  StrictBuilder builder(&root);
  bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::nullopt;
  return root;
}

std::string json_dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string json_dump_pretty(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}
