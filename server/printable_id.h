#pragma once
#include <string>

namespace ahu::server {

// An identifier as log lines show it (text::Displayed): the terminal's raw bytes with
// control bytes written as \xHH and a backslash as \\, so that no terminal can break or
// forge a log record, and every printed form names one identifier only.
std::string PrintableId(const std::string& id);

}  // namespace ahu::server
