// Two processes appending to one history at once (the test program started
// twice as children): every line whole and readable, none lost.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files/native_path.h"
#include "history/history_file.h"
#include "support/run_process.h"

namespace varnholt::history {
namespace {

namespace fs = std::filesystem;

// The parent test starts this same program once per appender name and passes the shared folder and
// the name through environment variables. Each child leaves a ready file, waits until all of them
// are there, and then appends its numbered records to the one history. After the children have
// ended, the parent reads the history back and compares serials, so a lost, doubled or damaged
// record shows up by name.
constexpr int RECORDS = 400;
constexpr char FOLDER_VARIABLE[] = "VARNHOLT_APPENDER_FOLDER";
constexpr char NAME_VARIABLE[] = "VARNHOLT_APPENDER_NAME";
// The names drive everything: one child, one ready file and 400 expected records for each.
const std::vector<std::string> APPENDERS = {"A", "B"};

// Only the serial varies, so the reader can rebuild what any record should hold from its serial
// alone.
UpdateRecord Record(const std::string& serial) {
  UpdateRecord r;
  r.start = "2026-03-01T09:30:12.345Z";
  r.end = "2026-03-01T09:30:20.001Z";
  r.durationMs = 7656;
  r.source = "cli";
  r.image = {"C:\\fw\\7341.KVF", 148800, "Varnholt 7341-QT",
             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};
  r.location = "1-4.2";
  r.usbId = "1209:0001";
  r.name = "Varnholt Counting Machine";
  r.serial = serial;
  r.result = RESULT_FAILED;
  r.phase = "transfer";
  r.reason = "no_reply";
  // Long enough that a line is more than one small write's worth.
  r.message = "update failed at 1-4.2 during the transfer: " + std::string(300, 'x');
  return r;
}

// Unique over all appenders, from "A-0" to "B-399".
std::string Serial(const std::string& appender, int i) { return appender + "-" + std::to_string(i); }

// One appender, run as a child: says it is ready, waits for the other so
// that their appends overlap (process starts are slow under Wine), then appends.
TEST(HistoryAppenders, DISABLED_Appender) {
  const char* folder = std::getenv(FOLDER_VARIABLE);
  const char* name = std::getenv(NAME_VARIABLE);
  // Returns before a null name is used below, if someone runs the disabled test by hand.
  ASSERT_TRUE(folder && name) << "run only by TwoProcessesAppendingAtOnceLoseNoLineAndCutNone";
  const fs::path meeting = files::PathOf(folder);
  std::ofstream(meeting / files::PathOf(std::string("ready-") + name)).put('\n');
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  const auto allReady = [&] {
    for (const std::string& a : APPENDERS)
      if (!fs::exists(meeting / files::PathOf("ready-" + a))) return false;
    return true;
  };
  while (!allReady()) {
    // A failure here ends the child with a non-zero exit code, which the parent reports with its
    // output.
    ASSERT_LT(std::chrono::steady_clock::now(), bound) << "the other appender never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const HistoryFile file(files::Utf8Of(meeting / "history"));
  for (int i = 0; i < RECORDS; ++i) ASSERT_EQ(file.Append(Record(Serial(name, i))), "") << i;
}

TEST(HistoryAppenders, TwoProcessesAppendingAtOnceLoseNoLineAndCutNone) {
  const fs::path folder =
      fs::temp_directory_path() / files::PathOf("varnholt-appenders-" + std::to_string(getpid()));
  // A process id can come round again. Old ready files would let a child start without waiting,
  // and old records would count as written twice.
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string program = files::Utf8Of(test::CurrentProgram());

  // Sized before the threads start, so each writes its own element and nothing moves.
  std::vector<test::ProcessResult> results(APPENDERS.size());
  {
    // The threads join when this block closes, so the results are complete before they are read.
    std::vector<std::jthread> children;
    for (std::size_t i = 0; i < APPENDERS.size(); ++i) {
      // Five minutes outlast the child's own two-minute wait, so a missing partner is reported by
      // the child itself.
      const test::ProcessOptions options{
          {{FOLDER_VARIABLE, files::Utf8Of(folder)}, {NAME_VARIABLE, APPENDERS[i]}}, {}, std::chrono::minutes(5)};
      children.emplace_back([&results, i, program, options] {
        // The filter names the one disabled test; without it a child would run the parent test too
        // and start children of its own.
        results[i] = test::RunProcess(
            {program, "--gtest_also_run_disabled_tests", "--gtest_filter=HistoryAppenders.DISABLED_Appender"},
            options);
      });
    }
  }
  for (const test::ProcessResult& r : results) {
    EXPECT_FALSE(r.killed);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  const ReadResult read = HistoryFile(files::Utf8Of(folder / "history")).Read();
  // The streamed part is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(read.warnings.empty()) << read.warnings.front();
  // Multisets, because a plain set would swallow a record written twice.
  std::multiset<std::string> expected, found;
  for (const std::string& a : APPENDERS)
    for (int i = 0; i < RECORDS; ++i) expected.insert(Serial(a, i));
  for (const UpdateRecord& r : read.records) {
    found.insert(r.serial);
    EXPECT_EQ(r.message, Record(r.serial).message) << r.serial;
  }
  std::vector<std::string> lost, twice;
  for (const std::string& serial : expected) {
    if (found.count(serial) == 0) lost.push_back(serial);
    if (found.count(serial) > 1) twice.push_back(serial);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " records lost, the first " << lost.front();
  EXPECT_TRUE(twice.empty()) << twice.size() << " records written twice, the first " << twice.front();
  // Also catches a serial that no appender wrote, which neither list above would show.
  EXPECT_EQ(found, expected);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace varnholt::history
