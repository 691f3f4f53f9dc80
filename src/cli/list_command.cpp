// `list`: the machines in the order the link numbers them, or every USB device.
#include <cstdio>

#include "cli/bus_choice.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/json_events.h"
#include "sequencer/operator_view.h"
#include "text/outside_text.h"

namespace varnholt::cli {

int RunList(const ListOptions& listOptions) {
  const bool all = listOptions.all;
  const bool json = listOptions.json;
  const std::unique_ptr<MachineBus> bus = ChooseBus(listOptions.emulate, StandardErr());
  if (!bus) return EXIT_USAGE;
  // A bus that exists but reports a problem ends as "no device"; only a null bus, above, counts as
  // a usage error.
  if (const std::string problem = bus->Problem(); !problem.empty()) {
    Print(StandardErr(), "varnholt-updater-cli: %s\n", problem.c_str());
    return EXIT_NO_DEVICE;
  }
  UsbLinkOptions options;
  options.location = listOptions.deviceLocation;
  options.serial = listOptions.serial;
  options.openAtStart = false;  // listing opens nothing

  const std::vector<UsbDeviceInfo> devices = DevicesSeen(*bus, options);
  int machines = 0;
  if (!json && all && devices.empty()) std::printf("No USB devices.\n");
  for (const auto& d : devices) {
    // A device without a link index is either no machine or a machine outside the filters; it is
    // listed only on request.
    if (!d.linkIndex && !all) continue;
    const std::string id = FormatUsbId(d.vendorId, d.productId);
    // A recording played back must never pass for a machine on the bus.
    const char* emulated = d.emulated ? "  (emulated)" : "";
    if (json) {
      // The "index" key is in every event, with an empty value for a device the link does not
      // number. "serial_known" and "emulated" are added only when they differ from the usual case,
      // so a reader must take a missing key as known and not emulated.
      const json::Object index = d.linkIndex ? json::Object(*d.linkIndex) : json::Object();
      json::Object event = {{"event", "device"},
                            {"index", index},
                            {"location", d.location},
                            {"id", id},
                            {"name", d.friendlyName},
                            {"serial", d.serial},
                            {"machine", d.isMachine},
                            {"reason", d.reason}};
      // Windows may keep an id of its own instead: the serial is read at the open.
      if (!d.serialKnown) event["serial_known"] = false;
      if (d.emulated) event["emulated"] = true;
      EmitJsonEvent(StandardOut(), event);
    } else if (d.linkIndex) {
      // An unknown serial and an empty one are different cases: the first is announced, the second
      // prints nothing.
      const std::string serialText = !d.serialKnown   ? "  serial not known yet"
                                     : d.serial.empty() ? ""
                                                        : "  serial " + ForTerminal(d.serial);
      std::printf("%3u  %-12s %s  %s%s%s\n", *d.linkIndex, ForTerminal(d.location).c_str(), id.c_str(),
                  ForTerminal(d.friendlyName).c_str(), serialText.c_str(), emulated);
    } else {
      // A machine can lack a link index only through the filters, so that reason is given here;
      // any other device brings its own.
      const char* why = d.isMachine ? "machine outside --device or --serial" : d.reason.c_str();
      std::printf("  -  %-12s %s  %s  (%s)%s\n", ForTerminal(d.location).c_str(), id.c_str(),
                  ForTerminal(d.product).c_str(), ForTerminal(why).c_str(), emulated);
    }
    if (d.linkIndex) ++machines;
  }
  // Only numbered machines count. With --all and nothing but other devices on the bus, the rows
  // are followed by this message and the exit code is still EXIT_NO_DEVICE. In JSON mode the exit
  // code alone tells it.
  if (!json && machines == 0) std::printf("%s\n", MSG_NO_DEVICE);
  return machines > 0 ? EXIT_UPDATE_SUCCESS : EXIT_NO_DEVICE;
}

}  // namespace varnholt::cli
