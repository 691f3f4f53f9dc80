// Plain-text frame records and the JSON summary, one line through the one JSON writer.
#include "emulator/machine/record_files.h"

#include <cstdio>
#include <fstream>

#include "emulator/machine/usb_descriptors.h"
#include "json/json_line.h"

namespace varnholt::emulator {

// Turns the device reports into two texts, a hex listing of frames and a one-line JSON summary,
// and writes finished text to a path. The two formatters only build strings from the reports they
// are handed, and WriteFile knows nothing of their content, so each can be used alone. In the
// listing, numbering restarts at 0 for each device, and a device without frames adds no line.
std::string FormatFramesText(const std::vector<DeviceReport>& devices) {
  std::string text;
  for (const DeviceReport& d : devices) {
    for (std::size_t i = 0; i < d.frames.size(); ++i)
      text += d.location + " " + std::to_string(i) + " " + HexBytes(d.frames[i]) + "\n";
  }
  return text;
}

// The replay is only read during the call; when it is null the summary has no "replay" key at all.
std::string FormatSummaryJson(const std::vector<DeviceReport>& devices, int exitStatus, const emulation::RecordingPlayer* replay) {
  json::Object list = json::Object::array();
  for (const DeviceReport& d : devices) {
    char ids[16];
    // Four padded hex digits on each side, such as "1209:0001": nine characters and the
    // terminator.
    std::snprintf(ids, sizeof ids, "%04x:%04x", d.vendorId, d.productId);
    // Frames and image go in as sizes, not contents. pendingTransfers and failedReaps are left out
    // of the summary.
    list.push_back({{"location", d.location},
                    {"id", ids},
                    {"product", d.product},
                    {"serial", d.serial},
                    {"address", d.address},
                    {"machine", d.isMachine},
                    {"plugged", d.plugged},
                    {"frames", d.frames.size()},
                    {"malformed_frames", d.malformedFrames},
                    {"image_bytes", d.image.size()},
                    {"replies_sent", d.repliesSent},
                    {"opens", d.opens},
                    {"claims", d.claims},
                    {"claims_refused", d.claimsRefused},
                    {"port_resets", d.portResets},
                    {"driver_detach_requests", d.driverDetachRequests},
                    {"stray_transfers", d.strayTransfers}});
  }
  json::Object summary{{"exit_status", exitStatus}, {"devices", std::move(list)}};
  if (replay != nullptr) {
    // These values come from separate calls, so they surely agree with each other only once no
    // more frames arrive.
    json::Object verdict{{"same", replay->Same()},
                         {"frames_received", replay->FramesReceived()},
                         {"frames_recorded", replay->RecordedFrames()},
                         {"verdict", replay->Verdict()}};
    // The key appears only after a divergence, and "pack" and "byte" only when they are known,
    // rather than as nulls.
    if (const std::optional<emulation::Divergence> d = replay->FirstDivergence()) {
      json::Object where{{"frame", d->frame}};
      if (d->pack) where["pack"] = *d->pack;
      if (d->byte) where["byte"] = *d->byte;
      where["message"] = d->message;
      verdict["divergence"] = std::move(where);
    }
    summary["replay"] = std::move(verdict);
  }
  return json::EncodeLine(summary);
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered and marks the stream failed if that fails, so the
  // result is tested afterwards. A failed open also ends in false.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace varnholt::emulator
