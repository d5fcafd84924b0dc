#include "modbus_unit.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "console.h"
#include "net.h"

namespace ahu::unitsim {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Binary-clean line: no echo, no CR/NL translation, no flow-control characters, no signals.
void MakeRaw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) Fail("tcgetattr");
  const cc_t vmin = tio.c_cc[VMIN];
  const cc_t vtime = tio.c_cc[VTIME];
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = vmin;
  tio.c_cc[VTIME] = vtime;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) Fail("tcsetattr");
}

int Word(const uint8_t* bytes) { return bytes[0] << 8 | bytes[1]; }

}  // namespace

ModbusUnit::ModbusUnit(std::string id, uint64_t seed, std::chrono::milliseconds tick)
    : id_(std::move(id)), tick_(tick), model_(seed) {
  try {
    OpenPty();
    OpenModbus();
  } catch (...) {
    Release();
    throw;
  }
  model_.Initialise(Registers());
}

ModbusUnit::~ModbusUnit() { Release(); }

void ModbusUnit::Release() {
  if (ctx_ != nullptr) {
    modbus_close(ctx_);
    modbus_free(ctx_);
    ctx_ = nullptr;
  }
  if (mapping_ != nullptr) modbus_mapping_free(mapping_);
  mapping_ = nullptr;
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
  slave_ = master_ = -1;
}

void ModbusUnit::OpenPty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) Fail("posix_openpt");
  if (grantpt(master_) != 0) Fail("grantpt");
  if (unlockpt(master_) != 0) Fail("unlockpt");
  char path[128];
  if (ptsname_r(master_, path, sizeof path) != 0) Fail("ptsname");
  slavePath_ = path;
  slave_ = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) Fail(fmt::format("open {}", slavePath_));
  // Raw before anything can arrive, so that no byte is ever echoed back to the master.
  MakeRaw(slave_);
  SetNonBlocking(master_);
}

void ModbusUnit::OpenModbus() {
  mapping_ = modbus_mapping_new(0, 0, kRegisterCount, 0);
  if (mapping_ == nullptr) Fail("modbus_mapping_new");
  // The baud rate means nothing on a pty; libmodbus needs one to configure the line.
  ctx_ = modbus_new_rtu(slavePath_.c_str(), 115200, 'N', 8, 1);
  if (ctx_ == nullptr) Fail("modbus_new_rtu");
  if (modbus_set_slave(ctx_, kSlaveAddress) != 0) Fail("modbus_set_slave");
  // Run() polls before each receive, so the indication wait only bounds a stray wake-up;
  // the byte timeout bounds the gap inside one request.
  modbus_set_indication_timeout(ctx_, 1, 0);
  modbus_set_byte_timeout(ctx_, 0, 500000);
  modbus_set_response_timeout(ctx_, 1, 0);
  if (modbus_connect(ctx_) != 0) {
    throw std::runtime_error(
        fmt::format("modbus_connect {}: {}", slavePath_, modbus_strerror(errno)));
  }
  // libmodbus sets most line flags itself but leaves input translations (CR to NL) as it
  // found them; set the whole line raw again after its changes.
  MakeRaw(modbus_get_socket(ctx_));
}

std::span<uint16_t, kRegisterCount> ModbusUnit::Registers() {
  return std::span<uint16_t, kRegisterCount>(mapping_->tab_registers, kRegisterCount);
}

void ModbusUnit::Run(const StopSignal& stop) {
  using Clock = std::chrono::steady_clock;
  auto nextStep = Clock::now() + tick_;
  while (!stop.Fired()) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextStep - Clock::now());
    pollfd fds[2] = {{modbus_get_socket(ctx_), POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
    const int n = poll(fds, 2, static_cast<int>(std::max<int64_t>(0, wait.count())));
    if (n < 0 && errno != EINTR) {
      Say("unit {}: serial line poll failed: {}; unit stopped", id_, std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0) break;
    if (n > 0 && fds[0].revents != 0) ServeOne();
    const auto now = Clock::now();
    if (now >= nextStep) {
      model_.Step(Registers());
      // After a long stall, go on from now instead of catching up step after step.
      nextStep = std::max(nextStep + tick_, now);
    }
  }
}

void ModbusUnit::ServeOne() {
  uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
  const int length = modbus_receive(ctx_, request);
  if (length > 0) {
    if (modbus_reply(ctx_, request, length, mapping_) < 0) {
      Say("unit {}: reply failed: {}", id_, modbus_strerror(errno));
    }
    LogWrites(request, length);
    return;
  }
  if (length == 0) return;  // addressed to another slave
  const int error = errno;
  Say("unit {}: bad request: {}", id_, modbus_strerror(error));
  // RTU has no resynchronisation marker: drop whatever follows a garbled request, as a
  // serial slave would when the line goes quiet, so the next request starts clean.
  tcflush(modbus_get_socket(ctx_), TCIFLUSH);
  // Not a protocol error but a failing line: do not spin on it.
  if (error < MODBUS_ENOBASE && error != ETIMEDOUT && error != EINTR) {
    usleep(100000);
  }
}

void ModbusUnit::LogWrites(const uint8_t* request, int length) {
  const int header = modbus_get_header_length(ctx_);
  if (length < header + 5) return;
  const uint8_t* pdu = request + header;
  int first = Word(pdu + 1);
  int count = 0;
  if (pdu[0] == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) {
    count = Word(pdu + 3);
  } else if (pdu[0] == MODBUS_FC_WRITE_SINGLE_REGISTER) {
    count = 1;
  } else {
    return;
  }
  if (request[0] != kSlaveAddress && request[0] != 0) return;
  if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS || first + count > kRegisterCount) {
    Say("unit {}: write of {} register(s) at {} refused", id_, count, first);
    return;
  }
  for (int r = first; r < first + count; ++r) {
    Say("unit {}: register {} <- {}", id_, r, mapping_->tab_registers[r]);
  }
}

}  // namespace ahu::unitsim
