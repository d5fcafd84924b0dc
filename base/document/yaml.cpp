// YAML into the common tree. yaml-cpp leaves scalars untyped; plain scalars are typed
// here by the YAML 1.2 core schema, so that "Port: 9000" is a number and
// "Debug: true" a boolean, while a quoted "9000" stays text.
//
// The tree is built from the parser's events rather than from yaml-cpp's own node
// graph. That graph shares an anchored node among its aliases, so a walk over it
// expands them all: nested aliases grow tenfold per level, and a 303-byte document
// came to 881 MB. Here every alias is expanded as it comes, against a budget.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/document/formats.h"

namespace ahu::document {
namespace {

using nlohmann::json;

bool OneOf(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

template <class T>
bool ParseWhole(std::string_view s, T& out, int base = 10) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

bool ParseWhole(std::string_view s, double& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool Digits(std::string_view s, bool (*digit)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!digit(c)) return false;
  }
  return true;
}
bool Dec(char c) { return c >= '0' && c <= '9'; }
bool Oct(char c) { return c >= '0' && c <= '7'; }
bool HexDigit(char c) { return Dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view WithoutSign(std::string_view s) {
  if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
  return s;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool FloatSyntax(std::string_view s) {
  s = WithoutSign(s);
  size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  if (e != std::string_view::npos && !Digits(WithoutSign(s.substr(e + 1)), Dec)) return false;
  size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos) return Digits(mantissa, Dec);
  std::string_view whole = mantissa.substr(0, dot), fraction = mantissa.substr(dot + 1);
  if (whole.empty()) return Digits(fraction, Dec);
  return Digits(whole, Dec) && (fraction.empty() || Digits(fraction, Dec));
}

// An integer of the core schema: decimal (with sign), 0o octal or 0x hexadecimal.
std::optional<json> Integer(const std::string& s) {
  std::string_view v = s;
  uint64_t u = 0;
  if (v.starts_with("0o") && Digits(v.substr(2), Oct) && ParseWhole(v.substr(2), u, 8)) return u;
  if (v.starts_with("0x") && Digits(v.substr(2), HexDigit) && ParseWhole(v.substr(2), u, 16)) {
    return u;
  }
  if (!Digits(WithoutSign(v), Dec)) return std::nullopt;
  if (v.starts_with('+')) v.remove_prefix(1);
  int64_t i = 0;
  if (ParseWhole(v, i)) return i;
  if (ParseWhole(v, u)) return u;
  double d = 0;  // beyond 64 bits: kept as a number, like any other parser would
  if (ParseWhole(v, d)) return d;
  return std::nullopt;
}

std::optional<json> Float(const std::string& s) {
  if (OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}))
    return std::numeric_limits<double>::infinity();
  if (OneOf(s, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (OneOf(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  if (!FloatSyntax(s)) return std::nullopt;
  std::string_view text = s;
  if (text.starts_with('+')) text.remove_prefix(1);
  double d = 0;
  if (ParseWhole(text, d)) return d;
  return std::nullopt;
}

json PlainScalar(const std::string& s) {
  if (OneOf(s, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (OneOf(s, {"true", "True", "TRUE"})) return true;
  if (OneOf(s, {"false", "False", "FALSE"})) return false;
  if (auto i = Integer(s)) return *i;
  if (auto f = Float(s)) return *f;
  return s;
}

// A document that the tree builder refuses: over its budget, or with an alias of a node
// that contains the alias (whose value is not known yet).
struct Refused {
  const char* reason;
};

// A collection that is a mapping's key reads as its YAML text, written from its events
// as yaml-cpp writes a node (its EmitFromEvents, which the library does not export).
class KeyWriter final : public YAML::EventHandler {
 public:
  std::string Text() const { return out_.c_str(); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    node("", anchor);
    out_ << YAML::Null;
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    node("", 0);
    out_ << YAML::Alias(std::to_string(anchor));
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    node(tag, anchor);
    out_ << text;
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    node(tag, anchor);
    styled(style);
    out_ << YAML::BeginSeq;
    waiting_.push_back(Waiting::Entry);
  }
  void OnSequenceEnd() override {
    out_ << YAML::EndSeq;
    waiting_.pop_back();
  }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    node(tag, anchor);
    styled(style);
    out_ << YAML::BeginMap;
    waiting_.push_back(Waiting::Key);
  }
  void OnMapEnd() override {
    out_ << YAML::EndMap;
    waiting_.pop_back();
  }

 private:
  enum class Waiting { Entry, Key, Value };

  void node(const std::string& tag, YAML::anchor_t anchor) {
    if (!waiting_.empty() && waiting_.back() != Waiting::Entry) {
      const bool key = waiting_.back() == Waiting::Key;
      out_ << (key ? YAML::Key : YAML::Value);
      waiting_.back() = key ? Waiting::Value : Waiting::Key;
    }
    if (!tag.empty() && tag != "?" && tag != "!") out_ << YAML::VerbatimTag(tag);
    if (anchor != 0) out_ << YAML::Anchor(std::to_string(anchor));
  }
  void styled(YAML::EmitterStyle::value style) {
    if (style == YAML::EmitterStyle::Block) out_ << YAML::Block;
    if (style == YAML::EmitterStyle::Flow) out_ << YAML::Flow;
  }

  YAML::Emitter out_;
  std::vector<Waiting> waiting_;
};

// Builds the tree from the events of one document. Every value costs one unit and every
// byte of text (scalars and keys) one more; an alias costs what its node cost, since
// its value is copied. Beyond `budget` units the document is refused.
class TreeBuilder final : public YAML::EventHandler {
 public:
  explicit TreeBuilder(size_t budget) : budget_(budget) {}

  json Take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (key_) key_->OnNull(mark, anchor);
    charge(1);
    if (anchor != 0) remember(anchor, nullptr, "~", 1);
    keyPosition() ? setKey("~") : place(nullptr);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    if (key_) key_->OnScalar(mark, tag, anchor, text);
    charge(1 + text.size());
    // Quoted scalars carry the tag "!"; an explicit !!str is text as well.
    json value = tag == "!" || tag == "tag:yaml.org,2002:str" ? json(text) : PlainScalar(text);
    if (anchor != 0) remember(anchor, value, text, 1 + text.size());
    keyPosition() ? setKey(text) : place(std::move(value));
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (key_) key_->OnAlias(mark, anchor);
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw Refused{"an alias of a node that contains it"};
    const Anchored& node = it->second;
    charge(node.cost);
    if (!keyPosition()) {
      place(json(node.value));
    } else if (node.scalar) {
      setKey(*node.scalar);
    } else {
      // A collection as a key: its JSON text (any invalid UTF-8 in it replaced).
      setKey(node.value.dump(-1, ' ', false, json::error_handler_t::replace));
    }
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    const bool isKey = open();
    if (key_) key_->OnSequenceStart(mark, tag, keyAnchor(anchor), style);
    push(json::array(), anchor, isKey);
  }
  void OnSequenceEnd() override {
    if (key_) key_->OnSequenceEnd();
    close();
  }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    const bool isKey = open();
    if (key_) key_->OnMapStart(mark, tag, keyAnchor(anchor), style);
    push(json::object(), anchor, isKey);
  }
  void OnMapEnd() override {
    if (key_) key_->OnMapEnd();
    close();
  }

 private:
  struct Frame {
    json value;  // the array or object being filled
    YAML::anchor_t anchor;
    size_t costBefore;               // what the document had cost before it opened
    bool isKey;                      // a collection that is a mapping's key
    std::optional<std::string> key;  // in a mapping: the key whose value comes next
  };
  struct Anchored {
    json value;
    std::optional<std::string> scalar;  // the text of a scalar, for its use as a key
    size_t cost;
  };

  void charge(size_t units) {
    cost_ += units;
    if (cost_ > budget_) throw Refused{"aliases expand the document too far"};
  }

  void remember(YAML::anchor_t anchor, const json& value, std::optional<std::string> scalar,
                size_t cost) {
    charge(cost);  // the copy kept here
    anchors_[anchor] = Anchored{value, std::move(scalar), cost};
  }

  bool keyPosition() const {
    return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().key;
  }

  // A collection begins: depth and cost checked, its text collected when it is a key.
  // Keys inside such a key are keys all the same; the outermost one's text is written.
  bool open() {
    CheckDepth(static_cast<int>(stack_.size()) + 1);
    const bool isKey = keyPosition();
    if (isKey && !key_) {
      key_ = std::make_unique<KeyWriter>();
      keyFrame_ = stack_.size();
    }
    return isKey;
  }

  // The anchor as the key's text shows it: yaml-cpp writes none for the key itself.
  YAML::anchor_t keyAnchor(YAML::anchor_t anchor) const {
    return stack_.size() == keyFrame_ ? 0 : anchor;
  }

  void push(json value, YAML::anchor_t anchor, bool isKey) {
    stack_.push_back(Frame{std::move(value), anchor, cost_, isKey, std::nullopt});
    charge(1);
  }

  void close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.anchor != 0) {
      remember(frame.anchor, frame.value, std::nullopt, cost_ - frame.costBefore);
    }
    if (!frame.isKey) {
      place(std::move(frame.value));
      return;
    }
    std::string text;
    if (key_ && stack_.size() == keyFrame_) {
      text = key_->Text();
      key_.reset();
    } else {
      // A key inside a key (seen only where an alias copies the outer one): its JSON text.
      text = frame.value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    charge(text.size());
    setKey(std::move(text));
  }

  void setKey(std::string key) { stack_.back().key = std::move(key); }

  void place(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(value));
    } else {
      top.value[*top.key] = std::move(value);  // a repeated key: the last one wins
      top.key.reset();
    }
  }

  size_t budget_;
  size_t cost_ = 0;
  json root_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  std::unique_ptr<KeyWriter> key_;  // while a collection that is a key is being read
  size_t keyFrame_ = 0;             // where that collection's frame is on the stack
};

// yaml-cpp's reason with the escape it did not know left out ("unknown escape character:
// q", "invalid unicode: 110000"): a part of a quoted scalar of the file.
std::string Reason(const YAML::Exception& e) {
  std::string what = e.what();
  for (const std::string_view quoting :
       {YAML::ErrorMsg::INVALID_ESCAPE, YAML::ErrorMsg::INVALID_UNICODE}) {
    const std::size_t at = what.find(quoting);
    if (at == std::string::npos) continue;
    what.resize(at + quoting.size());
    while (what.ends_with(' ') || what.ends_with(':')) what.pop_back();
    break;
  }
  return what;
}

}  // namespace

Parsed ParseYaml(std::string_view text) {
  if (text.size() > kMaxYamlBytes) return Failed(kYamlTooLarge);
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder(YamlBudget(text.size()));
    parser.HandleNextDocument(builder);
    return Parsed{builder.Take(), {}};
  } catch (const TooDeep&) {
    return Failed(kTooDeep);
  } catch (const Refused& refused) {
    return Failed(refused.reason);
  } catch (const YAML::Exception& e) {
    return Failed(Reason(e));
  }
}

}  // namespace ahu::document
