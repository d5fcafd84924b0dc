#pragma once
// Durations of an MQTT session. The defaults are the production values; tests shrink them.
#include <chrono>

namespace ahu::mqtt {

struct Timings {
  std::chrono::milliseconds keepAlive{30'000};      // sent in CONNECT; ping after this much silence
  std::chrono::milliseconds keepAliveCheck{5'000};  // how often the session is checked
  std::chrono::milliseconds pingLimit{10'000};      // an unanswered ping this old loses the session
  std::chrono::milliseconds connectTimeout{30'000};  // opening the network connection
  std::chrono::milliseconds connackTimeout{10'000};  // waiting for CONNACK once connected
  // Waits after failed attempts: this first, doubling up to retryMax; an accepted
  // CONNACK starts them over (see schedule.h).
  std::chrono::milliseconds retryFirst{1'000};
  std::chrono::milliseconds retryMax{600'000};
  // A session lost sooner than this after its CONNACK spaces the attempts that follow:
  // retryFirst between their starts, doubling with each such session in a row up to
  // spacingMax; a session that stays up longer ends the spacing.
  std::chrono::milliseconds stableSession{10'000};
  std::chrono::milliseconds spacingMax{60'000};
  std::chrono::milliseconds disconnectGrace{250};  // hand-over, then sending, of DISCONNECT
  // Warnings about floods of one kind (messages dropped or skipped, handlers failing): at
  // most one line per this much time, each with the count since the one before.
  std::chrono::milliseconds warningEvery{1'000};
  std::chrono::milliseconds storeDropWarningEvery{60'000};  // the same for the store's drops
};

}  // namespace ahu::mqtt
