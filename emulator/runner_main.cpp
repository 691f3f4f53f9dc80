// varnholt-emulator: runs an unmodified program beside emulated counting
// machines and exits with its status.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "emulator/emulated_bus.h"
#include "emulator/record_files.h"
#include "emulator/runner_options.h"

// Sets up an emulated bus from the command line, runs a program against it and records what the
// devices saw. main parses the options, adds machines and then decoys, and keeps the bus alive
// until the child has ended and the reports are written. RunProgram spawns the child and waits for
// it, while ForwardSignal passes signals on to the process in g_child. The bus must exist before
// ChildEnvironment copies the environment, because the testbed sets UMOCKDEV_DIR there.
extern char** environ;

namespace {

using namespace varnholt::emulator;

constexpr char PRELOAD_SONAME[] = "libumockdev-preload.so.0";
constexpr char ASAN_LINK_ORDER_OFF[] = "verify_asan_link_order=0";

// Shared with the signal handler; 0 means no child. The handler tests for that because kill() with
// pid 0 would signal our whole process group.
volatile pid_t g_child = 0;

void ForwardSignal(int signal) {
  if (g_child > 0) kill(g_child, signal);
}

// Our environment with the preload in front, and ASan told not to mind that
// it is no longer first.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  std::string preload = PRELOAD_SONAME;
  std::string asan = ASAN_LINK_ORDER_OFF;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("LD_PRELOAD=", 0) == 0) {
      const std::string value = entry.substr(std::strlen("LD_PRELOAD="));
      // An inherited value stays behind ours: "libx.so" becomes
      // "libumockdev-preload.so.0:libx.so". Both variables are left out of the copy and added once
      // after the loop, so neither appears twice.
      if (!value.empty()) preload += ":" + value;
    } else if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      const std::string value = entry.substr(std::strlen("ASAN_OPTIONS="));
      // A caller who already sets this option keeps their choice; otherwise ours is appended, as
      // in "detect_leaks=0:verify_asan_link_order=0".
      asan = value.find("verify_asan_link_order") != std::string::npos ? value : value + ":" + asan;
    } else {
      env.push_back(entry);
    }
  }
  env.push_back("LD_PRELOAD=" + preload);
  env.push_back("ASAN_OPTIONS=" + asan);
  return env;
}

// The pointers lead into the strings' own buffers, so the strings must stay alive and unchanged
// until the spawn. The closing null ends the list for posix_spawnp.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A child killed by SIGTERM, signal 15, gives RUNNER_EXIT_SIGNAL_BASE + 15, the way shells report
// it.
int ExitStatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return RUNNER_EXIT_SIGNAL_BASE + WTERMSIG(waitStatus);
  return RUNNER_EXIT_ERROR;
}

int RunProgram(RunnerOptions& options) {
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp = Pointers(env);
  std::vector<char*> argv = Pointers(options.program);

  // The flags stay zero, without SA_RESTART, so a forwarded signal can interrupt waitpid; the loop
  // below then waits again.
  struct sigaction forward {};
  forward.sa_handler = ForwardSignal;
  sigemptyset(&forward.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(s, &forward, nullptr);

  pid_t child = 0;
  // Returns the error number itself, which is why strerror gets the result and not errno.
  const int spawned = posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), envp.data());
  if (spawned != 0) {
    std::fprintf(stderr, "varnholt-emulator: cannot run %s: %s\n", argv[0], std::strerror(spawned));
    return RUNNER_EXIT_CANNOT_RUN;
  }
  g_child = child;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("varnholt-emulator: waitpid");
      return RUNNER_EXIT_ERROR;
    }
  }
  // Once reaped, the pid may go to another process, which must not get our signals.
  g_child = 0;
  return ExitStatusOf(status);
}

bool WriteRecords(const RunnerOptions& options, const std::vector<EmulatedDevice*>& devices,
                  const std::vector<EmulatedDevice*>& machines, int exitStatus) {
  std::vector<DeviceReport> reports;
  for (const EmulatedDevice* d : devices) reports.push_back(d->Report());
  std::vector<DeviceReport> machineReports;
  // The frame record covers machines only, while the summary lists the decoys too.
  for (const DeviceReport& r : reports) {
    if (r.isMachine) machineReports.push_back(r);
  }
  bool ok = true;
  // An empty path means the record was not asked for. A failure is noted, and the other records
  // are still tried.
  auto write = [&](const std::string& path, const std::string& bytes) {
    if (path.empty() || WriteFile(path, bytes)) return;
    std::fprintf(stderr, "varnholt-emulator: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    ok = false;
  };
  write(options.recordFrames, FormatFramesText(machineReports));
  write(options.recordSummary, FormatSummaryJson(reports, exitStatus));
  if (!options.recordImage.empty()) {
    // The index counts machines in the order of the options, without decoys.
    const std::vector<std::uint8_t> image = machines.at(options.imageMachine)->ReassembledImage();
    write(options.recordImage, std::string(image.begin(), image.end()));
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  ParsedRunnerOptions parsed = ParseRunnerOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "varnholt-emulator: %s\nTry 'varnholt-emulator --help'.\n", parsed.error.c_str());
    return RUNNER_EXIT_ERROR;
  }
  RunnerOptions& options = parsed.options;
  if (options.help) {
    std::fputs(RunnerUsage().c_str(), stdout);
    return 0;
  }

  std::unique_ptr<EmulatedBus> bus;
  // These point to views that the bus owns, so they are good only while it lives.
  std::vector<EmulatedDevice*> machines;
  try {
    bus = std::make_unique<EmulatedBus>();
    if (options.verbose)
      bus->SetEventLog([](const std::string& line) { std::fprintf(stderr, "varnholt-emulator: %s\n", line.c_str()); });
    for (const MachineConfig& m : options.machines) machines.push_back(&bus->AddMachine(m));
    for (const DeviceConfig& d : options.decoys) bus->AddDevice(d);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varnholt-emulator: %s\n", e.what());
    return RUNNER_EXIT_ERROR;
  }

  const int status = RunProgram(options);
  const bool recorded = WriteRecords(options, bus->Devices(), machines, status);
  // A record that could not be written overrides the program's own status.
  return recorded ? status : RUNNER_EXIT_ERROR;
}
