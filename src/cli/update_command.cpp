// `update IMAGE` and `info IMAGE`: load the image as the window's Load File
// does, then run the same sequencer as the window on a 100 ms tick.
#include <unistd.h>

#include <QCryptographicHash>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/json_events.h"
#include "cli/text_views.h"
#include "image/image_buffer.h"
#include "link/observed_link.h"
#include "link/usb_device_link.h"
#include "sequencer/update_sequencer.h"

namespace varnholt::cli {

namespace {

std::atomic<bool> g_interrupted{false};

void OnInterrupt(int) { g_interrupted.store(true); }

// The first Ctrl-C asks for a stop after the current step; a second one
// kills the process the ordinary way.
void InstallInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

struct ImageSummary {
  std::uint32_t length = 0;
  std::string lengthText;
  std::string model;
  std::string sha256;
};

ImageSummary Summarise(const ImageBuffer& image) {
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(image.Data()),
                                                   static_cast<qsizetype>(image.Length()));
  return {image.Length(), FormatLengthText(image.Length()), DeriveModelName(image.Data(), image.Length()),
          QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString()};
}

void PrintSummary(const ImageSummary& s, bool json) {
  if (json) {
    EmitJson(stdout, {{"event", "image"},
                      {"length", static_cast<qint64>(s.length)},
                      {"length_text", QString::fromStdString(s.lengthText)},
                      {"model", QString::fromLatin1(s.model.c_str())},
                      {"sha256", QString::fromStdString(s.sha256)}});
    return;
  }
  std::printf("File Length: %s (%u bytes)\nDevice Model: %s\nSHA-256: %s\n", s.lengthText.c_str(), s.length,
              ForTerminal(s.model).c_str(), s.sha256.c_str());
  std::fflush(stdout);
}

bool LoadImage(ImageBuffer& image, const std::string& path) {
  const LoadResult result = image.LoadFile(path);
  if (result.ok()) return true;
  std::fprintf(stderr, "varnholt-updater-cli: cannot load image: %s\n", result.message.c_str());
  return false;
}

}  // namespace

int RunInfo(const std::string& imagePath, bool json) {
  ImageBuffer image;
  if (!LoadImage(image, imagePath)) return EXIT_USAGE;
  PrintSummary(Summarise(image), json);
  return EXIT_UPDATE_SUCCESS;
}

int RunUpdate(const UpdateOptions& options) {
  ImageBuffer image;
  if (!LoadImage(image, options.imagePath)) return EXIT_USAGE;
  PrintSummary(Summarise(image), options.json);

  std::unique_ptr<ResultView> view;
  HumanView* human = nullptr;
  if (options.json) {
    view = std::make_unique<JsonView>(stdout);
  } else {
    auto h = std::make_unique<HumanView>(stdout, isatty(STDOUT_FILENO) == 1);
    human = h.get();
    view = std::move(h);
  }

  std::uint32_t deviceCount = 0;
  bool stopped = false;
  {
    UsbLinkOptions linkOptions;
    linkOptions.location = options.deviceLocation;
    UsbDeviceLink usb(linkOptions);
    if (!usb.Ready()) {
      std::fprintf(stderr, "varnholt-updater-cli: cannot use USB: %s failed: %s\n", usb.LastError().operation.c_str(),
                   DescribeLinkErrorKind(usb.LastError().kind));
    }
    ObservedLink link(usb, [&](const LinkError& error) {
      if (error.kind == LinkErrorKind::None) return;
      if (options.json) {
        EmitJson(stdout, {{"event", "device_error"},
                          {"device", QString::fromStdString(error.device)},
                          {"reason", QString::fromLatin1(DescribeLinkErrorKind(error.kind))}});
      }
      if (human) human->EndStatusLine();
      std::fprintf(stderr, "varnholt-updater-cli: %s\n", DescribeOpenFailure(error).c_str());
    });

    deviceCount = usb.CountDevices();
    if (options.json) EmitJson(stdout, {{"event", "devices"}, {"count", static_cast<int>(deviceCount)}});
    if (deviceCount == 0) std::fprintf(stderr, "%s\n", MSG_NO_DEVICE);

    UpdateSequencer sequencer(link, image, *view);
    sequencer.SetDeviceCount(deviceCount);
    sequencer.SetStopFlag(&g_interrupted);
    InstallInterruptHandler();
    sequencer.StartUpdate();

    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(TICK_PERIOD_MS);
    auto next = Clock::now() + period;
    while (sequencer.IsRunning()) {
      std::this_thread::sleep_until(next);
      // A tick that overran its period is followed at once, as a timer would.
      next = std::max(next + period, Clock::now());
      sequencer.RunUpdateTick();
    }
    stopped = sequencer.WasStopped();
    // Leaving this scope closes the device handle.
  }

  if (human) human->EndStatusLine();
  if (stopped) {
    std::fprintf(stderr,
                 "varnholt-updater-cli: interrupted; the device was released. The machine may not have "
                 "complete firmware: run the update again.\n");
    return EXIT_INTERRUPTED;
  }
  if (deviceCount == 0) return EXIT_NO_DEVICE;
  return view->Succeeded() ? EXIT_UPDATE_SUCCESS : EXIT_UPDATE_FAILED;
}

}  // namespace varnholt::cli
