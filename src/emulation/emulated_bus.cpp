// Placeholder until the player moves here: refuses every recording.
#include "emulation/emulated_bus.h"

namespace varnholt::emulation {

class EmulatedBus::State {};

std::variant<EmulatedMachineSource, std::string> ParseEmulateAt(std::string_view) {
  return std::string("--emulate-at is not available yet");
}

std::variant<std::unique_ptr<EmulatedBus>, std::string> EmulatedBus::Load(const std::vector<EmulatedMachineSource>&) {
  return std::string("--emulate is not available yet");
}

EmulatedBus::EmulatedBus(std::shared_ptr<State> state) : m_state(std::move(state)) {}
EmulatedBus::~EmulatedBus() = default;
std::vector<UsbDeviceInfo> EmulatedBus::ListDevices() { return {}; }
std::unique_ptr<DeviceLink> EmulatedBus::MakeLink(const UsbLinkOptions&, std::optional<std::uint8_t>) { return nullptr; }
bool EmulatedBus::WatchDeviceChanges() { return false; }
bool EmulatedBus::WaitForDeviceChange(std::chrono::milliseconds) { return false; }
void EmulatedBus::WakeDeviceWait() {}
std::optional<std::string> EmulatedBus::TakeWatchProblem() { return std::nullopt; }
std::string EmulatedBus::FirstDifference(const std::string&) const { return {}; }

}  // namespace varnholt::emulation
