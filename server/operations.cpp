// Unit operations of a session: each writes one holding register of the unit and, for
// most, asks for the unit's status right after so the platform sees the new state soon.
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "modbus/modbus.h"
#include "server/client.h"
#include "server/registers.h"
#include "server/status.h"

namespace ahu::server {

namespace {

enum class Poll { After, None };

modbus::FrameResult oneRegister(uint16_t address, uint16_t value) {
  const std::array<uint8_t, 2> bytes{static_cast<uint8_t>(value >> 8),
                                     static_cast<uint8_t>(value & 0xFF)};
  return modbus::WriteMultipleRegisters(address, 1, bytes);
}

// Hands `frame` over and then, if asked, a status poll. Stops at the first failed
// hand-off: once the session is closing there is no point in queueing more.
asio::awaitable<Error> submitAll(Client& client, Frame frame, Poll poll) {
  auto write = client.Submit(std::move(frame));
  if (Error err = co_await std::move(write)) co_return err;
  if (poll == Poll::None) co_return Error{};
  auto status = client.Submit(statusPollFrame());
  co_return co_await std::move(status);
}

asio::awaitable<Error> writeRegister(Client& client, uint16_t address, uint16_t value, Poll poll) {
  modbus::FrameResult built = oneRegister(address, value);
  if (built.err) co_return built.err;
  auto submit = submitAll(client, std::move(built.frame), poll);
  co_return co_await std::move(submit);
}

}  // namespace

asio::awaitable<Error> Client::PowerOn() {
  return writeRegister(*this, reg::kPower, 1, Poll::After);
}

// Switching off hands over no status poll; the next regular poll shows the new state.
asio::awaitable<Error> Client::PowerOff() {
  return writeRegister(*this, reg::kPower, 0, Poll::None);
}

asio::awaitable<Error> Client::SetMode(uint16_t mode) {
  return writeRegister(*this, reg::kMode, mode, Poll::After);
}

asio::awaitable<Error> Client::SetNewFan(uint16_t mode) {
  return writeRegister(*this, reg::kNewFan, mode, Poll::After);
}

asio::awaitable<Error> Client::SetFanSpeed(uint16_t speed) {
  return writeRegister(*this, reg::kFanSpeed, speed, Poll::After);
}

asio::awaitable<Error> Client::SetTemp(uint16_t temp) {
  return writeRegister(*this, reg::kSetTemp, temp, Poll::After);
}

asio::awaitable<Error> Client::SetFanGateThreeLevel(uint16_t value) {
  return writeRegister(*this, reg::kFanGateThreeLevel, value, Poll::After);
}

asio::awaitable<Error> Client::SetFanGateFourLevel(uint16_t value) {
  return writeRegister(*this, reg::kFanGateFourLevel, value, Poll::After);
}

asio::awaitable<Error> Client::SetFanGateFiveLevel(uint16_t value) {
  return writeRegister(*this, reg::kFanGateFiveLevel, value, Poll::After);
}

// Register 5 takes one valve bit per write: the highest-numbered valve whose field is
// exactly 1 wins. With none set an empty frame goes out, which the session writes as
// nothing and then waits out its answer deadline. No status poll follows.
asio::awaitable<Error> Client::SetValvePower(schema::SetValvePowerReq param) {
  const std::array<uint16_t, 5> valves{param.Valve1, param.Valve2, param.Valve3, param.Valve4,
                                       param.Valve5};
  Frame frame;
  for (std::size_t i = 0; i < valves.size(); ++i) {
    if (valves[i] != 1) continue;
    modbus::FrameResult built = oneRegister(reg::kValvesAndGates, reg::kValveBits[i]);
    if (built.err) co_return built.err;
    frame = std::move(built.frame);
  }
  auto submit = submitAll(*this, std::move(frame), Poll::None);
  co_return co_await std::move(submit);
}

}  // namespace ahu::server
