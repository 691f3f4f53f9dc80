// The recording's reader: unpack as a stream, split lines as they come,
// check the end line against every byte before it and each line on the
// way, then read the events again for whoever uses them.
#include "recording/recording_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "files/regular_file.h"
#include "recording/gzip.h"

namespace varnholt::recording {

namespace {

// Turns a gzip stream into checked events in two passes. Check pulls lines through LineReader,
// folds them into a running CRC-32, tests each event, and builds a RecordingFile only when the end
// line agrees with its count and checksum. Next then decodes the events again from a new source
// and finally compares its own CRC with the stored one. Both passes rest on the Sources function,
// since each call to it yields a reader at the first byte. PackRecording goes the other way and
// writes the count and CRC that Check recomputes.
constexpr std::size_t TEXT_CHUNK = 64 * 1024;

std::string AtLine(std::uint64_t number, const std::string& what) { return "line " + std::to_string(number) + ": " + what; }

// Checks that hold between lines, which a line alone cannot show.
std::string CheckEvent(const Event& e, const Header& header, std::uint64_t previousUs) {
  // Equal times pass; only a step backwards is refused.
  if (e.atUs < previousUs) return "its time goes back before the line above";
  if (e.kind == EventKind::End) return "an end line before the last line";
  // The sum is made in 64 bits because it could wrap in 32: offset 4294967295 with length 512
  // would become 511 and seem to fit. Ending exactly at the image's length is allowed.
  if (e.reference && std::uint64_t{e.reference->offset} + e.reference->length > header.image.length) {
    return "pack " + std::to_string(e.reference->pack) + " reaches past the image's " +
           std::to_string(header.image.length) + " bytes";
  }
  return {};
}

// Whether the brackets of a JSON line nest deeper than limit, counted
// outside strings: the parser recurses and allocates per level.
bool NestsDeeper(std::string_view line, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : line) {
    if (inString) {
      // An escaped quote must not end the string, or brackets in the text after it would be
      // counted as nesting.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 8, the ninth bracket open at once ends the scan.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth test above keeps a stray closing bracket from wrapping the unsigned count.
      // Bracket kinds are not matched with each other here.
      --depth;
    }
  }
  return false;
}

const std::string TOO_DEEP = "its brackets nest deeper than " + std::to_string(MAX_LINE_NESTING) + " levels";

HeaderResult DecodeHeaderLine(std::string_view line) {
  if (NestsDeeper(line, MAX_LINE_NESTING)) return {std::nullopt, "the first line: " + TOO_DEEP};
  return DecodeHeader(line);
}

// The error carries no line number; Check adds it through AtLine.
EventResult DecodeEventLine(std::string_view line) {
  if (NestsDeeper(line, MAX_LINE_NESTING)) return {std::nullopt, TOO_DEEP};
  return DecodeEvent(line);
}

// One pass over a regular file, from its start.
class FileBytes final : public ByteSource {
 public:
  explicit FileBytes(std::shared_ptr<const files::RegularFile> file) : m_file(std::move(file)) {}
  std::ptrdiff_t Read(std::uint8_t* into, std::size_t size, std::string& error) override {
    const std::ptrdiff_t n = m_file->ReadAt(m_offset, into, size, error);
    // The position lives here and not in the shared file, so several passes over one file advance
    // independently. An error or a read of 0 leaves it where it was.
    if (n > 0) m_offset += static_cast<std::uint64_t>(n);
    return n;
  }

 private:
  std::shared_ptr<const files::RegularFile> m_file;
  std::uint64_t m_offset = 0;
};

// The unpacked text split into lines as it comes; a line longer than
// MAX_LINE_BYTES is refused as soon as it is, never held.
class LineReader {
 public:
  enum class Got { Line, End, Refused };

  explicit LineReader(std::unique_ptr<ByteSource> source)
      : m_source(std::move(source)), m_gunzip(*m_source), m_text(std::make_unique<char[]>(TEXT_CHUNK)) {}

  // The next line, with its '\n'.
  Got Next(std::string& line) {
    line.clear();
    // A refusal is final: later calls repeat it and Error() keeps the first message.
    if (!m_error.empty()) return Got::Refused;
    for (;;) {
      // A new chunk is read only once the last is used up, so several lines can come from one
      // chunk and one line can span several.
      if (m_at == m_size) {
        const std::ptrdiff_t n = m_gunzip.Read(m_text.get(), TEXT_CHUNK);
        if (n < 0) return Refuse(m_gunzip.Error());
        if (n == 0) {
          if (!line.empty()) return Refuse("its last line has no end: the recording was cut short or edited");
          if (m_number == 0) return Refuse("the recording holds no lines");
          return Got::End;
        }
        m_at = 0;
        m_size = static_cast<std::size_t>(n);
      }
      const char* begin = m_text.get() + m_at;
      const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', m_size - m_at));
      const std::size_t take = newline != nullptr ? static_cast<std::size_t>(newline - begin) + 1 : m_size - m_at;
      // Tested before the append, so the line never grows past the limit. The newline is not
      // counted: 65536 bytes and a '\n' pass. With 65000 bytes held, another 537 without a newline
      // make 65537 and are refused.
      if (line.size() + take - (newline != nullptr ? 1 : 0) > MAX_LINE_BYTES) {
        return Refuse("line " + std::to_string(m_number + 1) + " is longer than " + std::to_string(MAX_LINE_BYTES) +
                      " bytes, far beyond any recording's");
      }
      line.append(begin, take);
      m_at += take;
      if (newline != nullptr) {
        ++m_number;
        return Got::Line;
      }
    }
  }
  const std::string& Error() const { return m_error; }

 private:
  Got Refuse(std::string error) {
    m_error = std::move(error);
    return Got::Refused;
  }

  // Must stay declared before m_gunzip, which is built on *m_source: members are initialised in
  // declaration order and destroyed in reverse, so the source outlives the stream.
  std::unique_ptr<ByteSource> m_source;
  GunzipStream m_gunzip;
  std::unique_ptr<char[]> m_text;
  std::size_t m_at = 0;
  std::size_t m_size = 0;
  // Complete lines handed out so far, so the line being gathered is number m_number + 1.
  std::uint64_t m_number = 0;
  std::string m_error;
};

ReadResult Refuse(std::string error) { return {std::nullopt, std::move(error)}; }

ReadResult Whole(RecordingFile::Opened opened) {
  if (!opened.file) return Refuse(std::move(opened.error));
  Recording recording;
  recording.header = opened.file->GetHeader();
  Event event;
  while (opened.file->Next(event)) recording.events.push_back(std::move(event));
  // Next returns false both at the end and on failure, and only Error() tells them apart. On
  // failure the events already gathered are dropped.
  if (!opened.file->Error().empty()) return Refuse(opened.file->Error());
  return {std::move(recording), {}};
}

}  // namespace

// The second pass: the lines again, with their CRC-32, to tell a file that
// changed since it was checked.
class RecordingFile::Pass {
 public:
  explicit Pass(std::unique_ptr<ByteSource> source) : lines(std::move(source)) {}
  LineReader lines;
  std::string line;
  std::uint32_t crc = 0;
  std::uint64_t previousUs = 0;
};

RecordingFile::RecordingFile(Sources sources, Header header, std::uint64_t events, std::uint32_t crc)
    : m_sources(std::move(sources)), m_header(std::move(header)), m_events(events), m_crc(crc) {}

RecordingFile::~RecordingFile() = default;

RecordingFile::Opened RecordingFile::Open(const std::string& path) {
  const files::RegularFile::Opened opened = files::RegularFile::Open(path);
  if (!opened.file) return {nullptr, path + ": " + opened.error};
  std::shared_ptr<const files::RegularFile> file = opened.file;
  // The function captures the opened file and not its path, and shares ownership of it, so it
  // lasts as long as any reader that holds a copy of the function.
  Opened checked = Check([file] { return std::make_unique<FileBytes>(file); });
  if (!checked.file) checked.error = path + ": " + checked.error;
  return checked;
}

RecordingFile::Opened RecordingFile::FromBytes(std::span<const std::uint8_t> fileBytes) {
  return Check([fileBytes] { return std::make_unique<MemorySource>(fileBytes); });
}

RecordingFile::Opened RecordingFile::Check(Sources sources) {
  const auto refuse = [](std::string error) { return Opened{nullptr, std::move(error)}; };
  LineReader lines(sources());
  std::string line;
  if (lines.Next(line) != LineReader::Got::Line) return refuse(lines.Error());
  // Not a recording at all, or one of another version: nothing after it can count.
  const HeaderResult header = DecodeHeaderLine(line);
  if (!header.header) return refuse(header.error);
  std::uint32_t crc = Crc32(0, line);
  // The header counts as a line, and its bytes are already in the CRC.
  std::uint64_t count = 1;

  // Each line is held back until the next comes: the last is the end line.
  std::string held;
  bool holding = false;
  std::string firstWrong;  // said only once the end line vouches for the lines
  std::uint64_t previousUs = 0;
  for (;;) {
    const LineReader::Got got = lines.Next(line);
    if (got == LineReader::Got::Refused) return refuse(lines.Error());
    if (got == LineReader::Got::End) break;
    // A line enters the CRC and the count only when its successor arrives, which keeps the end
    // line out of both. A header, two events and an end line give a count of 3.
    if (holding) {
      crc = Crc32(crc, held);
      ++count;
      // After the first wrong line the rest are still counted and summed, since the end line's
      // check needs them all, but no longer decoded.
      if (firstWrong.empty()) {
        const EventResult event = DecodeEventLine(held);
        const std::string wrong = event.event ? CheckEvent(*event.event, *header.header, previousUs) : event.error;
        if (!wrong.empty()) firstWrong = AtLine(count, wrong);
        else previousUs = event.event->atUs;
      }
    }
    held.swap(line);
    holding = true;
  }
  if (!holding) return refuse("the recording has no end line: it was cut short");
  const EventResult last = DecodeEventLine(held);
  if (!last.event || last.event->kind != EventKind::End) {
    return refuse("the recording has no end line: it was cut short or edited");
  }
  // Comes before firstWrong is reported, so that damage is named as damage and not as one odd
  // line.
  if (last.event->lines != count || last.event->crc32 != crc) {
    return refuse("the recording was edited or damaged: its lines do not match the check on its last line");
  }
  Header checked = *header.header;
  if (checked.version >= 2) {
    if (!last.event->outcome) return refuse("the end line has no outcome");
    checked.machine = last.event->machine;
    checked.outcome = *last.event->outcome;
  }
  if (!firstWrong.empty()) return refuse(firstWrong);
  // The constructor is private, so make_unique cannot call it. The count less 1 leaves out the
  // header: 3 lines mean 2 events.
  return {std::unique_ptr<RecordingFile>(new RecordingFile(std::move(sources), std::move(checked), count - 1, crc)), {}};
}

bool RecordingFile::Next(Event& event) {
  if (!m_error.empty() || m_done) return false;
  const std::string changed = "the recording changed after it was checked";
  if (!m_pass) {
    m_pass = std::make_unique<Pass>(m_sources());
    // The header line is read again only for the CRC; m_header stays as Check left it.
    if (m_pass->lines.Next(m_pass->line) != LineReader::Got::Line) {
      m_error = changed + ": " + m_pass->lines.Error();
      return false;
    }
    m_pass->crc = Crc32(0, m_pass->line);
  }
  // The pass stops by count and does not read the end line. The CRC is compared only here, after
  // the last event was given out, so a caller must look at Error() once Next returns false.
  if (m_given == m_events) {
    m_done = true;
    if (m_pass->crc != m_crc) m_error = changed;
    m_pass.reset();
    return false;
  }
  if (m_pass->lines.Next(m_pass->line) != LineReader::Got::Line) {
    // Running out of lines early leaves no message in the reader, so the sentence then stands
    // alone.
    m_error = changed + (m_pass->lines.Error().empty() ? "" : ": " + m_pass->lines.Error());
    return false;
  }
  m_pass->crc = Crc32(m_pass->crc, m_pass->line);
  EventResult read = DecodeEventLine(m_pass->line);
  // Repeated on this pass because the bytes may have changed, and a bad event must not reach the
  // caller before the final CRC comparison.
  if (!read.event || !CheckEvent(*read.event, m_header, m_pass->previousUs).empty()) {
    m_error = changed;
    return false;
  }
  m_pass->previousUs = read.event->atUs;
  ++m_given;
  event = std::move(*read.event);
  return true;
}

// Copies the checked facts but not the position or error, so the new reader starts afresh without
// another check.
std::unique_ptr<RecordingFile> RecordingFile::Again() const {
  return std::unique_ptr<RecordingFile>(new RecordingFile(m_sources, m_header, m_events, m_crc));
}

ReadResult ReadRecording(std::span<const std::uint8_t> fileBytes) { return Whole(RecordingFile::FromBytes(fileBytes)); }

ReadResult ReadRecordingFile(const std::string& path) { return Whole(RecordingFile::Open(path)); }

std::string PackRecording(const Recording& recording) {
  const std::string header = EncodeHeader(recording.header);
  std::string events;
  for (const Event& e : recording.events) events += EncodeEvent(e);
  Event end;
  end.kind = EventKind::End;
  end.atUs = recording.events.empty() ? 0 : recording.events.back().atUs;
  end.lines = 1 + recording.events.size();
  // Chaining the CRC over the header and then the joined events gives the same value as Check's
  // line by line sum.
  end.crc32 = Crc32(Crc32(0, header), events);
  if (recording.header.version >= 2) {
    end.machine = recording.header.machine;
    end.outcome = recording.header.outcome;
  }
  // Two gzip members laid end to end, which the gzip format allows; they unpack as one text.
  return GzipText(header) + GzipText(events + EncodeEvent(end));
}

}  // namespace varnholt::recording
