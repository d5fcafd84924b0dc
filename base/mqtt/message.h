#pragma once
#include <string>

namespace ahu::mqtt {

// An application message as delivered to the message handler.
struct Message {
  std::string topic;
  std::string payload;
};

}  // namespace ahu::mqtt
