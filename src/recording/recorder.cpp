// One recording per update: events are compressed in memory as they come,
// and the file is written once the update has ended and the machine was
// released, so that the disk never holds a frame or a wait up.
#include "recording/recorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "history/history_file.h"
#include "history/history_record.h"
#include "image/image_buffer.h"
#include "protocol/command_frame.h"
#include "recording/gzip.h"

namespace varnholt::recording {

namespace {

constexpr char SUCCESS_ENDING[] = "_success.jsonl.gz";
constexpr char TEMPORARY_MARK[] = ".partial-";

std::atomic<unsigned> g_temporaryCounter{0};

std::string Errno(const std::string& what, const std::string& path) {
  if (errno == ELOOP) return what + " " + path + ": it is a symbolic link, which recordings never follow";
  return what + " " + path + ": " + std::strerror(errno);
}

// "20260301T093012.345Z": sorts as it happened and needs no quoting anywhere.
std::string CompactTime(const std::string& utc) {
  std::string compact;
  for (const char c : utc) {
    if (c != '-' && c != ':') compact += c;
  }
  return compact;
}

// A place on the bus is digits, dots and dashes; anything else never reaches a file name.
std::string NamePart(const std::string& text, const char* whenEmpty) {
  if (text.empty()) return whenEmpty;
  std::string part = text;
  for (char& c : part) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    if (!plain) c = '_';
  }
  return part;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool SameFrame(std::span<const std::uint8_t> frame, const CommandFrame& expected) {
  return frame.size() == expected.size() && std::equal(frame.begin(), frame.end(), expected.begin());
}

std::uint32_t FrameCrc(std::span<const std::uint8_t> frame) {
  return Crc32(0, std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
}

}  // namespace

std::string DefaultRecordingsFolder() {
  const std::string state = history::DefaultHistoryFolder();
  return state.empty() ? std::string() : state + "/" + RECORDINGS_FOLDER_NAME;
}

// The events so far: compressed, and the count and CRC-32 of their lines
// for the end line.
struct Recorder::Events {
  GzipMember member;
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  std::uint32_t crc = Crc32(0, {});

  void Add(const std::string& line) {
    member.Append(line);
    crc = Crc32(crc, line);
    bytes += line.size();
    ++lines;
  }
};

Recorder::Recorder(const ImageBuffer& image, RecorderOptions options, std::function<void(const std::string&)> warn)
    : m_image(image), m_options(std::move(options)), m_warn(std::move(warn)) {
  if (!m_options.clock) m_options.clock = [] { return std::chrono::steady_clock::now(); };
}

Recorder::~Recorder() {
  End();
  if (m_folderFd >= 0) close(m_folderFd);
}

void Recorder::Warn(const std::string& why) {
  if (m_warned || !m_warn) return;
  m_warned = true;
  m_warn("the recording was not written: " + why);
}

std::uint64_t Recorder::Now() const {
  if (m_state == State::Idle) return 0;
  const auto elapsed = m_options.clock() - m_start;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
}

void Recorder::BeginRecording(const history::ImageFacts& image) {
  End();
  m_written.clear();
  m_start = m_options.clock();
  const auto wall = std::chrono::system_clock::now();
  m_header = Header{};
  m_header.tool = m_options.tool;
  m_header.source = m_options.source;
  m_header.start = history::FormatUtc(
      std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count());
  m_header.image = {image.length, image.model, image.sha256};
  m_nextOffset = 0;
  m_lastOffset = 0;
  if (!OpenTemporary()) return;
  m_events = std::make_unique<Events>();
  m_state = State::Recording;
}

// The file is made at the start, so that a folder that cannot take it is
// said before the update rather than after it.
bool Recorder::OpenTemporary() {
  std::string base;
  if (!m_options.path.empty()) {
    const std::filesystem::path path(m_options.path);
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    m_folder = absolute.empty() ? path.parent_path().string() : absolute.parent_path().string();
    if (m_folder.empty()) m_folder = ".";
    base = path.filename().string();
    if (base.empty() || base == "." || base == "..") {
      Warn(m_options.path + " is not a file name");
      return false;
    }
    m_final = (absolute.empty() ? path : absolute).string();
  } else {
    if (m_options.folder.empty()) {
      Warn("no state folder: neither XDG_STATE_HOME nor HOME is set");
      return false;
    }
    const std::string why = history::MakeStateFolders(m_options.folder);
    if (!why.empty()) {
      Warn(why);
      return false;
    }
    m_folder = m_options.folder;
    m_final.clear();
  }
  if (m_folderFd >= 0) close(m_folderFd);
  // The folder of our own is never taken through a symbolic link; a file asked for may be.
  const int follow = m_options.path.empty() ? O_NOFOLLOW : 0;
  m_folderFd = open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow);
  if (m_folderFd < 0) {
    Warn(Errno("cannot open", m_folder));
    return false;
  }
  m_temporary = "." + base + TEMPORARY_MARK + std::to_string(getpid()) + "-" + std::to_string(++g_temporaryCounter);
  m_fileFd = openat(m_folderFd, m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    m_options.path.empty() ? 0600 : 0666);
  if (m_fileFd < 0) {
    m_temporary.clear();
    Warn(Errno("cannot create a file in", m_folder));
    return false;
  }
  return true;
}

void Recorder::Add(const Event& event) {
  if (m_state == State::Idle) return;
  m_events->Add(EncodeEvent(event));
}

void Recorder::AddSend(std::span<const std::uint8_t> frame, LinkErrorKind result, std::uint64_t atUs,
                       std::uint64_t tookUs) {
  if (m_state == State::Idle) return;
  Event event;
  event.kind = EventKind::Send;
  event.atUs = atUs;
  event.tookUs = tookUs;
  event.result = result;
  const bool data = frame.size() == COMMAND_FRAME_SIZE && frame[FRAME_OFFSET_MAGIC_0] == FRAME_MAGIC_0 &&
                    frame[FRAME_OFFSET_MAGIC_1] == FRAME_MAGIC_1 &&
                    frame[FRAME_OFFSET_COMMAND_LOW] == (CMD_DATA & 0xFFu) &&
                    frame[FRAME_OFFSET_COMMAND_HIGH] == (CMD_DATA >> 8);
  const std::uint32_t length = data ? static_cast<std::uint32_t>(frame[FRAME_OFFSET_LENGTH_HIGH] << 8 |
                                                                frame[FRAME_OFFSET_LENGTH_LOW])
                                    : 0;
  if (data && length <= MAX_FRAME_PAYLOAD) {
    // The next pack, the same one again (RETRY), or a fresh start.
    for (const std::uint32_t offset : {m_nextOffset, m_lastOffset, 0u}) {
      if (offset % MAX_FRAME_PAYLOAD != 0 || std::uint64_t{offset} + length > m_image.Length()) continue;
      if (!SameFrame(frame, MakeDataFrame(m_image.Data() + offset, length))) continue;
      event.reference = FrameReference{offset / static_cast<std::uint32_t>(MAX_FRAME_PAYLOAD), offset, length,
                                       FrameCrc(frame)};
      m_lastOffset = offset;
      m_nextOffset = offset + length;
      break;
    }
  }
  if (!event.reference) event.bytes.assign(frame.begin(), frame.end());
  m_events->Add(EncodeEvent(event));
}

std::string Recorder::FinishRecording(const history::UpdateRecord& record) {
  if (m_state != State::Recording) return {};
  m_header.machine = {record.location, record.usbId, record.name, record.serial};
  m_header.outcome = {record.result, record.phase, record.reason, record.message};
  if (m_options.path.empty()) m_final = m_folder + "/" + FinalName(record.result, record.location);
  m_state = State::Finished;
  return m_final;
}

// "20260301T093012.345Z_1-2_failed.jsonl.gz". In the unlikely case that
// the name is taken, "~02" after the time: it sorts after the first.
std::string Recorder::FinalName(const std::string& result, const std::string& location) const {
  const std::string time = CompactTime(m_header.start);
  const std::string rest = "_" + NamePart(location, "none") + "_" + NamePart(result, "none") + FILE_SUFFIX;
  std::string name = time + rest;
  for (unsigned n = 2; n < 100 && faccessat(m_folderFd, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0; ++n) {
    name = time + (n < 10 ? "~0" : "~") + std::to_string(n) + rest;
  }
  return name;
}

void Recorder::Discard() {
  if (m_fileFd >= 0) close(std::exchange(m_fileFd, -1));
  if (!m_temporary.empty()) unlinkat(m_folderFd, std::exchange(m_temporary, {}).c_str(), 0);
  m_events.reset();
  m_state = State::Idle;
}

void Recorder::End() {
  if (m_state == State::Idle) return;
  // Begun but never finished: no update ran.
  if (m_state == State::Recording) {
    Discard();
    return;
  }
  const std::string header = EncodeHeader(m_header);
  Event end;
  end.kind = EventKind::End;
  end.atUs = Now();
  end.lines = 1 + m_events->lines;
  end.crc32 = Crc32Combine(Crc32(0, header), m_events->crc, m_events->bytes);
  end.machine = m_header.machine;
  end.outcome = m_header.outcome;
  m_events->member.Append(EncodeEvent(end));
  // The header is only known now; it goes first as a member of its own.
  const std::string events = m_events->member.Finish();
  const std::string bytes = GzipText(header) + events;
  const std::string finalName = std::filesystem::path(m_final).filename().string();
  std::string why;
  if (m_events->member.Failed() || events.empty()) {
    why = "zlib could not compress it";
  } else if (!WriteAll(m_fileFd, bytes)) {
    why = Errno("cannot write", m_final);
  } else if (close(std::exchange(m_fileFd, -1)) != 0) {
    why = Errno("cannot write", m_final);
  } else if (renameat(m_folderFd, m_temporary.c_str(), m_folderFd, finalName.c_str()) != 0) {
    why = Errno("cannot name", m_final);
  }
  if (!why.empty()) {
    Warn(why);
    Discard();
    return;
  }
  m_temporary.clear();
  m_written = m_final;
  const bool success = m_header.outcome.result == history::RESULT_SUCCESS;
  m_events.reset();
  m_state = State::Idle;
  if (success && m_options.path.empty()) PruneSuccesses();
}

// Keeps the newest successes; names start with the time, so they sort by it.
void Recorder::PruneSuccesses() const {
  const int listing = dup(m_folderFd);
  if (listing < 0) return;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return;
  }
  std::vector<std::string> successes;
  const std::size_t ending = std::strlen(SUCCESS_ENDING);
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > ending && name[0] >= '0' && name[0] <= '9' &&
        name.compare(name.size() - ending, ending, SUCCESS_ENDING) == 0)
      successes.push_back(name);
  }
  closedir(dir);
  if (successes.size() <= m_options.successesKept) return;
  std::sort(successes.begin(), successes.end());
  const std::size_t excess = successes.size() - m_options.successesKept;
  for (std::size_t i = 0; i < excess; ++i) {
    struct stat info {};
    // Only our own files: never through a link, never anything but a regular file.
    if (fstatat(m_folderFd, successes[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
      unlinkat(m_folderFd, successes[i].c_str(), 0);
  }
}

}  // namespace varnholt::recording
