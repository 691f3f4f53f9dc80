// `station --emulate`: recordings of real updates played back as the
// station's machines, in the process, said to be emulated in text and JSON.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json/json_line.h"
#include "support/run_process.h"

namespace varnholt::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t IMAGE_LENGTH = 3000;  // six whole packs and a short one

fs::path Folder() { return fs::temp_directory_path() / ("varnholt-station-emulate-" + std::to_string(getpid())); }

std::string ImageBytes(unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes("abc", 4);
  while (bytes.size() < IMAGE_LENGTH) bytes.push_back(static_cast<char>(random() & 0xFF));
  return bytes;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<json::Object> Events(const std::string& out, const std::string& kind) {
  std::vector<json::Object> events;
  for (const std::string& line : Lines(out)) {
    const std::optional<json::Object> event = json::ParseLine(line);
    if (event && json::StringAt(*event, "event") == kind) events.push_back(*event);
  }
  return events;
}

// Two recordings of real updates of one image, made once for the suite by
// the command line beside umockdev's machines: S1 at 1-2, S2 at 1-3.
class StationEmulateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    Write(Image(), ImageBytes(1));
    Write(OtherImage(), ImageBytes(2));
    for (const auto& [location, serial, recording] :
         {std::tuple{"1-2", "S1", RecordingA()}, std::tuple{"1-3", "S2", RecordingB()}}) {
      const ProcessResult made =
          RunProcess({EMULATOR_PATH, "--machines", "1", "--location", location, "--serial", serial, "--", CLI_PATH,
                      "update", Image(), "--record", recording, "-q"});
      ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    }
  }
  static void TearDownTestSuite() { fs::remove_all(Folder()); }

  void SetUp() override {
    // Each run its own history and recordings, never the real user's.
    // A parameterised test's name has a '/'.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    m_state = Folder() / ("state-" + name);
    fs::remove_all(m_state);
    setenv("XDG_STATE_HOME", m_state.c_str(), 1);
  }

  static void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  static std::string Image() { return (Folder() / "image.KVF").string(); }
  static std::string OtherImage() { return (Folder() / "other.KVF").string(); }
  static std::string RecordingA() { return (Folder() / "A.jsonl.gz").string(); }
  static std::string RecordingB() { return (Folder() / "B.jsonl.gz").string(); }

  static ProcessResult Station(const std::vector<std::string>& args) {
    std::vector<std::string> all{CLI_PATH, "station"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProcess(all);
  }

  fs::path m_state;
};

// The second machine plugged in two seconds in: both are updated, each
// named as emulated, in the order they arrived, and the batch ends with the
// count. The history's real successes of S1 and S2 (the recordings' own
// updates) do not make the emulated machines done.
TEST_F(StationEmulateTest, AMachineArrivingLaterIsUpdatedAfterTheFirstAndTheBatchEnds) {
  const ProcessResult r = Station({Image(), "--emulate", RecordingA(), "--emulate-at", "2:" + RecordingB(),
                                   "--count", "2"});

  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::vector<std::string> arrivals;
  std::vector<std::string> passes;
  for (const std::string& line : Lines(r.out)) {
    if (line.ends_with(": arrived")) arrivals.push_back(line);
    if (line.ends_with(": PASS")) passes.push_back(line);
  }
  EXPECT_EQ(arrivals, (std::vector<std::string>{"1-2 (emulated) serial S1: arrived", "1-3 (emulated) serial S2: arrived"}))
      << r.out;
  EXPECT_EQ(passes.size(), 2u) << r.out;
  for (const char* who : {"1-2 (emulated) serial S1: PASS", "1-3 (emulated) serial S2: PASS"})
    EXPECT_NE(std::find(passes.begin(), passes.end(), who), passes.end()) << who << "\n" << r.out;
  EXPECT_EQ(Lines(r.out).back(), "passed 2, failed 0, already done 0, refused 0") << r.out;
}

struct KindCase {
  const char* name;
  bool emulated;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class StationKindTest : public StationEmulateTest, public ::testing::WithParamInterface<KindCase> {};

// "emulated": true on the target and the result of a machine played back,
// and no such key for a real one, as the history has it.
TEST_P(StationKindTest, TheTargetAndTheResultSayWhetherTheMachineIsEmulated) {
  const ProcessResult r =
      GetParam().emulated
          ? Station({Image(), "--emulate", RecordingA(), "--count", "1", "--json"})
          : RunProcess({EMULATOR_PATH, "--machines", "1", "--location", "1-2", "--serial", "S1", "--", CLI_PATH,
                        "station", Image(), "--count", "1", "--json"});

  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* kind : {"target", "result"}) {
    const std::vector<json::Object> events = Events(r.out, kind);
    ASSERT_EQ(events.size(), 1u) << kind << "\n" << r.out;
    EXPECT_EQ(events[0].contains("emulated"), GetParam().emulated) << r.out;
    EXPECT_EQ(events[0].value("emulated", false), GetParam().emulated) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StationKindTest,
                         ::testing::Values(KindCase{"emulated", true}, KindCase{"real", false}),
                         [](const auto& row) { return std::string(row.param.name); });

// Another image of the same length: the machine falls silent at the first
// frame that differs from its recording, and the result names that frame.
TEST_F(StationEmulateTest, AFailedEmulatedMachineNamesWhereTheProgramLeftTheRecording) {
  const ProcessResult json = Station({OtherImage(), "--emulate", RecordingA(), "--count", "1", "--json"});
  ASSERT_EQ(json.exitCode, 1) << json.out << json.err;
  const std::vector<json::Object> results = Events(json.out, "result");
  ASSERT_EQ(results.size(), 1u) << json.out;
  EXPECT_EQ(results[0]["success"], false);
  EXPECT_EQ(results[0]["emulated"], true);
  const std::string difference = json::StringAt(results[0], "difference");
  // Frame 0 connects; the first pack is the first frame whose bytes differ.
  EXPECT_TRUE(difference.starts_with("frame 1 (pack 0) differs")) << json.out;

  const ProcessResult text = Station({OtherImage(), "--emulate", RecordingA(), "--count", "1"});
  ASSERT_EQ(text.exitCode, 1) << text.out << text.err;
  const std::vector<std::string> lines = Lines(text.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "1-2 (emulated) serial S1: " + difference), lines.end())
      << text.out;
}

// A recording that cannot be played starts nothing: the usage status, and why.
TEST_F(StationEmulateTest, ARecordingThatCannotBePlayedStartsNothing) {
  const ProcessResult r = Station({Image(), "--emulate", (Folder() / "missing.jsonl.gz").string(), "--count", "1"});

  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("missing.jsonl.gz"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("waiting for"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace varnholt::test
