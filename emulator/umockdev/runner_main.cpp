// varnholt-emulator: runs an unmodified program beside emulated counting
// machines and exits with its status.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "emulator/umockdev/emulated_bus.h"
#include "emulation/recording_player.h"
#include "emulator/machine/replay_setup.h"
#include "emulator/machine/record_files.h"
#include "emulator/machine/runner_options.h"
#include "emulator/usbmon/usbmon_import.h"
#include "files/regular_file.h"

// Depending on the options, prints the usage, turns a usbmon capture into a recording, or builds
// an emulated bus and runs a child program against it. In the last case main creates the bus,
// RunProgram spawns the child with ChildEnvironment() and waits for it, and WriteRecords reads the
// devices afterwards. Two threads share the machines vector: LatePlugs fills its late slots on a
// worker thread, so Stop() must have joined that thread before the vector is read. The exit status
// is the child's own unless the run, the recording or the replay comparison went wrong.
extern char** environ;

namespace {

using namespace varnholt::emulator;

constexpr char PRELOAD_SONAME[] = "libumockdev-preload.so.0";
constexpr char ASAN_LINK_ORDER_OFF[] = "verify_asan_link_order=0";

// How often a machine due at a taken place looks again whether it is free.
constexpr auto PLACE_POLL = std::chrono::milliseconds(10);

// Set by the main thread and read in the signal handler. Zero means there is no child to signal,
// before the spawn and again once the child is reaped.
volatile pid_t g_child = 0;

// The check on the pid matters: kill() with pid 0 would signal the runner's whole process group.
// kill() may be called from a signal handler.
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
      // A preload of the caller's own is kept behind ours: LD_PRELOAD=libfoo.so becomes
      // "libumockdev-preload.so.0:libfoo.so".
      if (!value.empty()) preload += ":" + value;
    } else if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      const std::string value = entry.substr(std::strlen("ASAN_OPTIONS="));
      // A caller who sets verify_asan_link_order keeps that choice; otherwise ours is appended, so
      // detect_leaks=0 becomes "detect_leaks=0:verify_asan_link_order=0".
      asan = value.find("verify_asan_link_order") != std::string::npos ? value : value + ":" + asan;
    } else {
      env.push_back(entry);
    }
  }
  env.push_back("LD_PRELOAD=" + preload);
  env.push_back("ASAN_OPTIONS=" + asan);
  return env;
}

// The pointers lead into the given strings, which must stay alive and unchanged while the result
// is in use. The closing nullptr is the end mark that argv and envp need.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A child killed by SIGTERM (15) gives RUNNER_EXIT_SIGNAL_BASE + 15, in the way shells report a
// signal.
int ExitStatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return RUNNER_EXIT_SIGNAL_BASE + WTERMSIG(waitStatus);
  return RUNNER_EXIT_ERROR;
}

// Plugs in the machines that come late, each at its time after the program
// started, or once its place is free, on a thread of its own so that the
// main thread keeps waiting for the program.
class LatePlugs {
 public:
  using Clock = std::chrono::steady_clock;

  // Collects the indices that have a plug time but starts no thread yet. Bus, options and machines
  // are held by reference and must outlive this object.
  LatePlugs(EmulatedBus& bus, const RunnerOptions& options, std::vector<EmulatedDevice*>& machines)
      : m_bus(bus), m_options(options), m_machines(machines) {
    for (std::size_t m = 0; m < options.plugAt.size(); ++m) {
      if (options.plugAt[m]) m_pending.push_back(m);
    }
  }
  // Covers the paths that leave without calling Stop(), since destroying a std::thread that is
  // still joinable terminates the process.
  ~LatePlugs() { Stop(); }
  LatePlugs(const LatePlugs&) = delete;
  LatePlugs& operator=(const LatePlugs&) = delete;

  void Start(Clock::time_point programStart) {
    if (m_pending.empty()) return;
    m_start = programStart;
    // Signals for the program are the main thread's to forward.
    sigset_t all, old;
    // A new thread inherits the mask of its creator, so blocking around the construction makes the
    // worker start with signals blocked; the main thread's own mask is put back right after.
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    m_thread = std::thread([this] { Run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  // Machines not yet plugged in stay out. False when one could not be plugged in.
  bool Stop() {
    {
      // Set under the mutex so that the worker cannot miss it between testing m_stop and going to
      // sleep. Run() holds the same mutex while it plugs, so a plug in progress is finished first.
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    // Not joinable when Start() had nothing to do or when Stop() has already run, which makes a
    // second call from the destructor harmless. After the join m_ok can be read without the lock.
    if (m_thread.joinable()) m_thread.join();
    return m_ok;
  }

 private:
  // Another machine is at the place this one wants.
  bool PlaceTaken(std::size_t m) const {
    const std::string& location = m_options.machines[m].location;
    if (location.empty()) return false;
    const std::vector<EmulatedDevice*> devices = m_bus.Devices();
    // A device that is still listed but has been unplugged does not hold its place.
    return std::any_of(devices.begin(), devices.end(),
                       [&](const EmulatedDevice* d) { return d->Location() == location && d->IsPlugged(); });
  }

  // Exceptions end here because one leaving the thread function would terminate the process. After
  // a failed AddMachine the slot stays null, and Run() drops the machine from the pending list
  // without another try.
  void Plug(std::size_t m) {
    try {
      m_machines[m] = &m_bus.AddMachine(m_options.machines[m]);
      if (m_options.verbose)
        std::fprintf(stderr, "varnholt-emulator: machine %zu plugged in at %s\n", m, m_machines[m]->Location().c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "varnholt-emulator: machine %zu: %s\n", m, e.what());
      m_ok = false;
    }
  }

  // Sleeps until the earliest moment at which a pending machine may go in. With machines due at
  // 100 and 250 ms and the time now 120 ms, the first is plugged and the next look is at 250 ms;
  // were its place taken, the next look would be at 130 ms.
  void Run() {
    std::unique_lock lock(m_mutex);
    while (!m_stop && !m_pending.empty()) {
      const Clock::time_point now = Clock::now();
      // Both branches that keep a machine pending lower this, so the wait below has a real
      // deadline whenever something is left.
      Clock::time_point next = Clock::time_point::max();
      for (auto it = m_pending.begin(); it != m_pending.end();) {
        const Clock::time_point due = m_start + *m_options.plugAt[*it];
        if (due > now) {
          next = std::min(next, due);
          ++it;
        } else if (PlaceTaken(*it)) {
          next = std::min(next, now + PLACE_POLL);
          ++it;
        } else {
          Plug(*it);
          it = m_pending.erase(it);
        }
      }
      // The wait releases the mutex, which lets Stop() set its flag. The predicate sends a
      // spurious wakeup back to sleep until the deadline.
      if (!m_pending.empty()) m_wake.wait_until(lock, next, [this] { return m_stop; });
    }
  }

  EmulatedBus& m_bus;
  const RunnerOptions& m_options;
  std::vector<EmulatedDevice*>& m_machines;  // written here until Stop() returns
  std::list<std::size_t> m_pending;           // machines not yet plugged in
  Clock::time_point m_start;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  bool m_ok = true;
  std::thread m_thread;
};

int RunProgram(RunnerOptions& options, LatePlugs& latePlugs) {
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp = Pointers(env);
  std::vector<char*> argv = Pointers(options.program);

  // Zeroed flags mean no SA_RESTART, so a forwarded signal interrupts waitpid() and the loop below
  // has to call it again.
  struct sigaction forward {};
  forward.sa_handler = ForwardSignal;
  sigemptyset(&forward.sa_mask);
  // Installed before the spawn; in the child, exec puts caught signals back to their default
  // action.
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(s, &forward, nullptr);

  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), envp.data());
  // posix_spawnp returns the error number itself, so the message is made from that and not from
  // errno.
  if (spawned != 0) {
    std::fprintf(stderr, "varnholt-emulator: cannot run %s: %s\n", argv[0], std::strerror(spawned));
    return RUNNER_EXIT_CANNOT_RUN;
  }
  g_child = child;
  // Plug times count from here. When the spawn fails this is not reached, and no late machine
  // appears.
  latePlugs.Start(std::chrono::steady_clock::now());
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("varnholt-emulator: waitpid");
      return RUNNER_EXIT_ERROR;
    }
  }
  g_child = 0;
  return ExitStatusOf(status);
}

bool WriteRecords(const RunnerOptions& options, const std::vector<EmulatedDevice*>& devices,
                  const std::vector<EmulatedDevice*>& machines, int exitStatus,
                  const varnholt::emulation::RecordingPlayer* replay) {
  std::vector<DeviceReport> reports;
  // Reports are taken once per device, so the frames text and the summary are built from the same
  // data.
  for (const EmulatedDevice* d : devices) reports.push_back(d->Report());
  std::vector<DeviceReport> machineReports;
  for (const DeviceReport& r : reports) {
    if (r.isMachine) machineReports.push_back(r);
  }
  bool ok = true;
  // An empty path means that record was not asked for. A failed write is noted in ok, and the
  // remaining records are still tried.
  auto write = [&](const std::string& path, const std::string& bytes) {
    if (path.empty() || WriteFile(path, bytes)) return;
    std::fprintf(stderr, "varnholt-emulator: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    ok = false;
  };
  write(options.recordFrames, FormatFramesText(machineReports));
  write(options.recordSummary, FormatSummaryJson(reports, exitStatus, replay));
  if (!options.recordImage.empty()) {
    const EmulatedDevice* machine = machines.at(options.imageMachine);
    // The slot is null for a late machine that was not plugged in; its image is then written as an
    // empty file.
    const std::vector<std::uint8_t> image = machine != nullptr ? machine->ReassembledImage() : std::vector<std::uint8_t>{};
    write(options.recordImage, std::string(image.begin(), image.end()));
  }
  return ok;
}

// --import-usbmon: the capture made into a recording, checked by reading it back.
int ImportCapture(const RunnerOptions& options) {
  namespace rec = varnholt::recording;
  const rec::ParsedUsbmonDevice device = rec::ParseUsbmonDevice(options.importDevice);
  if (!device.device) {
    std::fprintf(stderr, "varnholt-emulator: %s\n", device.error.c_str());
    return RUNNER_EXIT_ERROR;
  }
  // Refused before the capture is read: only a regular file is written over.
  if (const std::string why = varnholt::files::CheckWritableRegularFile(options.importOutput); !why.empty()) {
    std::fprintf(stderr, "varnholt-emulator: cannot write %s: %s\n", options.importOutput.c_str(), why.c_str());
    return RUNNER_EXIT_ERROR;
  }
  const rec::UsbmonImport imported = rec::ImportUsbmon(options.importUsbmon, *device.device);
  if (!imported.recording) {
    std::fprintf(stderr, "varnholt-emulator: %s\n", imported.error.c_str());
    return RUNNER_EXIT_ERROR;
  }
  for (const std::string& note : imported.notes) std::fprintf(stderr, "varnholt-emulator: note: %s\n", note.c_str());
  // Packed and parsed back in memory first, so a recording that does not read back leaves the
  // output file untouched.
  const std::string bytes = rec::PackRecording(*imported.recording);
  const rec::RecordingFile::Opened back = rec::RecordingFile::FromBytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!back.file) {
    std::fprintf(stderr, "varnholt-emulator: the recording made from the capture does not read back: %s\n",
                 back.error.c_str());
    return RUNNER_EXIT_ERROR;
  }
  if (const std::string why = varnholt::files::ReplaceRegularFile(options.importOutput, bytes); !why.empty()) {
    std::fprintf(stderr, "varnholt-emulator: cannot write %s: %s\n", options.importOutput.c_str(), why.c_str());
    return RUNNER_EXIT_ERROR;
  }
  const rec::Header& h = imported.recording->header;
  std::fprintf(stderr, "varnholt-emulator: %s: %zu events, the image %u bytes (%s), outcome %s: %s\n",
               options.importOutput.c_str(), imported.recording->events.size(), h.image.length,
               h.image.sha256.empty() ? "incomplete" : "whole", h.outcome.result.c_str(), h.imported.c_str());
  return 0;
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
  if (!options.importUsbmon.empty()) return ImportCapture(options);

  std::shared_ptr<varnholt::emulation::RecordingPlayer> player;
  if (!options.replay.empty()) {
    // Must come before the machines are added, since it works on the options they are built from.
    const std::string why = SetUpReplay(options, player);
    if (!why.empty()) {
      std::fprintf(stderr, "varnholt-emulator: cannot replay: %s\n", why.c_str());
      return RUNNER_EXIT_ERROR;
    }
  }

  std::unique_ptr<EmulatedBus> bus;
  std::vector<EmulatedDevice*> machines;
  try {
    bus = std::make_unique<EmulatedBus>();
    if (options.verbose)
      bus->SetEventLog([](const std::string& line) { std::fprintf(stderr, "varnholt-emulator: %s\n", line.c_str()); });
    // Sized once up front so that slots match options.machines by index and the vector does not
    // move while the worker writes to it. Slots of late machines stay null until then.
    machines.resize(options.machines.size(), nullptr);
    for (std::size_t m = 0; m < options.machines.size(); ++m) {
      if (!options.plugAt[m]) machines[m] = &bus->AddMachine(options.machines[m]);
    }
    for (const DeviceConfig& d : options.decoys) bus->AddDevice(d);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varnholt-emulator: %s\n", e.what());
    return RUNNER_EXIT_ERROR;
  }

  // Declared after the bus and the vector, so it is destroyed, and its thread joined, before
  // either of them goes.
  LatePlugs latePlugs(*bus, options, machines);
  const int status = RunProgram(options, latePlugs);
  const bool plugged = latePlugs.Stop();
  const bool recorded = WriteRecords(options, bus->Devices(), machines, status, player.get());
  // A missing record or a machine that could not be plugged in outranks the replay verdict, which
  // in turn outranks the program's own status.
  if (!recorded || !plugged) return RUNNER_EXIT_ERROR;
  if (player) {
    std::string verdict = player->Verdict();
    // Without the image a data frame is compared by its CRC-32 alone.
    const std::optional<varnholt::emulation::Divergence> difference = player->FirstDivergence();
    if (difference && difference->pack && !difference->byte) verdict += "; give --replay-image to see the byte";
    std::fprintf(stderr, "varnholt-emulator: replay: %s\n", verdict.c_str());
    if (!player->Same()) return RUNNER_EXIT_REPLAY_DIFFERED;
  }
  return status;
}
