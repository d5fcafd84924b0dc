/*
 * Reads the door's settings and works out how many terminal connections fit under the process's
 * open-file limit. OpenFileLimit and OpenDescriptors measure the two figures that
 * DerivedMaxConnections takes as arguments, so the arithmetic itself touches no system state.
 */
#include "server/door.h"

#include <dirent.h>
#include <sys/resource.h>

#include <filesystem>

#include "base/config/config.h"
#include "schema/config_keys.h"

namespace ahu::server {

DoorSettings ReadDoorSettings() {
  DoorSettings settings;
  using schema::Key;
  settings.maxConnections = schema::ReadCount(Key("Server.MaxConnections"));
  settings.reusePort = schema::ReadBool(Key("Server.ReusePort"));
  settings.proxyProtocol = schema::ReadBool(Key("Server.ProxyProtocol"));
  settings.proxyFrom = schema::ReadText(Key("Server.ProxyFrom"));
  settings.maxConnsPerAddr = schema::ReadCount(Key("Server.MaxConnsPerAddr"));
  settings.allowIds = schema::ReadText(Key("Server.AllowIds"));
  settings.drainRate = schema::ReadCount(Key("Server.DrainRate"));
  // An empty value must stay empty, since it means any identifier; joined to the directory it
  // would become a path. With the configuration in /etc/gw, "ids.txt" becomes /etc/gw/ids.txt.
  if (!settings.allowIds.empty() && std::filesystem::path(settings.allowIds).is_relative()) {
    if (const auto file = config::Loaded().file) {
      settings.allowIds = (file->parent_path() / settings.allowIds).string();
    }
  }
  return settings;
}

std::size_t DerivedMaxConnections(uint64_t softLimit, std::size_t openNow) {
  if (softLimit == 0) return 0;
  const uint64_t kept = uint64_t{openNow} + kDescriptorReserve;
  // The comparison comes first because the unsigned subtraction would wrap. A limit of 1024 with
  // 10 open keeps 74 and gives 950; a limit of 74 gives 1, as 0 would mean no cap.
  return softLimit > kept ? static_cast<std::size_t>(softLimit - kept) : 1;
}

std::size_t OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // the directory's own descriptor
}

uint64_t OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

}  // namespace ahu::server
