// The recording's reader: unpack, check the end line against every byte
// before it, then decode and check each line.
#include "recording/recording_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "recording/gzip.h"

namespace varnholt::recording {

namespace {

ReadResult Refuse(std::string error) { return {std::nullopt, std::move(error)}; }

std::string AtLine(std::size_t number, const std::string& what) { return "line " + std::to_string(number) + ": " + what; }

// Checks that hold between lines, which a line alone cannot show.
std::string CheckEvent(const Event& e, const Header& header, std::uint64_t previousUs) {
  if (e.atUs < previousUs) return "its time goes back before the line above";
  if (e.kind == EventKind::End) return "an end line before the last line";
  if (e.reference && std::uint64_t{e.reference->offset} + e.reference->length > header.image.length) {
    return "pack " + std::to_string(e.reference->pack) + " reaches past the image's " +
           std::to_string(header.image.length) + " bytes";
  }
  return {};
}

}  // namespace

ReadResult ReadRecording(std::span<const std::uint8_t> fileBytes) {
  const GunzipResult unpacked = Gunzip(fileBytes, MAX_RECORDING_TEXT_BYTES);
  if (!unpacked.error.empty()) return Refuse(unpacked.error);
  const std::string_view text = unpacked.text;
  if (text.empty()) return Refuse("the recording holds no lines");
  if (text.back() != '\n') return Refuse("its last line has no end: the recording was cut short or edited");

  // Every line, each with its '\n'.
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end + 1 - at));
    at = end + 1;
  }

  const HeaderResult header = DecodeHeader(lines.front());
  if (!header.header) return Refuse(header.error);
  if (lines.size() < 2) return Refuse("the recording has no end line: it was cut short");

  const EventResult last = DecodeEvent(lines.back());
  if (!last.event || last.event->kind != EventKind::End) {
    return Refuse("the recording has no end line: it was cut short or edited");
  }
  const std::size_t checked = text.size() - lines.back().size();
  if (last.event->lines != lines.size() - 1 || last.event->crc32 != Crc32(0, text.substr(0, checked))) {
    return Refuse("the recording was edited or damaged: its lines do not match the check on its last line");
  }

  Recording recording;
  recording.header = *header.header;
  if (recording.header.version >= 2) {
    if (!last.event->outcome) return Refuse("the end line has no outcome");
    recording.header.machine = last.event->machine;
    recording.header.outcome = *last.event->outcome;
  }
  recording.events.reserve(lines.size() - 2);
  std::uint64_t previousUs = 0;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EventResult event = DecodeEvent(lines[i]);
    if (!event.event) return Refuse(AtLine(i + 1, event.error));
    const std::string wrong = CheckEvent(*event.event, recording.header, previousUs);
    if (!wrong.empty()) return Refuse(AtLine(i + 1, wrong));
    previousUs = event.event->atUs;
    recording.events.push_back(std::move(*event.event));
  }
  return {std::move(recording), {}};
}

std::string PackRecording(const Recording& recording) {
  const std::string header = EncodeHeader(recording.header);
  std::string events;
  for (const Event& e : recording.events) events += EncodeEvent(e);
  Event end;
  end.kind = EventKind::End;
  end.atUs = recording.events.empty() ? 0 : recording.events.back().atUs;
  end.lines = 1 + recording.events.size();
  end.crc32 = Crc32(Crc32(0, header), events);
  if (recording.header.version >= 2) {
    end.machine = recording.header.machine;
    end.outcome = recording.header.outcome;
  }
  return GzipText(header) + GzipText(events + EncodeEvent(end));
}

ReadResult ReadRecordingFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Refuse(path + ": " + std::strerror(errno));
  struct stat info {};
  std::string why;
  std::vector<std::uint8_t> bytes;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    why = "not a regular file";
  } else if (static_cast<std::uint64_t>(info.st_size) > MAX_RECORDING_FILE_BYTES) {
    why = "larger than any recording (" + std::to_string(MAX_RECORDING_FILE_BYTES / (1024 * 1024)) + " MiB)";
  } else {
    std::uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = std::strerror(errno);
        break;
      }
      if (n == 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
      if (bytes.size() > MAX_RECORDING_FILE_BYTES) {
        why = "larger than any recording";
        break;
      }
    }
  }
  close(fd);
  if (!why.empty()) return Refuse(path + ": " + why);
  ReadResult result = ReadRecording(bytes);
  if (!result.error.empty()) result.error = path + ": " + result.error;
  return result;
}

}  // namespace varnholt::recording
