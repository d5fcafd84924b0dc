#include "server/printable_id.h"

#include "base/text/display.h"

namespace ahu::server {

std::string PrintableId(const std::string& id) { return text::Displayed(id); }

}  // namespace ahu::server
