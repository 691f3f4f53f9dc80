// `list`: the machines in the order the link numbers them, or every USB device.
#include <cstdio>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/json_events.h"
#include "link/usb_device_link.h"
#include "sequencer/operator_view.h"
#include "text/outside_text.h"

namespace varnholt::cli {

int RunList(const ListOptions& listOptions) {
  const bool all = listOptions.all;
  const bool json = listOptions.json;
  UsbLinkOptions options;
  options.location = listOptions.deviceLocation;
  options.serial = listOptions.serial;
  options.openAtStart = false;  // listing opens nothing
  UsbDeviceLink link(options);
  if (!link.Ready()) {
    std::fprintf(stderr, "varnholt-updater-cli: cannot use USB: %s failed: %s\n", link.LastError().operation.c_str(),
                 DescribeLinkErrorKind(link.LastError().kind));
    return EXIT_NO_DEVICE;
  }

  const std::vector<UsbDeviceInfo> devices = link.ListDevices();
  int machines = 0;
  if (!json && all && devices.empty()) std::printf("No USB devices.\n");
  for (const auto& d : devices) {
    if (!d.linkIndex && !all) continue;
    const std::string id = FormatUsbId(d.vendorId, d.productId);
    if (json) {
      const json::Object index = d.linkIndex ? json::Object(*d.linkIndex) : json::Object();
      EmitJson(stdout, {{"event", "device"},
                        {"index", index},
                        {"location", d.location},
                        {"id", id},
                        {"name", d.friendlyName},
                        {"serial", d.serial},
                        {"machine", d.isMachine},
                        {"reason", d.reason}});
    } else if (d.linkIndex) {
      const std::string serialText = d.serial.empty() ? "" : "  serial " + ForTerminal(d.serial);
      std::printf("%3u  %-12s %s  %s%s\n", *d.linkIndex, d.location.c_str(), id.c_str(),
                  ForTerminal(d.friendlyName).c_str(), serialText.c_str());
    } else {
      const char* why = d.isMachine ? "machine outside --device or --serial" : d.reason.c_str();
      std::printf("  -  %-12s %s  %s  (%s)\n", d.location.c_str(), id.c_str(), ForTerminal(d.product).c_str(), why);
    }
    if (d.linkIndex) ++machines;
  }
  if (!json && machines == 0) std::printf("%s\n", MSG_NO_DEVICE);
  return machines > 0 ? EXIT_UPDATE_SUCCESS : EXIT_NO_DEVICE;
}

}  // namespace varnholt::cli
