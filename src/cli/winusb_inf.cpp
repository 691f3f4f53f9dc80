// The INF `winusb-inf` writes: WinUSB for the ids given and nothing else.
#include "cli/winusb_inf.h"

#include <cstdio>

namespace varnholt::cli {

namespace {

// Windows' own class for devices bound to a generic USB driver such as WinUSB.
constexpr char USB_DEVICE_CLASS_GUID[] = "{88BAE032-5A81-49F0-BC3D-A4FF138216D6}";
// The architectures Windows runs the updater on; x64 programs run on ARM64
// too, but a driver binding must name the PC's own.
constexpr const char* ARCHITECTURES[] = {"NTamd64", "NTarm64"};

// "1.0.0" as Windows wants a driver's version: four numbers, the missing ones 0.
std::string FourPartVersion(std::string_view version) {
  std::string parts;
  int count = 0;
  std::size_t at = 0;
  while (count < 4 && at < version.size()) {
    std::size_t end = at;
    while (end < version.size() && version[end] >= '0' && version[end] <= '9') ++end;
    if (end == at) break;
    parts += (count == 0 ? "" : ".") + std::string(version.substr(at, end - at));
    ++count;
    if (end >= version.size() || version[end] != '.') break;
    at = end + 1;
  }
  for (; count < 4; ++count) parts += count == 0 ? "0" : ".0";
  return parts;
}

std::string HardwareId(const UsbId& id) {
  char text[32];
  std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", id.first, id.second);
  return text;
}

}  // namespace

std::string BuildWinUsbInf(const std::vector<UsbId>& ids, const InfDate& date, std::string_view version) {
  char driverDate[16];
  std::snprintf(driverDate, sizeof driverDate, "%02d/%02d/%04d", date.month, date.day, date.year);
  std::string inf;
  const auto line = [&inf](const std::string& text) { (inf += text) += "\r\n"; };
  line("; Windows' WinUSB driver for Varnholt counting machines with exactly the USB ids below, and no other device.");
  line("; Written by varnholt-updater-cli winusb-inf " + std::string(version) + ".");
  line("; Windows installs it once it is signed: make its catalog (varnholt-winusb.cat) and sign that with a");
  line("; certificate of your own, which every PC it goes to must trust. The updater's README says what that means.");
  line("");
  line("[Version]");
  line("Signature   = \"$Windows NT$\"");
  line("Class       = USBDevice");
  line(std::string("ClassGuid   = ") + USB_DEVICE_CLASS_GUID);
  line("Provider    = %Maker%");
  line("CatalogFile = varnholt-winusb.cat");
  line(std::string("DriverVer   = ") + driverDate + "," + FourPartVersion(version));
  line("PnpLockdown = 1");
  line("");
  line("[Manufacturer]");
  std::string models = "%Maker% = Machines";
  for (const char* architecture : ARCHITECTURES) models += std::string(", ") + architecture;
  line(models);
  for (const char* architecture : ARCHITECTURES) {
    line("");
    line(std::string("[Machines.") + architecture + "]");
    for (const UsbId& id : ids) line("%Machine% = Install, " + HardwareId(id));
  }
  line("");
  line("[Install.NT]");
  line("Include = winusb.inf");
  line("Needs   = WINUSB.NT");
  line("");
  line("[Install.NT.Services]");
  line("Include = winusb.inf");
  line("Needs   = WINUSB.NT.Services");
  line("");
  line("[Install.NT.HW]");
  line("AddReg = Install.AddReg");
  line("");
  line("[Install.AddReg]");
  line(std::string("HKR,,DeviceInterfaceGUIDs,0x10000,\"") + WINUSB_INTERFACE_GUID + "\"");
  line("");
  line("[Strings]");
  line("Maker   = \"Varnholt\"");
  line("Machine = \"Varnholt counting machine\"");
  return inf;
}

}  // namespace varnholt::cli
