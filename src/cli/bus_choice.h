// The bus a command talks to: recordings played back when --emulate was
// given, the machines on USB otherwise.
#pragma once

#include "cli/output_stream.h"
#include <memory>
#include <vector>

#include "emulation/emulated_bus.h"
#include "link/machine_bus.h"

namespace varnholt::cli {

// Nullptr, with the reason written to err, when a recording cannot be
// played. A USB bus that cannot be used is returned all the same: its
// Problem() says why, and the command decides what that means.
std::unique_ptr<MachineBus> ChooseBus(const std::vector<emulation::EmulatedMachineSource>& emulate, OutputStream* err);

// The bus's devices as a link made with these options numbers them: only the
// machines the --device and --serial filters let through have an index,
// counted from 0 in the bus's order.
std::vector<UsbDeviceInfo> DevicesSeen(MachineBus& bus, const UsbLinkOptions& options);

}  // namespace varnholt::cli
