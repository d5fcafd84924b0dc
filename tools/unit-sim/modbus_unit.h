#pragma once
// One simulated unit: a pseudo-terminal whose slave side is served by libmodbus as Modbus
// RTU slave 2 over 84 holding registers, while the model moves the readings once per tick.
// The terminal bridge reads and writes the pty's master side (MasterFd).
#include <chrono>
#include <cstdint>
#include <string>

// libmodbus is included by its own name: "modbus/" in this tree is the gateway's codec.
#include <modbus.h>

#include "stop.h"
#include "unit_model.h"

namespace ahu::unitsim {

inline constexpr int kSlaveAddress = 2;

class ModbusUnit {
 public:
  // Throws std::runtime_error when the pty or the libmodbus context cannot be set up.
  ModbusUnit(std::string id, uint64_t seed, std::chrono::milliseconds tick);
  ~ModbusUnit();
  ModbusUnit(const ModbusUnit&) = delete;
  ModbusUnit& operator=(const ModbusUnit&) = delete;

  int MasterFd() const { return master_; }
  const std::string& SlavePath() const { return slavePath_; }

  // Answers requests and steps the model until the stop signal fires.
  void Run(const StopSignal& stop);

 private:
  void Release();
  void OpenPty();
  void OpenModbus();
  void ServeOne();
  void LogWrites(const uint8_t* request, int length);
  std::span<uint16_t, kRegisterCount> Registers();

  std::string id_;
  std::chrono::milliseconds tick_;
  UnitModel model_;
  int master_ = -1;
  // Held open for the unit's whole life: a pty master reports a hang-up whenever no slave
  // descriptor is open, which would otherwise race libmodbus's open and close.
  int slave_ = -1;
  std::string slavePath_;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* mapping_ = nullptr;
};

}  // namespace ahu::unitsim
