// Machines without hardware: each recording given is one machine on a bus
// inside the process, with the recorded place, ids, product and serial,
// answering the program's frames as it answered then (replies, delays,
// silences, RETRY, unplug). A frame that differs from the recording ends the
// conversation: the machine falls silent, and FirstDifference says where.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "link/machine_bus.h"

namespace varnholt::emulation {

struct EmulatedMachineSource {
  std::string path;                     // the recording, as the bytes given
  std::chrono::milliseconds arrival{0};  // plugged in this long after the bus was made
};

// "SECONDS:FILE", split at the first colon so that FILE may hold any
// character; SECONDS is a decimal number, 0 or more. Either the source or
// why it is refused, safe to print.
std::variant<EmulatedMachineSource, std::string> ParseEmulateAt(std::string_view text);

class EmulatedBus final : public MachineBus {
 public:
  // Reads every recording and checks that it can be played; the arrival
  // clock starts here. Refuses, with a sentence naming the file, the first
  // that cannot be played, and two recordings of machines at one place.
  static std::variant<std::unique_ptr<EmulatedBus>, std::string> Load(const std::vector<EmulatedMachineSource>& sources);
  ~EmulatedBus() override;
  EmulatedBus(const EmulatedBus&) = delete;
  EmulatedBus& operator=(const EmulatedBus&) = delete;

  bool Emulated() const override { return true; }
  std::string Problem() const override { return {}; }
  std::vector<UsbDeviceInfo> ListDevices() override;
  std::unique_ptr<DeviceLink> MakeLink(const UsbLinkOptions& options,
                                       std::optional<std::uint8_t> address = std::nullopt) override;
  bool WatchDeviceChanges() override;
  bool WaitForDeviceChange(std::chrono::milliseconds timeout) override;
  void WakeDeviceWait() override;
  std::optional<std::string> TakeWatchProblem() override;
  std::string FirstDifference(const std::string& location) const override;

  class State;

 private:
  explicit EmulatedBus(std::shared_ptr<State> state);
  // Shared with the links it made, so that a link may outlive the bus.
  std::shared_ptr<State> m_state;
};

}  // namespace varnholt::emulation
