// Plain-text frame records and the JSON summary.
#include "emulator/record_files.h"

#include <cstdio>
#include <fstream>

#include "emulator/usb_descriptors.h"

namespace varnholt::emulator {

namespace {

// Turns device reports into a line-based frame record and a JSON summary, and writes such text to
// disk. The two formatters only build strings, and WriteFile puts bytes out unchanged. JsonString
// quotes the free text in the summary, escaping quotes, backslashes and control characters and
// passing other bytes, UTF-8 included, as they are.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, UTF-8 bytes are negative and would pass for control characters in the
    // test below.
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

}  // namespace

std::string FormatFramesText(const std::vector<DeviceReport>& devices) {
  std::string text;
  for (const DeviceReport& d : devices) {
    // One line a frame: location, index from 0 among the stored frames, hex bytes.
    for (std::size_t i = 0; i < d.frames.size(); ++i)
      text += d.location + " " + std::to_string(i) + " " + HexBytes(d.frames[i]) + "\n";
  }
  return text;
}

std::string FormatSummaryJson(const std::vector<DeviceReport>& devices, int exitStatus) {
  std::string json = "{\n  \"exit_status\": " + std::to_string(exitStatus) + ",\n  \"devices\": [";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const DeviceReport& d = devices[i];
    char ids[16];
    // Nine characters of hex and colon, which need no JSON escaping.
    std::snprintf(ids, sizeof ids, "%04x:%04x", d.vendorId, d.productId);
    // The comma goes before an entry, so none trails the last one.
    json += i == 0 ? "\n" : ",\n";
    json += "    {\"location\": " + JsonString(d.location) + ", \"id\": \"" + ids + "\", \"product\": " +
            JsonString(d.product) + ", \"machine\": " + (d.isMachine ? "true" : "false") +
            ", \"plugged\": " + (d.plugged ? "true" : "false") + ",\n     \"frames\": " +
            std::to_string(d.frames.size()) + ", \"malformed_frames\": " + std::to_string(d.malformedFrames) +
            ", \"image_bytes\": " + std::to_string(d.image.size()) +
            ", \"replies_sent\": " + std::to_string(d.repliesSent) + ",\n     \"opens\": " +
            std::to_string(d.opens) + ", \"claims\": " + std::to_string(d.claims) +
            ", \"claims_refused\": " + std::to_string(d.claimsRefused) +
            ", \"port_resets\": " + std::to_string(d.portResets) +
            ", \"driver_detach_requests\": " + std::to_string(d.driverDetachRequests) +
            ", \"stray_transfers\": " + std::to_string(d.strayTransfers) + "}";
  }
  // Without devices the array closes on the same line, as [].
  json += devices.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return json;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the test below also sees a late write error; a failed open ends
  // up there too.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace varnholt::emulator
