// How the recorder writes: as the update goes and never in its way, past
// leftovers of killed runs, never over what it must not replace, and
// leaving nothing behind when the disk fails it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "files/folder.h"
#include "recording/gzip.h"
#include "recording/recording_reader.h"
#include "recording/recording_target.h"
#include "recorded_update.h"

namespace varnholt::recording {
namespace {

using namespace std::chrono_literals;

// Far beyond any write on a loaded machine; reaching it means the recorder waited.
constexpr auto BOUND = 60s;

// A disk that takes nothing until the test lets it: every write waits.
class HeldDisk {
 public:
  // The returned function keeps a pointer to this object, so the disk has to outlive the recorder
  // that writes through it; the tests declare the disk first for that reason. It runs on whichever
  // thread the recorder writes from, so the fields it shares with the test are touched only under
  // m_mutex.
  WriteFunction Write() {
    return [this](files::FileHandle& file, const char* bytes, std::size_t size) -> long {
      std::unique_lock lock(m_mutex);
      // Only the first piece is copied, because the caller's buffer is not ours to keep; of later
      // pieces just the size is noted.
      if (m_pieces.empty()) m_first.assign(bytes, size);
      m_pieces.push_back(size);
      m_changed.notify_all();
      // The predicate lets a write pass at once when the disk was released earlier. After BOUND
      // the write goes on anyway, so a recorder that does wait for its disk makes the test fail
      // through m_timedOut instead of hanging it.
      if (!m_changed.wait_for(lock, BOUND, [this] { return m_released; })) m_timedOut = true;
      // The real write happens outside the lock, so First, TimedOut and Release never wait for
      // file I/O.
      lock.unlock();
      return file.Write(bytes, size);
    };
  }
  // The first write has come; its bytes.
  std::string First() {
    std::unique_lock lock(m_mutex);
    // The predicate also covers a write that came before this call, whose notification nobody
    // heard. If nothing comes within BOUND the result is an empty string.
    m_changed.wait_for(lock, BOUND, [this] { return !m_pieces.empty(); });
    return m_first;
  }
  // True when some write waited so long that the recorder must have waited for it.
  bool TimedOut() {
    std::lock_guard lock(m_mutex);
    return m_timedOut;
  }
  // Nothing sets m_released back, so the disk stays open from here on and a second call, such as
  // the one from ReleasedOnExit, changes nothing.
  void Release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  // Declared after the recorder, so that a test that stops early lets its writer end.
  struct ReleasedOnExit {
    HeldDisk& disk;
    ~ReleasedOnExit() { disk.Release(); }
  };

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  // Sizes in order of arrival; whether the list is empty tells if the first write has come.
  std::vector<std::size_t> m_pieces;
  std::string m_first;
  bool m_released = false;
  bool m_timedOut = false;
};

// An update taken step by step, so that a test can look between the steps.
class SteppedUpdate {
 public:
  // The recording begins here and not in Run, so a test can look at what was written before any
  // frame goes out. The recorder and the image are used by reference and must outlive this object.
  SteppedUpdate(ScriptedLink& link, const ImageBuffer& image, Recorder& recorder, const fs::path& state,
                std::function<void(const std::string&)> warn)
      : m_tee(m_view, history::HistoryFile(state.string()), "cli", std::move(warn)),
        m_recorder(recorder),
        m_link(link, recorder),
        m_sequencer(m_link, image, m_tee) {
    const history::ImageFacts facts{"/fw.KVF", image.Length(), "abc", "00"};
    m_tee.Begin(facts);
    m_recorder.BeginRecording(facts);
  }
  void Run() {
    // Counting goes through the recording link and not the bare one, so that it becomes an event
    // of the recording too.
    m_sequencer.SetDeviceCount(m_link.CountDevices());
    EXPECT_TRUE(m_sequencer.StartUpdate());
    RunToEnd(m_sequencer);
  }
  // As the update session ends an update: the release, the recording, then the history line.
  void Release() {
    // The order matters: the close passes through the recording link, so it must come before the
    // recording is finished to be part of it, and the path is asked for only after End, when it is
    // settled whether there is a file. The history line comes last because it carries that path.
    m_link.CloseDevice();
    if (m_tee.Finished() != nullptr) m_recorder.FinishRecording(*m_tee.Finished());
    m_recorder.End();
    m_tee.Commit(m_recorder.WrittenPath());
  }
  int Successes() const { return m_view.successCount; }

 private:
  // Members are built in this order and the later ones use the earlier: the tee takes the view,
  // and the sequencer takes the link and the tee. Reordering them would hand out references to
  // objects not yet built.
  test::RecordingView m_view;
  history::HistoryTee m_tee;
  Recorder& m_recorder;
  RecordingLink m_link;
  UpdateSequencer m_sequencer;
};

constexpr std::size_t LARGE = 4 * 1024 * 1024;  // about 8500 packs: zlib gives out pieces along the way
// Rounded up, so that a last short pack counts. With packs of 496 bytes, 4194304 bytes fill 8456
// packs and leave 128 over, which makes 8457.
constexpr std::size_t PACKS = (LARGE + MAX_FRAME_PAYLOAD - 1) / MAX_FRAME_PAYLOAD;

// Adds a look at the history file, to check what the update's last line there says about its
// recording.
class RecorderWritingTest : public RecordedUpdateTest {
 protected:
  std::string HistoryRecording() const {
    // Read back from disk, from the same state folder the updates write to. The text for an empty
    // history keeps "no line at all" apart from a line whose recording is empty, which is what an
    // update without a recording leaves.
    const history::ReadResult history = history::HistoryFile((m_root / "state").string()).Read();
    return history.records.empty() ? "no history line" : history.records.back().recording;
  }
};

// ---- as the update goes, never in its way ----

TEST_F(RecorderWritingTest, TheHeaderGoesFirstAndEveryFrameGoesOutWhileTheDiskTakesNothing) {
  const ImageBuffer image = PatternImage(1, LARGE);
  HeldDisk disk;
  RecorderOptions options = Options();
  options.write = disk.Write();
  Recorder recorder(image, options, Warnings());
  ScriptedLink link;
  ScriptAcks(link);
  // Building this begins the recording, so the header is due at the held disk although Run has not
  // been called.
  SteppedUpdate update(link, image, recorder, m_root / "state", Warnings());
  const HeldDisk::ReleasedOnExit released{disk};

  // Known at the start, and on its way to the disk before the first frame.
  const GunzipResult header = Gunzip(AsBytes(disk.First()), 4096);
  // The first piece must unpack by itself, with the rest of the stream still to come.
  EXPECT_EQ(header.error, "");
  EXPECT_EQ(header.text.find(R"({"format":"varnholt-updater recording","version":2,"tool":"9.9.9",)"), 0u)
      << header.text;
  // The result is not known yet, so the text written first cannot have it; further down the reader
  // does find it in the finished file.
  EXPECT_EQ(header.text.find("outcome"), std::string::npos) << header.text;

  update.Run();
  EXPECT_FALSE(disk.TimedOut()) << "the update waited for the disk";
  // The connect frame, each pack once and the end frame: 8457 + 2 = 8459 sends with 496-byte
  // packs, all while not one write has returned.
  EXPECT_EQ(link.sendCount, PACKS + 2);
  EXPECT_EQ(update.Successes(), 1);
  EXPECT_TRUE(m_warnings.empty()) << m_warnings.front();

  // The disk has to take the writes before the recorder is ended, since the path of the complete
  // file is asked for right after.
  disk.Release();
  update.Release();
  ASSERT_NE(recorder.WrittenPath(), "");
  const ReadResult read = ReadRecordingFile(recorder.WrittenPath());
  ASSERT_TRUE(read.recording) << read.error;
  EXPECT_EQ(read.recording->header.version, 2u);
  EXPECT_EQ(read.recording->header.outcome.result, "success");
  EXPECT_EQ(read.recording->header.machine.location, "1-1");
  // count, open, every send and its reply, close.
  EXPECT_EQ(read.recording->events.size(), 2 + 2 * (PACKS + 2) + 1 + 1);
}

TEST_F(RecorderWritingTest, ADiskThatFallsBehindCostsTheRecordingNeverAFrame) {
  const ImageBuffer image = PatternImage(1, LARGE);
  HeldDisk disk;
  RecorderOptions options = Options();
  options.write = disk.Write();
  options.queueBytes = 1024;  // the header, and little more
  Recorder recorder(image, options, Warnings());
  ScriptedLink link;
  ScriptAcks(link);
  SteppedUpdate update(link, image, recorder, m_root / "state", Warnings());
  const HeldDisk::ReleasedOnExit released{disk};
  update.Run();
  EXPECT_FALSE(disk.TimedOut()) << "the update waited for the disk";
  EXPECT_EQ(link.sendCount, PACKS + 2);
  EXPECT_EQ(update.Successes(), 1);
  // One warning for the whole update, although thousands of frames still follow the one that
  // overflowed the queue.
  ASSERT_EQ(m_warnings.size(), 1u);
  EXPECT_EQ(m_warnings[0].find("the recording was not written: the disk did not keep up with the update: more than "
                               "1024 bytes waited to be written to " +
                               options.folder),
            0u)
      << m_warnings[0];
  // Asked while the disk is still held: the recorder gave up during the update and not at its end.
  EXPECT_FALSE(recorder.Recording());

  disk.Release();
  update.Release();
  EXPECT_EQ(recorder.WrittenPath(), "");
  // Empty, and not "no history line": the update itself succeeded and is in the history, just
  // without a recording.
  EXPECT_EQ(HistoryRecording(), "");
  // The folder exists but the unfinished file is gone from it; a missing folder would make Names
  // throw.
  EXPECT_EQ(Names(), std::vector<std::string>{});
  // Ending a recording that was already given up does not warn a second time.
  EXPECT_EQ(m_warnings.size(), 1u);
}

// ---- a disk that fails ----

struct FullDiskCase {
  const char* name;
  // The disk takes this many bytes, then says it is full; nullopt: a real
  // small tmpfs, nearly full already.
  std::optional<std::size_t> takes;
};
// GoogleTest finds this by its name and signature and prints the row's name in messages instead of
// the raw bytes of the struct.
inline void PrintTo(const FullDiskCase& row, std::ostream* os) { *os << row.name; }

class FullDiskTest : public RecorderWritingTest, public ::testing::WithParamInterface<FullDiskCase> {
 protected:
  void TearDown() override {
    // The tmpfs must go before the base class removes m_root, because a mount point in use cannot
    // be deleted.
    if (m_mounted) umount(m_small.c_str());
    RecorderWritingTest::TearDown();
  }
  fs::path m_small;
  // Set only after mount succeeded, so a skipped row unmounts nothing.
  bool m_mounted = false;
};

TEST_P(FullDiskTest, LeavesNoFileAndSaysWhy) {
  const ImageBuffer image = PatternImage(1, LARGE);
  RecorderOptions options = Options();
  // This tests whether there is a value, not whether it is zero: the row that takes 0 bytes comes
  // in here and fails on its first write.
  if (const std::optional<std::size_t> takes = GetParam().takes) {
    options.write = [left = *takes](files::FileHandle& file, const char* bytes, std::size_t size) mutable -> long {
      if (left == 0) {
        errno = ENOSPC;
        return -1;
      }
      // A disk that fills up takes part of a piece before it refuses one. With 4096 left, a piece
      // of 3000 goes whole, the next 3000 is cut to 1096, and the write after that fails with
      // ENOSPC.
      const std::size_t n = std::min(left, size);
      left -= n;
      return file.Write(bytes, n);
    };
  } else {
    m_small = m_root / "small";
    fs::create_directories(m_small);
    if (mount("tmpfs", m_small.c_str(), "tmpfs", 0, "size=32k") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    m_mounted = true;
    // 28 of the 32 KiB are taken, so at most 4 KiB remain for a recording of a 4 MiB image. The
    // unnamed stream closes at the end of the statement, so the filler is on the disk before the
    // recorder starts.
    std::ofstream(m_small / "filler") << std::string(28 * 1024, 'x');
    options.folder = (m_small / "recordings").string();
  }
  Recorder recorder(image, options, Warnings());
  ScriptedLink link;
  ScriptAcks(link);
  Run(link, image, recorder);
  // The failing disk costs no frame: the count is the same as for an update with a working one.
  EXPECT_EQ(link.sendCount, PACKS + 2);
  EXPECT_EQ(recorder.WrittenPath(), "");
  ASSERT_EQ(m_warnings.size(), 1u);
  EXPECT_EQ(m_warnings[0].find("the recording was not written: cannot write " + options.folder), 0u) << m_warnings[0];
  // The scripted disk and the real tmpfs both end in ENOSPC, so one check of the system's own text
  // serves every row.
  EXPECT_NE(m_warnings[0].find(std::strerror(ENOSPC)), std::string::npos) << m_warnings[0];
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(options.folder)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

// The last argument turns the row's name into the end of the test's name, where GoogleTest accepts
// only letters, digits and underscores, and no name twice.
INSTANTIATE_TEST_SUITE_P(Disks, FullDiskTest,
                         ::testing::Values(FullDiskCase{"full_from_the_start", 0},
                                           FullDiskCase{"full_during_the_update", 4096},
                                           FullDiskCase{"a_small_tmpfs", std::nullopt}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- leftovers ----

// A killed run whose pid came back left the very name the next recording
// takes; a run still writing holds the next one locked.
TEST_F(RecorderWritingTest, LeftoversOfKilledRunsGoAndFilesStillBeingWrittenStay) {
  const ImageBuffer image = PatternImage(1);
  Recorder recorder(image, Options(), Warnings());
  // The name this process's recording took, seen while it was written.
  std::string taken;
  {
    ScriptedLink link;
    ScriptSuccess(link);
    // The hidden file has its partial name only while the update runs, so the folder is listed at
    // each send.
    link.onSend = [this, &taken](const CommandFrame&) {
      for (const std::string& name : Names())
        if (name.rfind("..partial-", 0) == 0) taken = name;
    };
    Run(link, image, recorder);
  }
  const std::string prefix = "..partial-" + std::to_string(getpid()) + "-";
  // This must hold before the substr below, which throws when the name is shorter than the prefix.
  ASSERT_EQ(taken.rfind(prefix, 0), 0u) << taken;
  // The number at the end tells which names come next. If the first run took "..partial-321-5",
  // the file being written gets 6 and the leftover gets 7.
  const unsigned n = static_cast<unsigned>(std::stoul(taken.substr(prefix.size())));
  const fs::path folder = m_root / "recordings";
  const std::string busy = prefix + std::to_string(n + 1);
  const std::string stale = prefix + std::to_string(n + 2);
  std::ofstream(folder / busy) << "still being written";
  std::ofstream(folder / stale) << "killed";
  std::ofstream(folder / "..partial-4242-7") << "killed too";
  std::ofstream(m_root / "outside") << "not ours";
  // Named like a leftover but a link to a file elsewhere: neither the link nor what it points to
  // may be touched.
  fs::create_symlink(m_root / "outside", folder / "..partial-4243-1");
  const files::Folder::Opened opened = files::Folder::Open(folder.string());
  ASSERT_TRUE(opened.folder) << opened.error.why;
  files::FileError error;
  // The lock, not the name or the content, is what marks a file as still being written. The handle
  // stays open until the second run is over, because closing it gives the lock up.
  files::FileHandle held = opened.folder->OpenRead(busy, error);
  ASSERT_TRUE(held.IsOpen()) << error.why;
  ASSERT_TRUE(held.TryLock());

  ScriptedLink link;
  // An update that fails at the connect frame is enough here, as it leaves a recording too.
  ScriptFailure(link);
  Run(link, image, recorder);
  held.Close();
  ASSERT_NE(recorder.WrittenPath(), "");
  EXPECT_TRUE(m_warnings.empty()) << m_warnings.front();
  const ReadResult read = ReadRecordingFile(recorder.WrittenPath());
  EXPECT_TRUE(read.recording) << read.error;
  const std::vector<std::string> names = Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), busy), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), stale), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "..partial-4242-7"), 0);
  EXPECT_TRUE(fs::is_symlink(folder / "..partial-4243-1"));
  EXPECT_EQ(ReadWhole(m_root / "outside"), "not ours");
  EXPECT_EQ(names.size(), 4u);  // two recordings, the file being written, the link
}

// ---- what --record may replace ----

struct TargetCase {
  const char* name;
  // Makes what the row is about in root and returns the path asked for;
  // nullopt with a reason in skip when this machine cannot make it.
  std::function<std::optional<std::string>(const fs::path& root, std::string& skip)> make;
  const char* refusal;  // empty: fine
};
inline void PrintTo(const TargetCase& row, std::ostream* os) { *os << row.name; }

// A function with a name, because both TARGETS and the write-time rows below use it.
std::optional<std::string> Device(const fs::path& root, std::string& skip) {
  const fs::path path = root / "null";
  if (mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) return path.string();
  skip = std::string("mknod needs privileges this run lacks: ") + std::strerror(errno);
  return std::nullopt;
}

std::optional<std::string> Socket(const fs::path& root, std::string& skip) {
  const fs::path path = root / "sock";
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and at most one byte less than the field is copied, so the path stays
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // It is bind that makes the socket's entry in the folder; the entry stays after the descriptor
  // is closed, so the row needs nobody listening.
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!bound) skip = std::string("cannot make a socket: ") + std::strerror(errno);
  // Closed only after errno went into skip, since close may change it.
  if (fd >= 0) close(fd);
  return bound ? std::optional<std::string>(path.string()) : std::nullopt;
}

// The write-time rows below take entries 3, 4 and 5 by position, so a row added or moved before
// them changes what those tests make.
const TargetCase TARGETS[] = {
    {"regular_file", [](const fs::path& root, std::string&) {
       std::ofstream(root / "old.jsonl.gz") << "old";
       return std::optional<std::string>((root / "old.jsonl.gz").string());
     }, ""},
    {"missing", [](const fs::path& root, std::string&) {
       return std::optional<std::string>((root / "new.jsonl.gz").string());
     }, ""},
    {"missing_folder", [](const fs::path& root, std::string&) {
       return std::optional<std::string>((root / "nowhere" / "new.jsonl.gz").string());
     }, "its folder"},
    {"symbolic_link", [](const fs::path& root, std::string&) {
       // The link leads to a regular file that would be fine by itself, so a refusal can only be
       // about the link.
       std::ofstream(root / "old.jsonl.gz") << "old";
       fs::create_symlink(root / "old.jsonl.gz", root / "link");
       return std::optional<std::string>((root / "link").string());
     }, "is a symbolic link, which a recording never replaces"},
    {"fifo", [](const fs::path& root, std::string&) {
       mkfifo((root / "fifo").c_str(), 0600);
       return std::optional<std::string>((root / "fifo").string());
     }, "is a FIFO (named pipe), which a recording never replaces"},
    {"folder", [](const fs::path& root, std::string&) {
       fs::create_directory(root / "dir");
       return std::optional<std::string>((root / "dir").string());
     }, "is a folder, which a recording never replaces"},
    {"device", Device, "is a device, which a recording never replaces"},
    {"socket", Socket, "is a socket, which a recording never replaces"},
    {"the_image_by_a_hard_link", [](const fs::path& root, std::string&) {
       // Two names for one file: comparing paths, even resolved ones, would not show that this is
       // the image.
       fs::create_hard_link(root / "fw.KVF", root / "other-name");
       return std::optional<std::string>((root / "other-name").string());
     }, "is the image being sent"},
    {"the_image_by_dot", [](const fs::path& root, std::string&) {
       return std::optional<std::string>((root / "." / "fw.KVF").string());
     }, "is the image being sent"},
    {"the_image_by_dot_dot", [](const fs::path& root, std::string&) {
       // The folder must exist, or the system could not resolve the ".." after it.
       fs::create_directory(root / "sub");
       return std::optional<std::string>((root / "sub" / ".." / "fw.KVF").string());
     }, "is the image being sent"},
};

class RecordingTargetTest : public RecordedUpdateTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(RecordingTargetTest, OnlyARegularFileOrANewNameThatIsNotTheImage) {
  const fs::path image = m_root / "fw.KVF";
  // Made before the row's own setup, because the hard link row links to this file.
  std::ofstream(image) << "firmware";
  std::string skip;
  const std::optional<std::string> path = GetParam().make(m_root, skip);
  if (!path) GTEST_SKIP() << skip;
  const std::string why = CheckRecordingTarget(*path, image.string());
  if (std::string(GetParam().refusal).empty()) {
    EXPECT_EQ(why, "");
  } else {
    // The message starts with the path just as it was asked for, dots included.
    EXPECT_EQ(why.find(*path), 0u) << why;
    EXPECT_NE(why.find(GetParam().refusal), std::string::npos) << why;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RecordingTargetTest, ::testing::ValuesIn(TARGETS),
                         [](const auto& row) { return std::string(row.param.name); });

// The recorder itself, for a front end that did not ask: at the start, and
// again for what is there when the file is complete.
struct WriteTimeCase {
  const char* name;
  bool duringTheUpdate;  // made only once the first frame went out
  std::function<std::optional<std::string>(const fs::path& root, std::string& skip)> make;
  const char* refusal;
};
inline void PrintTo(const WriteTimeCase& row, std::ostream* os) { *os << row.name; }

class WriteTimeTargetTest : public RecordedUpdateTest, public ::testing::WithParamInterface<WriteTimeCase> {};

TEST_P(WriteTimeTargetTest, IsNeverReplacedByTheRecorder) {
  const ImageBuffer image = PatternImage(1);
  const fs::path folder = m_root / "asked";
  fs::create_directory(folder);
  std::string skip;
  std::optional<std::string> path;
  if (!GetParam().duringTheUpdate) {
    path = GetParam().make(folder, skip);
    if (!path) GTEST_SKIP() << skip;
  }
  ScriptedLink link;
  ScriptSuccess(link);
  // Runs at each frame but makes the thing once, since path is set from then on. In the other rows
  // path is already set and this does nothing.
  link.onSend = [&](const CommandFrame&) {
    if (!path) path = GetParam().make(folder, skip);
  };
  RecorderOptions options = Options();
  // For the row made during the update there is no path to take the name from yet, so "dir" is
  // written out; it must match the name the folder row of TARGETS uses.
  options.path = (folder / (GetParam().duringTheUpdate ? fs::path("dir") : fs::path(*path).filename())).string();
  Recorder recorder(image, options, Warnings());
  Run(link, image, recorder);
  ASSERT_TRUE(path) << skip;
  // Connect, pack 0, pack 1, pack 1 again, pack 2 and the end frame: the refused target does not
  // stop the update.
  EXPECT_EQ(link.frames.size(), 6u);
  EXPECT_EQ(recorder.WrittenPath(), "");
  ASSERT_EQ(m_warnings.size(), 1u);
  EXPECT_NE(m_warnings[0].find(GetParam().refusal), std::string::npos) << m_warnings[0];
  struct stat info {};
  // lstat looks at the entry itself; stat would follow the symbolic link to its regular file and
  // report a replacement that never happened.
  ASSERT_EQ(lstat(path->c_str(), &info), 0);
  EXPECT_FALSE(S_ISREG(info.st_mode)) << "replaced";
  // Nothing else is left: no hidden file.
  EXPECT_EQ(Names("asked").size(), 1u + (std::string(GetParam().name) == "symbolic_link"));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WriteTimeTargetTest,
    ::testing::Values(
        WriteTimeCase{"fifo", false, TARGETS[4].make, "is a FIFO"},
        WriteTimeCase{"device", false, Device, "is a device"},
        WriteTimeCase{"symbolic_link", false, TARGETS[3].make, "is a symbolic link"},
        WriteTimeCase{"folder_made_during_the_update", true, TARGETS[5].make, "is a folder"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(RecorderWritingTest, ARegularFileIsReplacedWholeByAFileOnlyItsOwnerReads) {
  const ImageBuffer image = PatternImage(1);
  const fs::path asked = m_root / "asked.jsonl.gz";
  std::ofstream(asked) << "old";
  // Sets a mode wider than the one expected below, whatever the umask, so that a recording that
  // took over the old file's mode would show.
  chmod(asked.c_str(), 0644);
  // The second name keeps the old content reachable after the first one goes to the new file.
  fs::create_hard_link(asked, m_root / "kept");
  RecorderOptions options = Options();
  options.path = asked.string();
  // First the path asked for, then, with the path cleared, a name of the recorder's own choice in
  // the folder; both files must come out with mode 0600.
  for (const bool toFolder : {false, true}) {
    if (toFolder) options.path.clear();
    Recorder recorder(image, options, Warnings());
    ScriptedLink link;
    ScriptSuccess(link);
    Run(link, image, recorder);
    ASSERT_NE(recorder.WrittenPath(), "");
    const ReadResult read = ReadRecordingFile(recorder.WrittenPath());
    EXPECT_TRUE(read.recording) << read.error;
    struct stat info {};
    ASSERT_EQ(stat(recorder.WrittenPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << recorder.WrittenPath();
  }
  // A new file took the name; the old one was never written into.
  EXPECT_EQ(ReadWhole(m_root / "kept"), "old");
  EXPECT_TRUE(m_warnings.empty()) << m_warnings.front();
}

}  // namespace
}  // namespace varnholt::recording
