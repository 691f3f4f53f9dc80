// The command-line tool's commands; each returns the process exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulation/emulated_bus.h"

namespace varnholt::cli {

struct UpdateOptions {
  std::string imagePath;
  std::string deviceLocation;  // "BUS-PORT" as `list` prints it; empty: every machine
  std::string serial;          // the machine's serial number; empty: any
  std::string expectSha256;    // lower-case hex; empty: any image
  bool json = false;
  bool quiet = false;    // only errors and the result
  bool verbose = false;  // every frame and reply on stderr
  double timeoutSeconds = 0;  // for the whole update; 0: no limit
  std::string recordPath{};   // --record FILE, as the bytes given; empty: the recordings folder
  // --emulate FILE: recordings played back as the machines, in place of USB.
  std::vector<emulation::EmulatedMachineSource> emulate{};
};

struct StationCommandOptions {
  std::string imagePath;
  std::string expectSha256;  // lower-case hex; empty: any image
  unsigned maxParallel = 0;  // updates at once; 0: no limit
  bool again = false;        // also machines whose serial number already has this image
  unsigned count = 0;        // end once this many machines have ended an update; 0: run until stopped
  bool json = false;
  bool quiet = false;
  double timeoutSeconds = 0;  // for each machine's update, from its first open; 0: no limit
  // --emulate FILE and --emulate-at SECONDS:FILE, in the order given.
  std::vector<emulation::EmulatedMachineSource> emulate{};
};

struct ListOptions {
  bool all = false;
  std::string deviceLocation;
  std::string serial;
  bool json = false;
  std::vector<emulation::EmulatedMachineSource> emulate{};
};

int RunInfo(const std::string& imagePath, bool json);
int RunUpdate(const UpdateOptions& options);
int RunStation(const StationCommandOptions& options);
int RunList(const ListOptions& options);
struct HistoryOptions {
  bool json = false;
  std::string serial;                  // exact match; empty: every machine
  bool failedOnly = false;             // every result but success
  std::optional<std::int64_t> sinceMs; // ended at or after, ms since the epoch (UTC)
};

struct UdevRuleOptions {
  bool install = false;
  // VID, PID given with --id, each once; merged with those already in the rule.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ids;
};

struct WinUsbInfOptions {
  // VID, PID given with --id, each once, in the order given; at least one.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ids;
  std::string outputPath;  // --output FILE, as the bytes given; empty: stdout
  bool force = false;      // replace FILE when it exists
};

int RunUdevRule(const UdevRuleOptions& options);
int RunWinUsbInf(const WinUsbInfOptions& options);
int RunHistory(const HistoryOptions& options);

}  // namespace varnholt::cli
