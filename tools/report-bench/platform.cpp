#include "tools/report-bench/platform.h"

namespace reportbench {

std::unique_ptr<ahu::test::Server> StartPlatform(const std::string& brokerAddress) {
  auto server = std::make_unique<ahu::test::Server>();
  const std::string registered =
      R"({"code":0,"message":"","data":{"device_id":4660,"device_secret":"bench-secret",)"
      R"("device_key":"bench-key","device_identifier":"report-bench"}})";
  const std::string authenticated = R"({"code":0,"message":"","data":{"access_token":"0a1b2c3d",)"
                                    R"("access_addr":")" +
                                    brokerAddress + R"("}})";
  server->SetHandler([registered, authenticated](const ahu::test::Request& request) {
    if (request.target.ends_with("/registration")) return ahu::test::Json(registered);
    if (request.target.ends_with("/authentication")) return ahu::test::Json(authenticated);
    return ahu::test::Json(R"({"code":404,"message":"unknown path"})", 404);
  });
  return server;
}

}  // namespace reportbench
