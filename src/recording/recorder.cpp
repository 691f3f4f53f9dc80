// One recording per update, written as the update goes: events are
// compressed as they come and handed to a writer thread through a bounded
// queue, so that the disk never holds a frame or a wait up, and memory does
// not grow with the image.
#include "recording/recorder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "files/native_path.h"
#include "files/system_error.h"
#include "history/history_file.h"
#include "history/history_record.h"
#include "history/state_folder.h"
#include "image/image_buffer.h"
#include "protocol/command_frame.h"
#include "recording/gzip.h"
#include "recording/recording_target.h"

namespace varnholt::recording {

namespace {

constexpr char SUCCESS_ENDING[] = "_success.jsonl.gz";
constexpr char TEMPORARY_MARK[] = ".partial-";

// Names taken in turn; one that is taken (a killed run's, whose pid came
// back) only costs another try.
std::atomic<unsigned> g_temporaryCounter{0};
constexpr int CREATE_ATTEMPTS = 100;

std::string Failure(const std::string& what, const std::string& path, const files::FileError& error) {
  if (error.kind == files::FileError::Kind::Link) return what + " " + path + ": " + error.why + ", which recordings never follow";
  return what + " " + path + ": " + error.why;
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

// A hidden file being written: prefix, then "PID-N".
bool IsPartialName(const std::string& name, const std::string& prefix) {
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = name.substr(prefix.size());
  const std::size_t dash = rest.find('-');
  const auto digits = [](const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash != std::string::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

std::string MiB(std::size_t bytes) {
  return bytes >= 1024 * 1024 ? std::to_string(bytes / (1024 * 1024)) + " MiB" : std::to_string(bytes) + " bytes";
}

// The names in a folder that pass the test; none when it cannot be listed.
std::vector<std::string> Names(const files::Folder& folder, const std::function<bool(const std::string&)>& wanted) {
  std::string ignored;
  std::vector<std::string> names = folder.Names(ignored);
  std::erase_if(names, [&wanted](const std::string& name) { return !wanted(name); });
  return names;
}

// Only regular files are ours to remove, never through a link.
bool IsRegular(const files::Folder& folder, const std::string& name) {
  std::string ignored;
  return folder.KindOf(name, ignored) == files::EntryKind::Regular;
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
  return state.empty() ? std::string() : files::Utf8Of(files::PathOf(state) / RECORDINGS_FOLDER_NAME);
}

Recorder::Recorder(const ImageBuffer& image, RecorderOptions options, std::function<void(const std::string&)> warn)
    : m_image(image), m_options(std::move(options)), m_warn(std::move(warn)) {
  if (!m_options.clock) m_options.clock = [] { return std::chrono::steady_clock::now(); };
}

Recorder::~Recorder() {
  End();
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
  m_opened = false;
  if (!OpenTemporary()) return;
  m_state = State::Recording;
  m_dropped = false;
  try {
    m_writer = std::make_unique<QueuedWriter>(m_file, m_options.queueBytes, m_options.write);
  } catch (const std::system_error& error) {
    Warn(std::string("cannot start its writer: ") + error.what());
    Discard();
    return;
  }
  m_member = std::make_unique<GzipMember>();
  // The header is known now and goes first, as a gzip member of its own.
  const std::string header = EncodeHeader(m_header);
  m_lines = 1;
  m_crc = Crc32(0, header);
  Hand(GzipText(header));
}

// The file is made at the start, so that a folder that cannot take it is
// said before the update rather than after it.
bool Recorder::OpenTemporary() {
  std::string base;
  if (!m_options.path.empty()) {
    const std::filesystem::path path = files::PathOf(m_options.path);
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    m_folder = files::Utf8Of(absolute.empty() ? path.parent_path() : absolute.parent_path());
    if (m_folder.empty()) m_folder = ".";
    base = files::Utf8Of(path.filename());
    if (base.empty() || base == "." || base == "..") {
      Warn(m_options.path + " is not a file name");
      return false;
    }
    m_final = files::Utf8Of(absolute.empty() ? path : absolute);
  } else {
    if (m_options.folder.empty()) {
      Warn(std::string("no state folder: ") + history::NoStateFolderReason());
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
  // The folder of our own is never taken through a link; a file asked for may be.
  files::Folder::Opened opened = files::Folder::Open(m_folder, !m_options.path.empty());
  m_dir = std::move(opened.folder);
  if (!m_dir) {
    Warn(Failure("cannot open", m_folder, opened.error));
    return false;
  }
  if (!m_options.path.empty()) {
    const std::string why = CheckReplaceable(*m_dir, base, m_final);
    if (!why.empty()) {
      Warn(why);
      return false;
    }
  }
  const std::string prefix = "." + base + TEMPORARY_MARK;
  RemoveStalePartials(prefix);
  return CreatePartial(prefix);
}

// Locked for as long as it is written, so that another run sees it is not
// a leftover. A name that is taken, or that a sweeping run removed between
// our create and our lock, is tried again under another name.
bool Recorder::CreatePartial(const std::string& prefix) {
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    const std::string name = prefix + std::to_string(files::CurrentProcessId()) + "-" +
                             std::to_string(g_temporaryCounter.fetch_add(1) + 1);
    files::FileError error;
    files::FileHandle file = m_dir->CreateNew(name, true, error);
    if (!file.IsOpen()) {
      if (error.kind == files::FileError::Kind::Taken) continue;
      Warn(Failure("cannot create a file in", m_folder, error));
      return false;
    }
    const std::optional<files::FileId> mine = file.Id();
    if (file.TryLock() && mine && m_dir->IdOf(name) == mine) {
      m_file = std::move(file);
      m_temporary = name;
      return true;
    }
  }
  Warn("cannot create a file in " + m_folder + ": every name tried was taken");
  return false;
}

// A hidden file whose lock can be taken is one a killed run left behind.
// Only regular files, never through a link, and the lock is held while the
// name goes, so that a run still writing keeps its file.
void Recorder::RemoveStalePartials(const std::string& prefix) const {
  const auto partial = [&prefix](const std::string& name) { return IsPartialName(name, prefix); };
  for (const std::string& name : Names(*m_dir, partial)) {
    if (!IsRegular(*m_dir, name)) continue;
    const std::optional<files::FileId> named = m_dir->IdOf(name);
    files::FileError error;
    files::FileHandle file = m_dir->OpenRead(name, error);
    if (file.IsOpen() && named && file.Id() == named && file.TryLock()) m_dir->Remove(name, error);
  }
}

void Recorder::Add(const Event& event) {
  if (m_state == State::Idle || m_dropped) return;
  if (event.kind == EventKind::Open && event.result == LinkErrorKind::None) m_opened = true;
  AddLine(EncodeEvent(event));
}

void Recorder::AddLine(const std::string& line) {
  m_crc = Crc32(m_crc, line);
  ++m_lines;
  m_member->Append(line);
  if (m_member->Failed()) {
    Drop("zlib could not compress it");
  } else if (m_member->OutputSize() > 0) {
    Hand(m_member->TakeOutput());
  }
}

// To the writer thread, never waiting for it.
void Recorder::Hand(std::string bytes) {
  if (m_dropped || bytes.empty()) return;
  const std::string where = m_final.empty() ? m_folder : m_final;
  switch (m_writer->Add(std::move(bytes))) {
    case QueuedWriter::Push::Queued:
      return;
    case QueuedWriter::Push::Full:
      Drop("the disk did not keep up with the update: more than " + MiB(m_options.queueBytes) +
           " waited to be written to " + where);
      return;
    case QueuedWriter::Push::Failed:
      Drop("cannot write " + where + ": " + files::SystemErrorText(m_writer->Error()));
      return;
  }
}

// Given up: the writer stops after the write under way; the file goes at End.
void Recorder::Drop(const std::string& why) {
  Warn(why);
  m_dropped = true;
  m_writer->Abandon();
  m_member.reset();
}

void Recorder::AddSend(std::span<const std::uint8_t> frame, LinkErrorKind result, std::uint64_t atUs,
                       std::uint64_t tookUs) {
  if (m_state == State::Idle || m_dropped) return;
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
  AddLine(EncodeEvent(event));
}

void Recorder::FinishRecording(const history::UpdateRecord& record) {
  if (m_state != State::Recording) return;
  m_state = State::Finished;
  if (m_dropped) return;
  m_header.machine = {record.location, record.usbId, record.name, record.serial};
  m_header.outcome = {record.result, record.phase, record.reason, record.message};
  if (m_options.path.empty()) m_final = m_dir->Shown(FinalName(record.result, record.location));
}

// "20260301T093012.345Z_1-2_failed.jsonl.gz". In the unlikely case that
// the name is taken, "~02" after the time: it sorts after the first.
std::string Recorder::FinalName(const std::string& result, const std::string& location) const {
  const std::string time = CompactTime(m_header.start);
  const std::string rest = "_" + NamePart(location, "none") + "_" + NamePart(result, "none") + FILE_SUFFIX;
  std::string name = time + rest;
  std::string ignored;
  for (unsigned n = 2; n < 100 && m_dir->KindOf(name, ignored) != files::EntryKind::Missing; ++n) {
    name = time + (n < 10 ? "~0" : "~") + std::to_string(n) + rest;
  }
  return name;
}

// Nothing of the recording stays: the writer stops, the hidden file goes
// while it is still locked.
void Recorder::Discard() {
  m_writer.reset();
  files::FileError ignored;
  if (!m_temporary.empty()) m_dir->Remove(std::exchange(m_temporary, {}), ignored);
  if (m_file.IsOpen()) {
    m_file.Unlock();
    m_file.Close();
  }
  m_member.reset();
  m_state = State::Idle;
  m_dropped = false;
}

void Recorder::End() {
  if (m_state == State::Idle) return;
  // Begun but never finished (no update ran), given up, or with no machine
  // in it: the history line says all there is then.
  if (m_state == State::Recording || m_dropped || !m_opened) {
    Discard();
    return;
  }
  Event end;
  end.kind = EventKind::End;
  end.atUs = Now();
  end.lines = m_lines;
  end.crc32 = m_crc;
  end.machine = m_header.machine;
  end.outcome = m_header.outcome;
  m_member->Append(EncodeEvent(end));
  std::string rest = m_member->Finish();
  if (m_member->Failed()) {
    Drop("zlib could not compress it");
  } else {
    Hand(std::move(rest));
  }
  if (m_dropped) {
    Discard();
    return;
  }
  const std::string finalName = files::Utf8Of(files::PathOf(m_final).filename());
  std::string why;
  if (const int error = m_writer->Finish(); error != 0) {
    why = "cannot write " + m_final + ": " + files::SystemErrorText(error);
  } else if (!m_options.path.empty()) {
    // What is there now, not what was there at the start, is what would be replaced.
    why = CheckReplaceable(*m_dir, finalName, m_final);
  }
  // Named while still locked, so that no other run takes it for a leftover.
  files::FileError error;
  if (why.empty() && !m_dir->Rename(m_temporary, finalName, error)) why = Failure("cannot name", m_final, error);
  if (!why.empty()) {
    Warn(why);
    Discard();
    return;
  }
  m_temporary.clear();
  m_writer.reset();
  m_member.reset();
  m_file.SetHidden(false);
  m_file.Unlock();
  if (!m_file.Close()) {
    Warn("cannot write " + m_final + ": " + files::SystemErrorText(files::LastSystemError()));
    m_dir->Remove(finalName, error);
    m_state = State::Idle;
    return;
  }
  m_written = m_final;
  m_state = State::Idle;
  if (m_header.outcome.result == history::RESULT_SUCCESS && m_options.path.empty()) PruneSuccesses();
}

// Keeps the newest successes; names start with the time, so they sort by it.
void Recorder::PruneSuccesses() const {
  const std::size_t ending = std::strlen(SUCCESS_ENDING);
  std::vector<std::string> successes = Names(*m_dir, [ending](const std::string& name) {
    return name.size() > ending && name[0] >= '0' && name[0] <= '9' &&
           name.compare(name.size() - ending, ending, SUCCESS_ENDING) == 0;
  });
  if (successes.size() <= m_options.successesKept) return;
  std::sort(successes.begin(), successes.end());
  const std::size_t excess = successes.size() - m_options.successesKept;
  files::FileError ignored;
  for (std::size_t i = 0; i < excess; ++i) {
    if (IsRegular(*m_dir, successes[i])) m_dir->Remove(successes[i], ignored);
  }
}

}  // namespace varnholt::recording
