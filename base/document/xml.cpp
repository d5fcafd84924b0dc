/*
 * Turns an XML text into the JSON tree. pugixml parses it first; then Table and Convert call each
 * other down the elements, making objects of those with child elements and strings of the others.
 * Attributes, the root's name and text beside child elements are left out. Table checks the depth
 * before it descends, and ParseXml turns TooDeep into a failed result.
 */
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/document/formats.h"

namespace ahu::document {
namespace {

using nlohmann::json;

bool HasChildElements(const pugi::xml_node& node) {
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_element) return true;
  }
  return false;
}

// CDATA sections can split an element's text, so the pieces are joined; an empty element gives "",
// not null.
std::string Text(const pugi::xml_node& node) {
  std::string out;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

json Convert(const pugi::xml_node& node, int depth);

// Child elements as keys; a name that repeats collects its values in an array (one more
// level for what is inside). One element never converts to an array, so an array
// already in place is such a collection.
json Table(const pugi::xml_node& node, int depth) {
  CheckDepth(depth);
  // Counted up front because the first of several equal names must already allow for the array
  // around it: below a table at depth 1, a repeated child converts at depth 3, a single one at 2.
  std::unordered_map<std::string_view, int> named;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_element) ++named[child.name()];
  }
  json out = json::object();
  for (const auto& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    const bool repeated = named[child.name()] > 1;
    if (repeated) CheckDepth(depth + 1);
    json value = Convert(child, depth + (repeated ? 2 : 1));
    auto it = out.find(child.name());
    if (it == out.end()) {
      out[child.name()] = std::move(value);
    } else if (it->is_array()) {
      it->push_back(std::move(value));
    } else {
      *it = json::array({std::move(*it), std::move(value)});
    }
  }
  return out;
}

json Convert(const pugi::xml_node& node, int depth) {
  return HasChildElements(node) ? Table(node, depth) : json(Text(node));
}

}  // namespace

Parsed ParseXml(std::string_view text) {
  pugi::xml_document doc;
  auto result = doc.load_buffer(text.data(), text.size(),
                                pugi::parse_default | pugi::parse_trim_pcdata, pugi::encoding_utf8);
  if (!result) {
    return Failed(std::string(result.description()) + " at offset " +
                  std::to_string(result.offset));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return Failed("no root element");
  try {
    // Calling Table, not Convert, makes the result an object even when the root holds only text.
    return Parsed{Table(root, 1), {}};
  } catch (const TooDeep&) {
    return Failed(kTooDeep);
  }
}

}  // namespace ahu::document
