#include "server/repeated_errors.h"

namespace ahu::server {

RepeatedErrors::Decision RepeatedErrors::Failed(Clock::time_point now, Clock::duration span) {
  if (run_ == 0) {
    run_ = 1;
    sinceLine_ = 0;
    lastLine_ = now;
    return {Line::full};
  }
  ++run_;
  ++sinceLine_;
  if (now - lastLine_ < span) return {Line::none};
  const uint32_t repeated = sinceLine_;
  sinceLine_ = 0;
  lastLine_ = now;
  return {Line::summary, repeated};
}

uint32_t RepeatedErrors::Ended() {
  const uint32_t run = run_;
  run_ = 0;
  sinceLine_ = 0;
  return run;
}

}  // namespace ahu::server
