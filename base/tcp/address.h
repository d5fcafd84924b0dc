#pragma once
// Listen and peer addresses follow the host:port rules of base/text/address.h.
#include "base/text/address.h"

namespace ahu::tcp {

using text::AddressError;
using text::HostPort;
using text::JoinHostPort;
using text::SplitHostPort;

}  // namespace ahu::tcp
