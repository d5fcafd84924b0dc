#include "base/json/read.h"

#include <utility>
#include <vector>

#include "base/text/display.h"

namespace ahu::json {
namespace {

using Json = nlohmann::json;

// Builds the first JSON value of a text. Fed by nlohmann's SAX parser in non-strict
// mode, which stops after that value.
class FirstValueBuilder {
 public:
  explicit FirstValueBuilder(const ReadOptions& options) : options_(options) {}

  Json value;
  std::string error;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) {
    return options_.numbersAsDoubles ? put(static_cast<double>(v)) : put(v);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return options_.numbersAsDoubles ? put(static_cast<double>(v)) : put(v);
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t&) { return false; }  // not produced by the text parser
  bool start_object(size_t) { return open(Json::object()); }
  bool start_array(size_t) { return open(Json::array()); }
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    // what() reads "[json.exception.parse_error.101] parse error at ..."; keep the reason.
    std::string_view text = e.what();
    if (auto pos = text.find("] "); text.starts_with('[') && pos != std::string_view::npos) {
      text.remove_prefix(pos + 2);
    }
    // The reason quotes the token it stopped at, which may be a whole unterminated string.
    error = text::Abridged(text);
    return false;
  }

 private:
  // Places a scalar or a new container under the innermost open container (or as the
  // root) and returns where it went. Open containers are never appended to while one of
  // their children is open, so the pointers on the stack stay valid.
  template <class V>
  Json* place(V&& v) {
    if (open_.empty()) {
      value = std::forward<V>(v);
      return &value;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::forward<V>(v));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::forward<V>(v);
    return &slot;
  }
  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(Json container) {
    if (open_.size() >= options_.maxDepth) {
      error = "exceeded maximum nesting depth";
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  const ReadOptions& options_;
  std::vector<Json*> open_;
  std::string key_;
};

}  // namespace

bool ReadFirstValue(std::string_view text, nlohmann::json& value, std::string& error,
                    const ReadOptions& options) {
  FirstValueBuilder builder(options);
  const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                  Json::input_format_t::json, /*strict=*/false);
  if (!ok) {
    error = builder.error.empty() ? "invalid JSON" : std::move(builder.error);
    return false;
  }
  value = std::move(builder.value);
  return true;
}

}  // namespace ahu::json
