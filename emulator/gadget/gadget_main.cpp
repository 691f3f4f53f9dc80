// varnholt-gadget: the emulated machine as a real USB device, on the device
// side of a Linux kernel (GadgetFS or FunctionFS, e.g. over dummy_hcd), so
// that the updater meets the kernel's own USB stack instead of umockdev.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/machine/machine_config.h"
#include "emulator/machine/replay_setup.h"
#include "emulator/machine/machine_protocol.h"
#include "emulator/machine/record_files.h"
#include "emulator/machine/runner_options.h"
#include "emulator/machine/usb_descriptors.h"
#include "protocol/command_frame.h"

// After our own headers: the kernel's define macros named like our constants.
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <linux/usb/gadgetfs.h>

namespace {

using namespace varnholt::emulator;
using Clock = std::chrono::steady_clock;

constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 2;
// Also returned at the end when a record file can't be written, so it doesn't only mean that the
// gadget failed to start.
constexpr int EXIT_SETUP = 3;
// GadgetFS checks the first 32-bit word of what it is given: 0 opens the blob for the controller
// file, 1 the one for an endpoint file.
constexpr std::uint32_t GADGETFS_DEVICE_TAG = 0;
constexpr std::uint32_t GADGETFS_ENDPOINT_TAG = 1;
constexpr std::size_t EVENT_BATCH = 4;
// Keeps two retry loops from spinning: Serve after a failed read, and StopEp0 between its wake-up
// signals.
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(5);
// The machine's endpoints as the host must see them: OUT 0x01, unused IN 0x82, reply IN 0x83.
constexpr std::uint8_t FRAME_ENDPOINT = 0x01;
// Serve never moves data here. It is declared so that the reply endpoint stays third in the
// interface.
constexpr std::uint8_t UNUSED_ENDPOINT = 0x82;
constexpr std::uint8_t REPLY_ENDPOINT = 0x83;
// dummy_hcd's endpoint files that can carry them.
constexpr const char* GADGETFS_OUT_NAMES[] = {"ep2out-bulk", "ep7out-bulk", "ep-aout"};
// Both IN endpoints draw on this list, so it needs at least two names that the controller really
// has.
constexpr const char* GADGETFS_IN_NAMES[] = {"ep1in-bulk", "ep6in-bulk", "ep11in-bulk", "ep-bin"};

// Set by the signal handler, and by the ep0 thread when the endpoints can't be configured; polled
// by both threads.
std::atomic<bool> g_stop{false};

void OnStopSignal(int) { g_stop = true; }

enum class Transport { GadgetFs, FunctionFs };

struct GadgetOptions {
  Transport transport = Transport::GadgetFs;
  std::string dir;        // the mounted gadgetfs or functionfs
  std::string udcFile;    // FunctionFS: the configfs UDC file; emptied to unplug
  std::string readyFile;  // written once the host has configured the device
  RunnerOptions machine;  // machines[0] is ours
};

// The format must hold exactly one %s, because text is the only argument passed on.
void Log(const char* format, const std::string& text) { std::fprintf(stderr, format, text.c_str()); }

// Lowest byte first whatever the host's own order: 16 becomes 10 00 00 00 in hex.
void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFFu));
}

void Append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// One write and no loop: these files take a descriptor blob or a transfer as a unit, so a short or
// interrupted write counts as failed and the rest isn't sent afterwards.
bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Works on its own copy, so the caller's spec keeps its packet sizes and can still be used for the
// high-speed descriptors.
InterfaceSpec WithPacketSize(InterfaceSpec spec, std::uint16_t size) {
  for (EndpointSpec& e : spec.endpoints) e.maxPacketSize = size;
  return spec;
}

InterfaceSpec GadgetInterface() {
  // The order is relied on elsewhere: OpenGadgetFsEndpoints indexes these as 0, 1 and 2, and
  // FunctionFS names its files ep1 to ep3 after it.
  return {USB_CLASS_VENDOR, 0, 0, {{FRAME_ENDPOINT, ENDPOINT_BULK}, {UNUSED_ENDPOINT, ENDPOINT_BULK},
                                   {REPLY_ENDPOINT, ENDPOINT_BULK}}};
}

// The device as the host sees it, and what it has done.
class Machine {
 public:
  Machine(const GadgetOptions& options, const MachineConfig& config)
      : m_options(options), m_config(config), m_protocol(config.behaviour) {
    m_spec.vendorId = config.vendorId;
    m_spec.productId = config.productId;
    m_spec.product = config.product;
    m_spec.serial = config.serial;
    m_spec.usbInterface = GadgetInterface();
  }

  // The order is Start, Serve, Finish, Report. After a successful Start, Finish must run before
  // the object is destroyed: it makes sure the ep0 thread is joined, and destroying a std::thread
  // that is still joinable ends the program.
  bool Start();
  void Serve();
  void Finish();
  DeviceReport Report() const;

 private:
  bool StartGadgetFs();
  bool StartFunctionFs();
  bool OpenGadgetFsEndpoints();
  template <typename Event, typename Handle>
  void ReadEp0Events(Handle handle);
  void Ep0GadgetFs();
  void Ep0FunctionFs();
  void AnswerSetup(const usb_ctrlrequest& setup);
  void MarkReady();
  void Unplug();
  void StopEp0();
  void CloseEndpoints();
  bool WaitForEndpoints();

  // A reference, so the options must outlive the machine; the machine's own configuration below is
  // a copy.
  const GadgetOptions& m_options;
  MachineConfig m_config;
  MachineProtocol m_protocol;
  DescriptorSpec m_spec;
  int m_ep0 = -1;
  // With GadgetFS the ep0 thread fills in the three endpoint descriptors and then calls MarkReady.
  // The mutex taken there and in WaitForEndpoints is what makes them visible to Serve. A negative
  // m_out also tells AnswerSetup that the endpoints haven't been opened yet.
  int m_out = -1;
  int m_unused = -1;
  int m_in = -1;
  std::thread m_ep0Thread;
  std::mutex m_mutex;
  std::condition_variable m_ready;
  bool m_configured = false;
  // Atomic because Serve's thread clears it in Unplug while the ep0 thread polls it.
  std::atomic<bool> m_plugged{true};
  // Needs no lock: Serve counts and Report reads on the same thread.
  std::size_t m_repliesSent = 0;
  std::atomic<bool> m_ep0Done{false};
};

bool Machine::Start() {
  return m_options.transport == Transport::GadgetFs ? StartGadgetFs() : StartFunctionFs();
}

// GadgetFS: the file named after the controller takes the device and both
// speeds' configurations; the endpoint files appear once it is bound.
bool Machine::StartGadgetFs() {
  std::string controller;
  if (DIR* d = ::opendir(m_options.dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      // rfind with position 0 can match only at the start, so it is a prefix test: "ep1in-bulk" is
      // passed over, "dummy_udc" is taken. If several names qualify, the last one read wins.
      if (name != "." && name != ".." && name.rfind("ep", 0) != 0) controller = name;
    }
    ::closedir(d);
  }
  if (controller.empty()) {
    Log("varnholt-gadget: no controller file in %s (is gadgetfs mounted?)\n", m_options.dir);
    return false;
  }
  m_ep0 = ::open((m_options.dir + "/" + controller).c_str(), O_RDWR | O_CLOEXEC);
  if (m_ep0 < 0) {
    Log("varnholt-gadget: cannot open %s\n", controller + ": " + std::strerror(errno));
    return false;
  }
  DescriptorSpec fullSpeed = m_spec;
  fullSpeed.usbInterface = WithPacketSize(m_spec.usbInterface, FULL_SPEED_BULK_PACKET);
  std::vector<std::uint8_t> blob;
  // GadgetFS expects this order: tag, full-speed configuration, high-speed configuration, device
  // descriptor.
  PutLe32(blob, GADGETFS_DEVICE_TAG);
  Append(blob, BuildConfigDescriptor(fullSpeed));
  Append(blob, BuildConfigDescriptor(m_spec));
  Append(blob, BuildDeviceDescriptor(m_spec));
  if (!WriteAll(m_ep0, blob)) {
    Log("varnholt-gadget: the controller refused the descriptors: %s\n", std::strerror(errno));
    return false;
  }
  // Started only once the descriptors are accepted, as there are no events before that. Start
  // returns with the endpoints still closed; this thread opens them at the first
  // SET_CONFIGURATION.
  m_ep0Thread = std::thread([this] { Ep0GadgetFs(); });
  return true;
}

// Returns the first file in names that both opens and accepts the descriptors, or -1. The caller
// owns the descriptor, and the name is added to taken.
int OpenEndpointFile(const std::string& dir, const char* const* names, std::size_t count, const EndpointSpec& spec,
                     std::vector<std::string>& taken) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = names[i];
    // Without this the second IN endpoint could pick the first one's file: once 0x82 has
    // "ep1in-bulk", the search for 0x83 goes on to "ep6in-bulk".
    if (std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
    const int fd = ::open((dir + "/" + name).c_str(), O_RDWR | O_CLOEXEC);
    // A name this controller doesn't have is no error; the next one is tried.
    if (fd < 0) continue;
    EndpointSpec fullSpeed = spec;
    fullSpeed.maxPacketSize = FULL_SPEED_BULK_PACKET;
    std::vector<std::uint8_t> blob;
    PutLe32(blob, GADGETFS_ENDPOINT_TAG);
    Append(blob, BuildEndpointDescriptor(fullSpeed));
    Append(blob, BuildEndpointDescriptor(spec));
    if (WriteAll(fd, blob)) {
      taken.push_back(name);
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

bool Machine::OpenGadgetFsEndpoints() {
  std::vector<std::string> taken;
  const std::vector<EndpointSpec>& e = m_spec.usbInterface.endpoints;
  m_out = OpenEndpointFile(m_options.dir, GADGETFS_OUT_NAMES, std::size(GADGETFS_OUT_NAMES), e[0], taken);
  m_unused = OpenEndpointFile(m_options.dir, GADGETFS_IN_NAMES, std::size(GADGETFS_IN_NAMES), e[1], taken);
  m_in = OpenEndpointFile(m_options.dir, GADGETFS_IN_NAMES, std::size(GADGETFS_IN_NAMES), e[2], taken);
  // Whatever did open stays in its member and is closed later by CloseEndpoints.
  if (m_out < 0 || m_unused < 0 || m_in < 0) {
    Log("varnholt-gadget: cannot configure the endpoints%s\n", std::string(": ") + std::strerror(errno));
    return false;
  }
  return true;
}

void Machine::MarkReady() {
  {
    // Setting the flag under the mutex keeps WaitForEndpoints from missing the notification
    // between its test and its wait. With FunctionFS this runs at each ENABLE event, and the flag
    // then simply stays true.
    std::lock_guard lock(m_mutex);
    m_configured = true;
  }
  m_ready.notify_all();
  if (!m_options.readyFile.empty()) WriteFile(m_options.readyFile, "ready\n");
}

// Standard requests the kernel leaves to us: strings and SET_CONFIGURATION.
void Machine::AnswerSetup(const usb_ctrlrequest& setup) {
  const bool in = (setup.bRequestType & USB_DIR_IN) != 0;
  const unsigned value = setup.wValue;
  // For a descriptor request the high byte of wValue is the type and the low byte the index:
  // 0x0302 asks for string 2.
  if (setup.bRequest == USB_REQ_GET_DESCRIPTOR && in && (value >> 8) == DESCRIPTOR_TYPE_STRING) {
    const unsigned index = value & 0xFFu;
    std::vector<std::uint8_t> answer;
    if (index == 0) answer = BuildLanguageDescriptor();
    // An empty product or serial leaves the answer empty, and the request then ends in the stall
    // below, as for a string index the device doesn't have.
    if (index == STRING_INDEX_PRODUCT && !m_spec.product.empty()) answer = BuildStringDescriptor(m_spec.product);
    if (index == STRING_INDEX_SERIAL && !m_spec.serial.empty()) answer = BuildStringDescriptor(m_spec.serial);
    if (!answer.empty()) {
      // The host may ask for less than the whole string, and must not be sent more than wLength:
      // of a 14-byte descriptor asked for with wLength 4, four bytes go out.
      if (answer.size() > setup.wLength) answer.resize(setup.wLength);
      WriteAll(m_ep0, answer);
      return;
    }
  } else if (setup.bRequest == USB_REQ_SET_CONFIGURATION && !in) {
    // A host may configure the device again, for example after a reset. The endpoint files are
    // then still open, so the request is only acknowledged.
    const bool first = m_out < 0;
    // Comes before the acknowledgement, since the host may start sending frames as soon as it has
    // that. On failure MarkReady still follows, which wakes Serve to find the stop flag set.
    if (first && !OpenGadgetFsEndpoints()) g_stop = true;
    std::uint8_t none = 0;
    (void)!::read(m_ep0, &none, 0);  // the status stage acknowledges it
    if (first) MarkReady();
    return;
  } else if (setup.bRequest == USB_REQ_SET_INTERFACE && !in) {
    std::uint8_t none = 0;
    (void)!::read(m_ep0, &none, 0);
    return;
  }
  // Anything else stalls: a read stalls an IN request, a write an OUT one.
  std::uint8_t none = 0;
  if (in) {
    (void)!::read(m_ep0, &none, 0);
  } else {
    (void)!::write(m_ep0, &none, 0);
  }
}

// Reads ep0's events until the machine stops or is unplugged.
template <typename Event, typename Handle>
void Machine::ReadEp0Events(Handle handle) {
  Event events[EVENT_BATCH];
  while (!g_stop && m_plugged) {
    const ssize_t n = ::read(m_ep0, events, sizeof events);
    // EINTR is how StopEp0 gets this loop to look at its condition again; other errors, EAGAIN
    // aside, end the thread.
    if (n < 0 && errno != EINTR && errno != EAGAIN) break;
    // One read can deliver several events, so the byte count is divided by the size of one. A
    // failed or empty read handles none.
    for (std::size_t i = 0; n > 0 && i < static_cast<std::size_t>(n) / sizeof events[0]; ++i) handle(events[i]);
  }
  // Set on every way out of the loop; StopEp0 keeps signalling until it sees this.
  m_ep0Done = true;
}

void Machine::Ep0GadgetFs() {
  ReadEp0Events<usb_gadgetfs_event>([this](const usb_gadgetfs_event& e) {
    // Only control requests need an answer; connect, disconnect and suspend events are dropped.
    if (e.type == GADGETFS_SETUP) AnswerSetup(e.u.setup);
  });
}

// FunctionFS: descriptors and (no) strings go to ep0, the endpoint files
// ep1..ep3 follow the descriptor order; configfs supplies the device strings.
bool Machine::StartFunctionFs() {
  m_ep0 = ::open((m_options.dir + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
  if (m_ep0 < 0) {
    Log("varnholt-gadget: cannot open ep0 in %s\n", m_options.dir + ": " + std::strerror(errno));
    return false;
  }
  const std::vector<std::uint8_t> fullSpeed =
      BuildInterfaceDescriptors(WithPacketSize(m_spec.usbInterface, FULL_SPEED_BULK_PACKET));
  const std::vector<std::uint8_t> highSpeed = BuildInterfaceDescriptors(m_spec.usbInterface);
  // Descriptors per speed: one interface and three endpoints make 4. The kernel checks this
  // against what follows.
  const auto count = static_cast<std::uint32_t>(1 + m_spec.usbInterface.endpoints.size());
  std::vector<std::uint8_t> body;
  PutLe32(body, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
  PutLe32(body, count);
  PutLe32(body, count);
  Append(body, fullSpeed);
  Append(body, highSpeed);
  std::vector<std::uint8_t> descriptors;
  PutLe32(descriptors, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  // The length covers the whole blob, including the magic and this word, hence the 8. With 9-byte
  // interface and 7-byte endpoint descriptors each speed takes 30 bytes, the body 12 + 60 = 72,
  // and the length is 80.
  PutLe32(descriptors, static_cast<std::uint32_t>(8 + body.size()));
  Append(descriptors, body);
  std::vector<std::uint8_t> strings;
  PutLe32(strings, FUNCTIONFS_STRINGS_MAGIC);
  PutLe32(strings, 16);  // the header alone: no strings, no languages
  PutLe32(strings, 0);
  PutLe32(strings, 0);
  // Descriptors must go before strings, and the endpoint files opened below appear only after both
  // are accepted.
  if (!WriteAll(m_ep0, descriptors) || !WriteAll(m_ep0, strings)) {
    Log("varnholt-gadget: FunctionFS refused the descriptors: %s\n", std::strerror(errno));
    return false;
  }
  m_out = ::open((m_options.dir + "/ep1").c_str(), O_RDWR | O_CLOEXEC);
  m_unused = ::open((m_options.dir + "/ep2").c_str(), O_RDWR | O_CLOEXEC);
  m_in = ::open((m_options.dir + "/ep3").c_str(), O_RDWR | O_CLOEXEC);
  if (m_out < 0 || m_unused < 0 || m_in < 0) {
    Log("varnholt-gadget: cannot open the endpoint files: %s\n", std::strerror(errno));
    return false;
  }
  m_ep0Thread = std::thread([this] { Ep0FunctionFs(); });
  return true;
}

void Machine::Ep0FunctionFs() {
  ReadEp0Events<usb_functionfs_event>([this](const usb_functionfs_event& e) {
    // The kernel's gadget layer answers the standard requests here, so the only event of interest
    // is the one saying that the host has configured the device.
    if (e.type == FUNCTIONFS_ENABLE) MarkReady();
  });
}

// The wait is timed because a signal handler can't notify a condition variable: a stop is noticed
// within about 100 ms. False means the stop came before the host configured the device.
bool Machine::WaitForEndpoints() {
  std::unique_lock lock(m_mutex);
  while (!m_configured && !g_stop) m_ready.wait_for(lock, std::chrono::milliseconds(100));
  return m_configured;
}

// The ep0 reader blocks in read(), which keeps the file open; signals end
// the read until the thread sees that it should stop.
void Machine::StopEp0() {
  // Unplug may have joined the thread already, in which case Finish's call ends here.
  if (!m_ep0Thread.joinable()) return;
  // g_stop must be set or m_plugged cleared beforehand, or the reader just resumes and this never
  // ends. One signal isn't enough: it may land after the reader has tested its condition but
  // before it blocks in read().
  while (!m_ep0Done) {
    pthread_kill(m_ep0Thread.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
  m_ep0Thread.join();
}

void Machine::CloseEndpoints() {
  // Resetting each descriptor to -1 makes a second call harmless, as happens when Finish follows
  // Unplug.
  for (int* fd : {&m_out, &m_unused, &m_in}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// Pulling the plug: GadgetFS unbinds when its controller file is released;
// FunctionFS's gadget is taken off its controller through configfs.
void Machine::Unplug() {
  // Must come first: StopEp0 below relies on it to make the reader leave its loop.
  m_plugged = false;
  if (m_options.transport == Transport::FunctionFs && !m_options.udcFile.empty()) {
    // Writing an empty line to the UDC file unbinds the gadget. The files stay open here until
    // Finish closes them.
    WriteFile(m_options.udcFile, "\n");
  } else {
    // The reader is joined before its file is closed, so that it can't read from a descriptor
    // number that is closed or already reused.
    StopEp0();
    CloseEndpoints();
    if (m_ep0 >= 0) ::close(m_ep0);
    m_ep0 = -1;
  }
  std::fprintf(stderr, "varnholt-gadget: unplugged\n");
}

// Stop and wait: one frame in, its replies out, each at its planned time.
// A write blocks until the host reads, as the machine's buffer would.
void Machine::Serve() {
  // False means a stop was requested before there was any host to serve.
  if (!WaitForEndpoints()) return;
  std::vector<std::uint8_t> frame(varnholt::COMMAND_FRAME_SIZE);
  while (!g_stop && m_plugged) {
    const ssize_t n = ::read(m_out, frame.data(), frame.size());
    if (n < 0) {
      // A port reset or a host that went away ends the request; wait for the next.
      if (errno != EINTR) std::this_thread::sleep_for(RETRY_PAUSE);
      continue;
    }
    // Every delay counts from here, not from the reply before: replies planned at 10 and 30 ms go
    // out at 10 and 30, not at 10 and 40.
    const Clock::time_point arrived = Clock::now();
    // The protocol gets the length actually read, so a short frame reaches it as short instead of
    // padded with the previous frame's bytes.
    const FrameResponse response =
        m_protocol.OnFrame(std::span<const std::uint8_t>(frame.data(), static_cast<std::size_t>(n)));
    if (m_options.machine.verbose)
      std::fprintf(stderr, "frame %zu: %s\n", response.index, response.summary.c_str());
    if (response.unplug) {
      Unplug();
      break;
    }
    if (response.stall) {
      // Reading an IN endpoint's file halts it, in GadgetFS and FunctionFS alike.
      std::uint8_t none = 0;
      (void)!::read(m_in, &none, 1);
      continue;
    }
    for (const PlannedReply& reply : response.replies) {
      std::this_thread::sleep_until(arrived + reply.delay);
      if (g_stop) break;
      // A played-back unplug may come with nothing to say: a write of
      // nothing would be a zero-length packet the machine never sent.
      if (!reply.bytes.empty() && WriteAll(m_in, reply.bytes)) ++m_repliesSent;
      // Applies even if the reply was empty or its write failed. Any replies still planned are
      // dropped, as the endpoints may be closed by now.
      if (reply.unplugAfter) Unplug();
      if (!m_plugged) break;
    }
  }
}

// After an unplug Serve returns early, but the process stays until it is told to stop; only then
// are the records written.
void Machine::Finish() {
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  StopEp0();
  CloseEndpoints();
  if (m_ep0 >= 0) ::close(m_ep0);
  m_ep0 = -1;
}

// Meant for after Finish. plugged is false only if the emulated machine pulled its own plug, not
// after an ordinary stop.
DeviceReport Machine::Report() const {
  DeviceReport r;
  r.location = "gadget";
  r.vendorId = m_config.vendorId;
  r.productId = m_config.productId;
  r.product = m_config.product;
  r.isMachine = true;
  r.plugged = m_plugged;
  r.frames = m_protocol.Frames();
  r.image = m_protocol.Image();
  r.malformedFrames = m_protocol.MalformedFrames();
  r.repliesSent = m_repliesSent;
  return r;
}

std::string Usage() {
  return "Usage: varnholt-gadget --gadgetfs DIR | --functionfs DIR [--udc-file PATH]\n"
         "                       [--ready PATH] [MACHINE OPTIONS] [RECORDS]\n"
         "Presents one emulated counting machine to the host through the kernel's\n"
         "gadget layer until SIGTERM, then writes the records. MACHINE OPTIONS and\n"
         "RECORDS are varnholt-emulator's (see its --help), --replay FILE\n"
         "[--replay-image IMAGE] [--speed X] included: the recorded machine's ids,\n"
         "product and serial (its place on the bus is the kernel's), and exit status\n"
         "120 when the host did not talk as recorded.\n";
}

std::optional<GadgetOptions> ParseOptions(int argc, char** argv, std::string& error) {
  GadgetOptions options;
  std::vector<std::string> machineArgs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option of ours given last without its value isn't taken here; it goes to
    // ParseRunnerOptions with the other arguments.
    const bool hasValue = i + 1 < argc;
    if ((arg == "--gadgetfs" || arg == "--functionfs") && hasValue) {
      // If both are given, the later one decides the transport and the directory.
      options.transport = arg == "--gadgetfs" ? Transport::GadgetFs : Transport::FunctionFs;
      options.dir = argv[++i];
    } else if (arg == "--udc-file" && hasValue) {
      options.udcFile = argv[++i];
    } else if (arg == "--ready" && hasValue) {
      options.readyFile = argv[++i];
    } else {
      machineArgs.push_back(arg);
    }
  }
  ParsedRunnerOptions parsed = ParseRunnerOptions(machineArgs, false);
  if (!parsed.error.empty()) {
    error = parsed.error;
    return std::nullopt;
  }
  if (options.dir.empty()) {
    error = "say where the gadget file system is: --gadgetfs DIR or --functionfs DIR";
    return std::nullopt;
  }
  // main takes machines[0] without a further check, relying on this test.
  if (parsed.options.machines.size() != 1) {
    error = "one machine per gadget";
    return std::nullopt;
  }
  options.machine = std::move(parsed.options);
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  std::optional<GadgetOptions> options = ParseOptions(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "varnholt-gadget: %s\n%s", error.c_str(), Usage().c_str());
    return EXIT_USAGE;
  }
  // No SA_RESTART: a stop must break the blocking reads and writes.
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  for (const int s : {SIGTERM, SIGINT}) sigaction(s, &stop, nullptr);
  struct sigaction wake {};
  wake.sa_handler = [](int) {};
  sigemptyset(&wake.sa_mask);
  // The handler does nothing but has to exist: by default SIGUSR1 would kill the process, and an
  // ignored signal wouldn't interrupt the ep0 thread's read().
  sigaction(SIGUSR1, &wake, nullptr);

  std::shared_ptr<varnholt::emulation::RecordingPlayer> player;
  if (!options->machine.replay.empty()) {
    // Has to come before the Machine is built, because its constructor copies the configuration.
    const std::string why = SetUpReplay(options->machine, player);
    if (!why.empty()) {
      std::fprintf(stderr, "varnholt-gadget: cannot replay: %s\n", why.c_str());
      return EXIT_SETUP;
    }
  }

  Machine machine(*options, options->machine.machines[0]);
  // A failed Start has left no thread running, so returning here is allowed; no records are
  // written.
  if (!machine.Start()) return EXIT_SETUP;
  machine.Serve();
  machine.Finish();

  const RunnerOptions& records = options->machine;
  const DeviceReport report = machine.Report();
  bool written = true;
  // An empty path means the record wasn't asked for. &= doesn't short-circuit, so one failed file
  // doesn't keep the others from being written.
  if (!records.recordFrames.empty()) written &= WriteFile(records.recordFrames, FormatFramesText({report}));
  if (!records.recordImage.empty())
    written &= WriteFile(records.recordImage, std::string(report.image.begin(), report.image.end()));
  if (!records.recordSummary.empty())
    written &= WriteFile(records.recordSummary, FormatSummaryJson({report}, 0, player.get()));
  // A record that couldn't be written outranks the replay's result: the verdict is then not
  // printed.
  if (!written) return EXIT_SETUP;
  if (player) {
    std::fprintf(stderr, "varnholt-gadget: replay: %s\n", player->Verdict().c_str());
    if (!player->Same()) return RUNNER_EXIT_REPLAY_DIFFERED;
  }
  return EXIT_OK;
}
