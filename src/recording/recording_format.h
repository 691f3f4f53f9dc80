// The recording's lines: the header and one line per link event, and their
// encoding as JSON lines. The one codec of the format; README.md here
// describes it for people.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/device_link.h"

namespace varnholt::recording {

inline constexpr char FORMAT_NAME[] = "varnholt-updater recording";
// Written. Version 2 writes the file as the update goes, so the machine and
// the outcome, known only at the end, move from the header to the end line.
inline constexpr std::uint64_t FORMAT_VERSION = 2;
// The oldest version still read.
inline constexpr std::uint64_t OLDEST_FORMAT_VERSION = 1;
inline constexpr char FILE_SUFFIX[] = ".jsonl.gz";

// Event words, as the "event" key carries them.
inline constexpr char EVENT_COUNT[] = "count";
inline constexpr char EVENT_OPEN[] = "open";
inline constexpr char EVENT_RESET[] = "reset";
inline constexpr char EVENT_SEND[] = "send";
inline constexpr char EVENT_RECEIVE[] = "receive";
inline constexpr char EVENT_CLOSE[] = "close";
inline constexpr char EVENT_END[] = "end";

struct MachineFacts {
  std::string location;  // "1-2"
  std::string usbId;     // "1209:0001"
  std::string name;
  std::string serial;
};

struct ImageFacts {
  std::uint32_t length = 0;
  std::string model;
  std::string sha256;  // lower-case hex
};

// How the update ended, in the history's words.
struct Outcome {
  std::string result;  // "success", "failed", "interrupted", "timeout"
  std::string phase;
  std::string reason;
  std::string message;
};

struct Header {
  std::uint64_t version = FORMAT_VERSION;
  // From version 2 on the file holds these on its end line; a reader puts
  // them here, so that a header read back is whole whatever the version.
  std::string tool;    // the updater's version
  std::string start;   // UTC, "2026-03-01T09:30:12.345Z"
  std::string source;  // "cli", "window", "station"
  MachineFacts machine;  // the machine that took the update; empty location when none did
  ImageFacts image;
  Outcome outcome;
  // Set only in a recording made from a capture of some other program's
  // conversation: from what, for people. Written only when set, so that the
  // tool's own recordings keep their layout.
  std::string imported;
};

enum class EventKind { Count, Open, Reset, Send, Receive, Close, End };

// A data frame that carries the image's own bytes, named instead of copied:
// it is MakeDataFrame(image + offset, length), whose CRC-32 is crc32.
struct FrameReference {
  std::uint32_t pack = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t crc32 = 0;  // of the whole 512-byte frame
};

struct Event {
  EventKind kind = EventKind::Close;
  std::uint64_t atUs = 0;    // since the start of the recording
  std::uint64_t tookUs = 0;  // how long the call took; open, reset, send, receive
  LinkErrorKind result = LinkErrorKind::None;  // how the call ended
  std::uint32_t count = 0;   // Count: machines; Open: the index opened
  MachineFacts machine;      // Open: the machine opened, or (failed) its location
  // Send: the whole frame, unless reference; Receive: the bytes that came.
  std::vector<std::uint8_t> bytes;
  std::optional<FrameReference> reference;
  // End: the lines before this one and the CRC-32 of their bytes.
  std::uint64_t lines = 0;
  std::uint32_t crc32 = 0;
  // End, version 2: how the update ended; `machine` then is the machine that took it.
  std::optional<Outcome> outcome;
};

// Stable words for how a call ended: "ok", "timeout", "no_device", ...
const char* ResultKeyword(LinkErrorKind kind);
std::optional<LinkErrorKind> ResultFromKeyword(std::string_view word);

// One line each, ending in '\n'.
std::string EncodeHeader(const Header& header);
std::string EncodeEvent(const Event& event);

// Decoding says what is wrong with a line, for people; the line's number is the caller's.
struct HeaderResult {
  std::optional<Header> header;
  std::string error;
};
struct EventResult {
  std::optional<Event> event;
  std::string error;
};
HeaderResult DecodeHeader(std::string_view line);
EventResult DecodeEvent(std::string_view line);

std::string ToHex(const std::uint8_t* bytes, std::size_t count);
// Nothing for an odd count or a character that is not a lower-case hex digit.
std::optional<std::vector<std::uint8_t>> FromHex(std::string_view text);

}  // namespace varnholt::recording
