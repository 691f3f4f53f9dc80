// What the runner writes when the program beside the machines has ended.
#pragma once

#include <string>
#include <vector>

#include "emulator/machine/machine_config.h"
#include "emulation/recording_player.h"

namespace varnholt::emulator {

// One line per frame: "LOCATION INDEX HEX", in the order each machine received them.
std::string FormatFramesText(const std::vector<DeviceReport>& devices);

// Every device with its counts, the program's exit status, and with a
// recording played back its verdict: one JSON line.
std::string FormatSummaryJson(const std::vector<DeviceReport>& devices, int exitStatus,
                              const emulation::RecordingPlayer* replay = nullptr);

// Writes bytes to path; false when it could not.
bool WriteFile(const std::string& path, const std::string& bytes);

}  // namespace varnholt::emulator
