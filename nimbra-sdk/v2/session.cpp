#include "nimbra-sdk/v2/session.h"

namespace nimbra::v2 {

// Only the io thread calls this (Connect, Close's posted half, commandHandler), so the
// lazy creation needs no lock.
Gateway::Session& Gateway::session() {
  if (!session_) session_ = std::make_shared<Session>(io_);
  return *session_;
}

}  // namespace nimbra::v2
