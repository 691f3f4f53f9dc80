// Recordings: the line codec, the reader's refusals (hostile files in
// bounded memory among them), the reader as a stream, whole scripted updates
// recorded through the link decorator, and which recordings are kept where.
#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "files/native_path.h"
#include "history/history_file.h"
#include "history/history_tee.h"
#include "image/image_buffer.h"
#include "protocol/command_frame.h"
#include "recording/gzip.h"
#include "recording/recorder.h"
#include "recording/recording_format.h"
#include "recording/recording_link.h"
#include "recording/recording_reader.h"
#include "sequencer/update_sequencer.h"
#include "support/recording_view.h"
#include "support/environment.h"
#include "support/scripted_link.h"
#include "support/system_codes.h"
#include "child_read.h"
#include "recorded_update.h"

namespace varnholt::recording {
namespace {

// A file as the recorder writes one: the lines given, then a true end line.
std::string Pack(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  Event end;
  end.kind = EventKind::End;
  end.lines = lines.size();
  end.crc32 = Crc32(0, text);
  return GzipText(text + EncodeEvent(end));
}

std::string Unpack(const std::string& file) { return Gunzip(AsBytes(file), 1u << 30).text; }

const std::string HEADER_LINE =
    R"({"format":"varnholt-updater recording","version":1,"tool":"1.0.0","start":"2026-03-01T09:30:12.345Z",)"
    R"("source":"cli","machine":{"location":"1-2","id":"1209:0001","name":"M","serial":"A1"},)"
    R"("image":{"length":1000,"model":"abc","sha256":"00"},)"
    R"("outcome":{"result":"success","phase":"","reason":"","message":""}})";

// ---- the lines ----

Event Make(EventKind kind, void (*edit)(Event&) = nullptr) {
  Event e;
  e.kind = kind;
  e.atUs = 123456;
  e.tookUs = 789;
  if (edit) edit(e);
  return e;
}

struct LineCase {
  const char* name;
  Event event;
};
inline void PrintTo(const LineCase& row, std::ostream* os) { *os << row.name; }

class EventLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(EventLineTest, ReadsBackAsWritten) {
  const std::string line = EncodeEvent(GetParam().event);
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  const EventResult back = DecodeEvent(line);
  ASSERT_TRUE(back.event) << back.error << ": " << line;
  EXPECT_EQ(back.event->kind, GetParam().event.kind);
  EXPECT_EQ(back.event->bytes, GetParam().event.bytes);
  EXPECT_EQ(EncodeEvent(*back.event), line);
}

INSTANTIATE_TEST_SUITE_P(
    Events, EventLineTest,
    ::testing::Values(
        LineCase{"count", Make(EventKind::Count, [](Event& e) { e.count = 3; })},
        LineCase{"open", Make(EventKind::Open, [](Event& e) { e.machine = {"3-1.4", "1209:0001", "Z\xc3\xa4hler", "A1"}; })},
        LineCase{"open_refused", Make(EventKind::Open, [](Event& e) {
                   e.result = LinkErrorKind::PermissionDenied;
                   e.machine.location = "1-2";
                 })},
        LineCase{"reset", Make(EventKind::Reset)},
        LineCase{"send_whole", Make(EventKind::Send, [](Event& e) {
                   const CommandFrame frame = MakeConnectFrame();
                   e.bytes.assign(frame.begin(), frame.end());
                 })},
        LineCase{"send_by_reference", Make(EventKind::Send, [](Event& e) { e.reference = FrameReference{2, 992, 8, 0xDEADBEEF}; })},
        LineCase{"send_not_taken", Make(EventKind::Send, [](Event& e) {
                   e.bytes.assign(LINK_FRAME_SIZE, 0xFF);
                   e.result = LinkErrorKind::Timeout;
                 })},
        LineCase{"receive", Make(EventKind::Receive, [](Event& e) { e.bytes = {0x33, 0xBB, 0x00, 0x80, 0x00, 0x00, 0x80}; })},
        LineCase{"receive_nothing", Make(EventKind::Receive, [](Event& e) { e.result = LinkErrorKind::Timeout; })},
        LineCase{"receive_gone", Make(EventKind::Receive, [](Event& e) { e.result = LinkErrorKind::NoDevice; })},
        LineCase{"close", Make(EventKind::Close)}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- the reader's refusals ----

// A recording written by the recorder, from a short scripted update.
std::string GoodRecording();

struct RefusalCase {
  const char* name;
  std::function<std::string()> file;
  const char* error;  // what the refusal must say
};
inline void PrintTo(const RefusalCase& row, std::ostream* os) { *os << row.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, SaysWhy) {
  const ReadResult result = ReadRecording(AsBytes(GetParam().file()));
  EXPECT_FALSE(result.recording);
  EXPECT_NE(result.error.find(GetParam().error), std::string::npos) << result.error;
}

// The text of the good recording with from replaced by to, packed again as an editor would leave it.
std::string Edited(const std::string& from, const std::string& to) {
  std::string text = Unpack(GoodRecording());
  const std::size_t at = text.find(from);
  if (at == std::string::npos) return "the good recording has no " + from;
  text.replace(at, from.size(), to);
  return GzipText(text);
}

std::string WithLine(const std::string& line) {
  return Pack({HEADER_LINE, R"({"t_us":5,"event":"count","machines":1})", line});
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusalTest,
    ::testing::Values(
        RefusalCase{"empty", [] { return std::string(); }, "the file is empty"},
        RefusalCase{"not_gzip", [] { return std::string("{\"format\":1}\n"); }, "not a gzip file"},
        RefusalCase{"cut_short", [] { const std::string f = GoodRecording(); return f.substr(0, f.size() * 2 / 3); },
                    "cut short (truncated file)"},
        RefusalCase{"cut_in_the_trailer", [] { const std::string f = GoodRecording(); return f.substr(0, f.size() - 3); },
                    "cut short (truncated file)"},
        RefusalCase{"damaged_bytes", [] { std::string f = GoodRecording(); f[f.size() - 6] ^= 0x55; return f; },
                    "gzip data is damaged"},
        RefusalCase{"bytes_after_the_end", [] { return GoodRecording() + "junk"; }, "bytes after the end"},
        RefusalCase{"header_alone", [] { return GzipText(HEADER_LINE + "\n"); }, "no end line"},
        RefusalCase{"newer_version", [] { return Edited(R"("version":2,)", R"("version":3,)"); },
                    "recording format version 3; this build reads versions 1 to 2"},
        RefusalCase{"another_format", [] { return Pack({R"({"format":"pcap","version":1})"}); },
                    "not a varnholt-updater recording"},
        RefusalCase{"edited_reply", [] { return Edited(R"("bytes":"33bb0080)", R"("bytes":"33bb0081)"); },
                    "edited or damaged"},
        RefusalCase{"line_dropped", [] {
                      std::string text = Unpack(GoodRecording());
                      const std::size_t second = text.find('\n') + 1;
                      text.erase(second, text.find('\n', second) + 1 - second);
                      return GzipText(text);
                    }, "edited or damaged"},
        RefusalCase{"end_line_dropped", [] {
                      std::string text = Unpack(GoodRecording());
                      text.erase(text.rfind('\n', text.size() - 2) + 1);
                      return GzipText(text);
                    }, "no end line"},
        RefusalCase{"last_line_unended", [] { std::string text = Unpack(GoodRecording()); text.pop_back(); return GzipText(text); },
                    "last line has no end"},
        RefusalCase{"unknown_event", [] { return WithLine(R"({"t_us":6,"event":"sent"})"); }, "line 3: unknown event 'sent'"},
        RefusalCase{"bad_hex", [] { return WithLine(R"({"t_us":6,"event":"receive","bytes":"3X","result":"ok","took_us":1})"); },
                    "line 3: \"bytes\" is not lower-case hex"},
        RefusalCase{"unknown_result", [] { return WithLine(R"({"t_us":6,"event":"reset","result":"fine","took_us":1})"); },
                    "line 3: unknown result 'fine'"},
        RefusalCase{"time_backwards", [] { return WithLine(R"({"t_us":4,"event":"close"})"); }, "line 3: its time goes back"},
        RefusalCase{"short_frame", [] { return WithLine(R"({"t_us":6,"event":"send","frame":"ccdd","result":"ok","took_us":1})"); },
                    "line 3: the frame is not 512 bytes"},
        RefusalCase{"pack_past_the_image", [] {
                      return WithLine(R"({"t_us":6,"event":"send","pack":2,"offset":992,"length":9,"crc32":"00000000","result":"ok","took_us":1})");
                    }, "line 3: pack 2 reaches past the image's 1000 bytes"},
        RefusalCase{"pack_at_the_wrong_offset", [] {
                      return WithLine(R"({"t_us":6,"event":"send","pack":1,"offset":495,"length":9,"crc32":"00000000","result":"ok","took_us":1})");
                    }, "line 3: pack 1 does not start at offset 495"},
        RefusalCase{"count_as_text", [] { return WithLine(R"({"t_us":6,"event":"count","machines":"1"})"); },
                    "line 3: \"machines\" is not a whole number"},
        // A line is never held whole beyond its bound, nor nested past what a recording needs.
        RefusalCase{"line_too_long", [] {
                      return WithLine(R"({"t_us":6,"event":"receive","bytes":")" + std::string(70000, 'a') + R"("})");
                    }, "line 3 is longer than 65536 bytes"},
        RefusalCase{"nested_too_deep", [] {
                      return WithLine(R"({"t_us":6,"event":"count","machines":[[[[[[[[[1]]]]]]]]]})");
                    }, "line 3: its brackets nest deeper than 8 levels"},
        RefusalCase{"brackets_in_strings_are_text", [] {
                      return WithLine(R"({"t_us":6,"event":"count","machines":"[[[[[[[[[[\"[[[[[["})");
                    }, "line 3: \"machines\" is not a whole number"},
        RefusalCase{"header_nested_too_deep", [] { return Pack({std::string(1000, '[') + std::string(1000, ']')}); },
                    "the first line: its brackets nest deeper than 8 levels"}),
    [](const auto& row) { return std::string(row.param.name); });

// Every way a call can end has its own word, read back as itself: a kind
// without one would be recorded as "other" and replayed as something else.
TEST(ResultKeywordTest, EveryKindHasItsOwnWordBothWays) {
  std::set<std::string> words;
  for (int k = static_cast<int>(LinkErrorKind::None); k <= static_cast<int>(LinkErrorKind::Other); ++k) {
    const auto kind = static_cast<LinkErrorKind>(k);
    const std::string word = ResultKeyword(kind);
    EXPECT_TRUE(words.insert(word).second) << word;
    EXPECT_EQ(ResultFromKeyword(word), kind) << word;
  }
  EXPECT_EQ(std::string(ResultKeyword(LinkErrorKind::WrongDriver)), "wrong_driver");
}

TEST(GunzipTest, StopsAtItsBoundAndReadsMembersInTurn) {
  const std::string big(100000, 'a');
  EXPECT_NE(Gunzip(AsBytes(GzipText(big)), 1000).error.find("unpacks to more than"), std::string::npos);
  const GunzipResult two = Gunzip(AsBytes(GzipText("one\n") + GzipText("two\n")), 1000);
  EXPECT_EQ(two.error, "");
  EXPECT_EQ(two.text, "one\ntwo\n");
}

TEST(GunzipTest, ReadsManyMembersAcrossItsBufferAndRefusesAStrayByte) {
  // Members that straddle the reader's 64 KiB buffer, and one byte after the last.
  std::string file;
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    const std::string line = "member " + std::to_string(i) + "\n";
    file += GzipText(line);
    text += line;
  }
  const GunzipResult all = Gunzip(AsBytes(file), 1u << 20);
  EXPECT_EQ(all.error, "");
  EXPECT_EQ(all.text, text);
  EXPECT_EQ(Gunzip(AsBytes(file + "\x1f"), 1u << 20).error, "there are bytes after the end of the gzip data");
}

// ---- hostile files ----

// A gzip member of prefix, then `times` copies of chunk, then suffix, made
// with zlib as it comes: a file far smaller than its text.
std::string GzipRepeated(const std::string& prefix, const std::string& chunk, std::size_t times,
                         const std::string& suffix) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  std::vector<Bytef> buffer(1 << 16);
  const auto feed = [&](const std::string& text, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
  };
  feed(prefix, Z_NO_FLUSH);
  for (std::size_t i = 0; i < times; ++i) feed(chunk, Z_NO_FLUSH);
  feed(suffix, Z_FINISH);
  deflateEnd(&z);
  return out;
}

const std::string MIB_OF_NEWLINES(1024 * 1024, '\n');

struct HostileCase {
  const char* name;
  std::function<std::string()> file;
  const char* says;
};
inline void PrintTo(const HostileCase& row, std::ostream* os) { *os << row.name; }

class HostileFileTest : public ::testing::TestWithParam<HostileCase> {};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool UNDER_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool UNDER_SANITIZER = true;
#else
constexpr bool UNDER_SANITIZER = false;
#endif
#else
constexpr bool UNDER_SANITIZER = false;
#endif

// Far smaller packed than unpacked, or built to make the JSON parser
// recurse: each ends with its sentence, in memory that does not grow with it.
TEST_P(HostileFileTest, IsRefusedInBoundedMemory) {
  const std::string file = GetParam().file();
  ASSERT_LT(file.size(), 300u * 1024) << "the point is a small file";
  const ChildRead read = ReadInAChild(file);
  EXPECT_NE(read.error.find(GetParam().says), std::string::npos) << read.error;
  if (!CHILD_READ_MEASURES) GTEST_SKIP() << "no child process here to measure the read's memory in";
  ASSERT_GE(read.peakGrowthKiB, 0) << "the child did not report";
  if (UNDER_SANITIZER) GTEST_SKIP() << "sanitizers keep freed memory; the bound holds for the plain build";
  EXPECT_LT(read.peakGrowthKiB, 64 * 1024) << "peak memory grew by " << read.peakGrowthKiB << " KiB";
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostileFileTest,
    ::testing::Values(
        // 250 MiB of newlines in about 250 KB.
        HostileCase{"newlines", [] { return GzipRepeated("", MIB_OF_NEWLINES, 250, ""); },
                    "the first line is not a JSON object"},
        // Behind a true header: every line is read, none is kept (64 MiB: a line costs time).
        HostileCase{"newlines_behind_a_header", [] { return GzipRepeated(HEADER_LINE + "\n", MIB_OF_NEWLINES, 64, ""); },
                    "the recording has no end line: it was cut short or edited"},
        HostileCase{"one_long_line", [] { return GzipRepeated("", std::string(1024 * 1024, 'a'), 250, "\n"); },
                    "line 1 is longer than 65536 bytes"},
        HostileCase{"nested_brackets", [] { return GzipRepeated("", std::string(240 * 1024, '['), 1, "\n"); },
                    "line 1 is longer than 65536 bytes"},
        HostileCase{"nested_brackets_within_the_line_bound",
                    [] { return GzipRepeated("", std::string(30000, '['), 1, std::string(30000, ']') + "\n"); },
                    "the first line: its brackets nest deeper than 8 levels"}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- read as a stream ----

class RecordingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_path = fs::temp_directory_path() / ("varnholt-recording-file-" + std::to_string(test::ProcessId()) + ".jsonl.gz");
    std::ofstream(m_path, std::ios::binary) << GoodRecording();
  }
  void TearDown() override { fs::remove(m_path); }
  fs::path m_path;
};

TEST_F(RecordingFileTest, GivesTheEventsInOrderAsManyTimesAsAsked) {
  const ReadResult whole = ReadRecording(AsBytes(GoodRecording()));
  ASSERT_TRUE(whole.recording) << whole.error;
  const RecordingFile::Opened opened = RecordingFile::Open(m_path.string());
  ASSERT_TRUE(opened.file) << opened.error;
  EXPECT_EQ(opened.file->GetHeader().outcome.result, "success");
  EXPECT_EQ(opened.file->EventCount(), whole.recording->events.size());
  const std::unique_ptr<RecordingFile> again = opened.file->Again();
  for (RecordingFile* reader : {opened.file.get(), again.get()}) {
    std::vector<std::string> lines;
    Event e;
    while (reader->Next(e)) lines.push_back(EncodeEvent(e));
    EXPECT_EQ(reader->Error(), "");
    ASSERT_EQ(lines.size(), whole.recording->events.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], EncodeEvent(whole.recording->events[i])) << i;
  }
}

TEST_F(RecordingFileTest, SaysSoWhenTheFileChangesAfterItWasChecked) {
  const RecordingFile::Opened opened = RecordingFile::Open(m_path.string());
  ASSERT_TRUE(opened.file) << opened.error;
  // Written over in place: the same file, other lines.
  std::string text = Unpack(GoodRecording());
  text.replace(text.find(R"("bytes":"33bb0080)"), 17, R"("bytes":"33bb0081)");
  std::ofstream(m_path, std::ios::binary | std::ios::trunc) << GzipText(text);
  Event e;
  std::size_t given = 0;
  while (opened.file->Next(e)) ++given;
  EXPECT_LE(given, opened.file->EventCount());
  EXPECT_EQ(opened.file->Error(), "the recording changed after it was checked");
}

TEST_F(RecordingFileTest, TakesOnlyARegularFile) {
  // Opened without waiting for what a device may never send, and refused.
  EXPECT_EQ(RecordingFile::Open(test::DEVICE_PATH).error, std::string(test::DEVICE_PATH) + ": not a regular file");
  const std::string folder = files::Utf8Of(fs::temp_directory_path());
  EXPECT_EQ(RecordingFile::Open(folder).error, folder + ": not a regular file");
}

// ---- whole updates through the decorator ----

// The frame each send event stands for, rebuilt from the recording alone and the image.
CommandFrame Rebuilt(const Event& send, const ImageBuffer& image) {
  CommandFrame frame{};
  if (send.reference) return MakeDataFrame(image.Data() + send.reference->offset, send.reference->length);
  std::copy(send.bytes.begin(), send.bytes.end(), frame.begin());
  return frame;
}

struct ImageCase {
  const char* name;
  std::uint8_t recordedSeed;     // the image the recorder is given
  std::size_t referencedFrames;  // data frames it may name instead of copying
};
inline void PrintTo(const ImageCase& row, std::ostream* os) { *os << row.name; }

class RecordedFramesTest : public RecordedUpdateTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(RecordedFramesTest, HoldEveryFrameAndReplyInOrderAndNothingElse) {
  const ImageBuffer sent = PatternImage(1);
  const ImageBuffer recordedImage = PatternImage(GetParam().recordedSeed);
  ScriptedLink link;
  ScriptSuccess(link);
  link.onSend = [this](const CommandFrame&) { m_now += std::chrono::milliseconds(3); };
  std::string written;
  {
    Recorder recorder(recordedImage, Options(), [this](const std::string& why) { m_warnings.push_back(why); });
    Run(link, sent, recorder);
    written = recorder.WrittenPath();
  }
  ASSERT_FALSE(written.empty());
  EXPECT_TRUE(m_warnings.empty()) << m_warnings.front();

  const ReadResult read = ReadRecordingFile(written);
  ASSERT_TRUE(read.recording) << read.error;
  const Recording& r = *read.recording;
  EXPECT_EQ(r.header.tool, "9.9.9");
  EXPECT_EQ(r.header.machine.location, "1-1");
  EXPECT_EQ(r.header.machine.serial, "A1");
  EXPECT_EQ(r.header.image.length, IMAGE_LENGTH);
  EXPECT_EQ(r.header.outcome.result, "success");

  // Every frame, in order and byte for byte; the image's own ones named, not copied.
  std::vector<CommandFrame> frames;
  std::vector<std::vector<std::uint8_t>> replies;
  std::size_t referenced = 0;
  for (const Event& e : r.events) {
    if (e.kind == EventKind::Send) {
      frames.push_back(Rebuilt(e, recordedImage));
      referenced += e.reference.has_value();
      EXPECT_EQ(e.tookUs, 3000u) << "a send's duration is the inner call's";
    }
    if (e.kind == EventKind::Receive) {
      replies.push_back(e.bytes);
      EXPECT_EQ(e.result, e.bytes.empty() ? LinkErrorKind::Timeout : LinkErrorKind::None);
      EXPECT_EQ(e.tookUs, 0u);
    }
  }
  EXPECT_EQ(frames, link.frames);
  EXPECT_EQ(referenced, GetParam().referencedFrames);
  const std::vector<std::vector<std::uint8_t>> script = {
      test::AckReply(), test::AckReply(), test::RetryReply(), {}, {}, test::AckReply(), test::AckReply(),
      test::AckReply(), test::MessageReply("ERASING"), test::DoneReply()};
  EXPECT_EQ(replies, script);
  ASSERT_GE(r.events.size(), 2u);
  EXPECT_EQ(r.events.front().kind, EventKind::Count);
  EXPECT_EQ(r.events[1].kind, EventKind::Open);
  EXPECT_EQ(r.events[1].machine.serial, "A1");
  EXPECT_EQ(r.events.back().kind, EventKind::Close);

  // The image's bytes are not in the file when it was the image sent.
  if (GetParam().referencedFrames > 0) {
    const std::string text = Unpack(ReadWhole(written));
    EXPECT_EQ(text.find(ToHex(sent.Data() + 496, 64)), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, RecordedFramesTest,
    ::testing::Values(ImageCase{"the_image_sent", 1, 4},
                      // Frames that are not the image's are kept whole, never named after it.
                      ImageCase{"another_image", 2, 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(RecordedUpdateTest, TheDecoratorAddsNoCallToTheLinkAndTheHistoryPointsToTheRecording) {
  const ImageBuffer image = PatternImage(1);
  ScriptedLink plain;
  ScriptSuccess(plain);
  {
    // The same update, straight on the link.
    test::RecordingView view;
    UpdateSequencer sequencer(plain, image, view);
    sequencer.SetDeviceCount(plain.CountDevices());
    ASSERT_TRUE(sequencer.StartUpdate());
    for (int tick = 0; tick < 1000 && sequencer.IsRunning(); ++tick) sequencer.RunUpdateTick();
    plain.CloseDevice();
  }
  ScriptedLink recordedLink;
  ScriptSuccess(recordedLink);
  Recorder recorder(image, Options(), {});
  Run(recordedLink, image, recorder);
  EXPECT_EQ(recordedLink.calls, plain.calls);

  const history::ReadResult history = history::HistoryFile((m_root / "state").string()).Read();
  ASSERT_EQ(history.records.size(), 1u);
  EXPECT_EQ(history.records[0].recording, recorder.WrittenPath());
  EXPECT_TRUE(fs::exists(recorder.WrittenPath()));
}

// ---- what is kept where ----

TEST_F(RecordedUpdateTest, EveryFailureIsKeptAndOnlyTheNewestSuccesses) {
  const ImageBuffer image = PatternImage(1);
  RecorderOptions options = Options();
  options.successesKept = 2;
  Recorder recorder(image, options, {});
  std::vector<std::string> written;
  for (const bool success : {true, false, true, true, false, true}) {
    ScriptedLink link;
    success ? ScriptSuccess(link) : ScriptFailure(link);
    Run(link, image, recorder);
    written.push_back(fs::path(recorder.WrittenPath()).filename().string());
  }
  const std::vector<std::string> names = Names();
  std::vector<std::string> expected = {written[1], written[3], written[4], written[5]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  for (const std::string& name : names) {
    EXPECT_TRUE(name.find("_1-1_success.jsonl.gz") != std::string::npos ||
                name.find("_1-1_failed.jsonl.gz") != std::string::npos)
        << name;
  }
  if (test::POSIX_MODES) {
    EXPECT_EQ(fs::status(m_root / "recordings").permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST_F(RecordedUpdateTest, ARecordFileAskedForTakesTheRecordingInsteadOfTheFolder) {
  const ImageBuffer image = PatternImage(1);
  RecorderOptions options = Options();
  options.path = (m_root / "asked.jsonl.gz").string();
  Recorder recorder(image, options, {});
  ScriptedLink link;
  ScriptFailure(link);
  Run(link, image, recorder);
  EXPECT_EQ(recorder.WrittenPath(), options.path);
  const ReadResult read = ReadRecordingFile(options.path);
  ASSERT_TRUE(read.recording) << read.error;
  EXPECT_EQ(read.recording->header.outcome.reason, "unexpected_reply");
  EXPECT_FALSE(fs::exists(m_root / "recordings"));
  EXPECT_EQ(Names("."), (std::vector<std::string>{"asked.jsonl.gz", "state"}));
}

TEST_F(RecordedUpdateTest, AFolderThatCannotTakeItIsSaidOnceAndStopsNoUpdate) {
  std::ofstream(m_root / "recordings") << "a file where the folder goes";
  const ImageBuffer image = PatternImage(1);
  std::vector<std::string> said;
  Recorder recorder(image, Options(), [&said](const std::string& why) { said.push_back(why); });
  for (int update = 0; update < 2; ++update) {
    ScriptedLink link;
    ScriptSuccess(link);
    Run(link, image, recorder);
    EXPECT_EQ(link.frames.size(), 6u);  // connect, four data frames, end
    EXPECT_EQ(recorder.WrittenPath(), "");
  }
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("the recording was not written: cannot open"), std::string::npos) << said[0];
  const history::ReadResult history = history::HistoryFile((m_root / "state").string()).Read();
  ASSERT_EQ(history.records.size(), 2u);
  EXPECT_EQ(history.records[1].result, "success");
  EXPECT_EQ(history.records[1].recording, "");
}

TEST_F(RecordedUpdateTest, AnUpdateThatNeverRanLeavesNoFile) {
  const ImageBuffer image = PatternImage(1);
  {
    Recorder recorder(image, Options(), {});
    recorder.BeginRecording({"/fw.KVF", IMAGE_LENGTH, "abc", "00"});
  }
  EXPECT_EQ(Names(), std::vector<std::string>{});
}

std::string GoodRecording() {
  static const std::string file = [] {
    const fs::path folder = fs::temp_directory_path() / ("varnholt-good-recording-" + std::to_string(test::ProcessId()));
    const ImageBuffer image = PatternImage(1);
    RecorderOptions options;
    options.folder = folder.string();
    Recorder recorder(image, options, {});
    ScriptedLink link;
    ScriptSuccess(link);
    RunRecorded(link, image, recorder, folder / "state", {});
    const std::string bytes = ReadWhole(recorder.WrittenPath());
    fs::remove_all(folder);
    return bytes;
  }();
  return file;
}

TEST(GoodRecordingTest, IsReadWhole) {
  const ReadResult read = ReadRecording(AsBytes(GoodRecording()));
  ASSERT_TRUE(read.recording) << read.error;
  EXPECT_EQ(read.recording->header.outcome.result, "success");
}

}  // namespace
}  // namespace varnholt::recording
