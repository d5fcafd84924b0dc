// The device server's settings from the configuration file, over the defaults.
#include "base/text/ascii.h"
#include "schema/config_keys.h"
#include "server/server.h"

namespace ahu::server {

ServerTimings ReadServerTimings() {
  ServerTimings timings;
  timings.client.collapseRepeatedErrors = text::EqualsIgnoringAsciiCase(
      schema::ReadText(schema::Key("Server.RepeatedErrors")), "collapse");
  timings.client.registerWithin =
      std::chrono::seconds(schema::ReadCount(schema::Key("Server.RegisterWithin")));
  return timings;
}

}  // namespace ahu::server
