// The committed samples still play: the sample image, sent with --emulate to
// each sample recording, ends as that recording ended, at the same place,
// phase and reason, and the new update's own recording says the same.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "recording/recording_reader.h"
#include "support/run_process.h"

namespace fs = std::filesystem;

namespace {

constexpr char IMAGE[] = SAMPLES_DIR "/sample-MQ4725.KVF";

struct SampleCase {
  const char* recording;  // in data/samples
  int exitCode;
  const char* result;     // the recorded outcome, which the played-back update must repeat
  const char* errHas;     // what the command line says of it; empty: nothing on stderr
};

void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.recording; }

class SamplesTest : public ::testing::TestWithParam<SampleCase> {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("varnholt-samples-" + std::to_string(getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  fs::path m_dir;
};

varnholt::recording::Header HeaderOf(const std::string& path) {
  auto opened = varnholt::recording::RecordingFile::Open(path);
  EXPECT_TRUE(opened.file) << opened.error;
  return opened.file ? opened.file->GetHeader() : varnholt::recording::Header{};
}

TEST_P(SamplesTest, PlaysBackAsRecorded) {
  const SampleCase& c = GetParam();
  const std::string sample = std::string(SAMPLES_DIR) + "/" + c.recording;
  const varnholt::recording::Header recorded = HeaderOf(sample);
  ASSERT_EQ(recorded.outcome.result, c.result) << "the sample itself changed: remake it with scripts/make-samples";

  const std::string again = (m_dir / "again.jsonl.gz").string();
  const varnholt::test::ProcessResult r =
      varnholt::test::RunProcess({CLI_PATH, "update", IMAGE, "--emulate", sample, "--record", again, "--quiet"});
  EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
  if (c.errHas[0] == '\0') {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
  }

  const varnholt::recording::Header played = HeaderOf(again);
  EXPECT_EQ(played.outcome.result, recorded.outcome.result);
  EXPECT_EQ(played.outcome.phase, recorded.outcome.phase);
  EXPECT_EQ(played.outcome.reason, recorded.outcome.reason);
  EXPECT_EQ(played.outcome.message, recorded.outcome.message);
  EXPECT_EQ(played.machine.location, recorded.machine.location);
  EXPECT_EQ(played.machine.serial, recorded.machine.serial);
  EXPECT_EQ(played.image.sha256, recorded.image.sha256);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, SamplesTest,
    ::testing::Values(SampleCase{"sample-success.jsonl.gz", 0, "success", ""},
                      SampleCase{"sample-no-reply.jsonl.gz", 1, "failed", "no reply to pack 5"}),
    [](const auto& row) {
      std::string name = row.param.recording;
      name = name.substr(0, name.find('.'));
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

}  // namespace
