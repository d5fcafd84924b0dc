#include <ini.h>

#include <string>

#include "base/document/formats.h"

namespace ahu::document {
namespace {

using nlohmann::json;

// Called by inih for every key (and, where inih is built to, for every new section with
// a null name). Continuation lines of a multi-line value arrive as the same key again.
int OnEntry(void* user, const char* section, const char* name, const char* value) {
  json& root = *static_cast<json*>(user);
  json* table = &root;
  if (section != nullptr && *section != '\0') {
    json& t = root[section];
    if (!t.is_object()) t = json::object();
    table = &t;
  }
  if (name == nullptr) return 1;
  json& slot = (*table)[name];
  const char* text = value != nullptr ? value : "";
  if (slot.is_string()) {
    // Appended in place: a value of many lines costs its length, not its length squared.
    slot.get_ref<std::string&>().append("\n").append(text);
  } else {
    slot = text;
  }
  return 1;
}

}  // namespace

Parsed ParseIni(std::string_view text) {
  json root = json::object();
  std::string copy(text);  // inih wants a terminated string
  int line = ini_parse_string(copy.c_str(), &OnEntry, &root);
  if (line > 0) return Failed("syntax error on line " + std::to_string(line));
  if (line < 0) return Failed("cannot read the document");
  return Parsed{std::move(root), {}};
}

}  // namespace ahu::document
