// Command line of varnholt-emulator: which machines and decoys to present,
// how they behave, what to record, and the program to run beside them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "emulator/machine/machine_config.h"

namespace varnholt::emulator {

// Exit codes of the runner itself; otherwise it exits with the program's status.
inline constexpr int RUNNER_EXIT_ERROR = 125;       // bad options, no emulation, records not written
inline constexpr int RUNNER_EXIT_CANNOT_RUN = 127;  // the program could not be started
inline constexpr int RUNNER_EXIT_SIGNAL_BASE = 128;  // + signal number, when the program was killed
// --replay: the program did not talk as the recording did (whatever its own status).
inline constexpr int RUNNER_EXIT_REPLAY_DIFFERED = 120;

struct RunnerOptions {
  std::vector<MachineConfig> machines;
  // Per machine: how long after the program starts it is plugged in; none: from the start.
  std::vector<std::optional<std::chrono::milliseconds>> plugAt;
  std::vector<DeviceConfig> decoys;
  std::string recordFrames;   // empty: not recorded
  std::string recordImage;
  std::size_t imageMachine = 0;  // whose image goes to recordImage
  std::string recordSummary;
  // --replay FILE: the one machine is the recorded one, played back.
  std::string replay;
  std::string replayImage;   // frames recorded by reference are compared with this image
  double replaySpeed = 1.0;  // recorded delays are divided by this
  bool verbose = false;
  bool help = false;
  // --import-usbmon CAPTURE --device DEVICE -o OUT: a capture made into a
  // recording; nothing is emulated and no program runs.
  std::string importUsbmon;
  std::string importDevice;
  std::string importOutput;
  std::vector<std::string> program;  // PROGRAM ARGS...
};

struct ParsedRunnerOptions {
  RunnerOptions options;
  std::string error;  // empty when the command line was good
};

// The gadget takes the same machine options without a program to run.
ParsedRunnerOptions ParseRunnerOptions(const std::vector<std::string>& args, bool wantProgram = true);

std::string RunnerUsage();

}  // namespace varnholt::emulator
