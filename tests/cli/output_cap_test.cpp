// The queued output under a reader that stops: memory stays near the cap,
// states merge, log lines are counted instead of kept, and the result and
// summary always arrive; a reader that keeps up loses nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cli/json_events.h"
#include "cli/queued_output.h"
#include "cli/text_views.h"

namespace varnholt::cli {
namespace {

constexpr std::uint32_t PACKS = 4000;
constexpr std::uint32_t LOG_EVERY = 4;  // packs per log line
constexpr std::size_t SMALL_CAP = 64 * 1024;
// Over the cap: what the writer has in hand, and one newest state per machine and event.
constexpr std::size_t SLACK = 64 * 1024 + 16 * 1024;

enum class Source { Update, Station, Human };

struct CapCase {
  const char* name;
  Source source;
  std::size_t cap;
  bool stalled;  // nobody reads until everything was written
};

void PrintTo(const CapCase& row, std::ostream* os) { *os << row.name; }

// The log lines written per machine, whatever the queue did with them.
struct Written {
  std::map<std::string, std::uint32_t> logs;
};

std::string MachineAt(int i) { return "1-" + std::to_string(i + 1); }

// An update's reports, through the view `update --json` (or without --json) uses.
void RunUpdate(OperatorView& view, Written& written) {
  view.ReportTarget(MachineIdentity{"1-1", 0x1209, 0x0001, "Counter", "A1"});
  view.ClearLog();
  for (std::uint32_t pack = 0; pack < PACKS; ++pack) {
    const std::uint32_t percent = pack * 100 / PACKS;
    view.ReplaceFirstLogLine("Programming..." + std::to_string(percent) + "% Done,Pack:" + std::to_string(pack));
    view.SetSendLengthText(std::to_string((pack + 1) * 496));
    view.SetProgressPos(static_cast<int>(pack * PROGRESS_MAX / PACKS));
    view.ReportTransfer(TransferProgress{pack, pack * 496, (pack + 1) * 496, PACKS * 496, percent});
    if (pack % LOG_EVERY == 0) {
      view.AppendLogLine("frame " + std::to_string(pack) + " acknowledged");
      ++written.logs["1-1"];
    }
  }
  view.FinishUpdateSuccess();
  ++written.logs["1-1"];  // the success line
}

// Sixteen machines at once, as `station --json` writes them.
void RunStation(OutputStream* out, Written& written) {
  constexpr int MACHINES = 16;
  for (std::uint32_t pack = 0; pack < PACKS / MACHINES * 4; ++pack) {
    for (int m = 0; m < MACHINES; ++m) {
      const std::string at = MachineAt(m);
      EmitJsonEvent(out, {{"event", "transfer"}, {"location", at}, {"serial", "S"}, {"pack", pack}});
      if (pack % LOG_EVERY == 0) {
        EmitJsonEvent(out, {{"event", "log"}, {"location", at}, {"serial", "S"}, {"text", "a log line"}});
        ++written.logs[at];
      }
    }
  }
  for (int m = 0; m < MACHINES; ++m)
    EmitJsonEvent(out, {{"event", "result"}, {"location", MachineAt(m)}, {"serial", "S"}, {"success", true}});
  EmitJson(out, {{"event", "summary"}, {"passed", MACHINES}});
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "the output ends in the middle of a line";
  return lines;
}

void Produce(Source source, OutputStream* out, OutputStream* err, Written& written) {
  if (source == Source::Station) {
    RunStation(out, written);
  } else if (source == Source::Update) {
    JsonView view(out, err);
    RunUpdate(view, written);
  } else {
    HumanView view(out, err, /*terminal=*/false);
    RunUpdate(view, written);
  }
}

// The same written straight to memory: all of it, as it must arrive when nothing gives way.
std::string Unqueued(Source source) {
  StringStream file;
  Written ignored;
  Produce(source, &file, &file, ignored);
  return file.Text();
}

class OutputCapTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(OutputCapTest, MemoryStaysNearTheCapAndWhatMattersArrives) {
  const CapCase& c = GetParam();
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  fcntl(out[1], F_SETPIPE_SZ, 4096);
  const int err = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(err, 0);

  std::string got;
  const auto readAll = [&] {
    char buffer[65536];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  };
  std::thread reader;
  if (!c.stalled) reader = std::thread(readAll);

  Written written;
  std::size_t mostHeld = 0;
  {
    QueuedOutput queued(out[1], err, c.cap);
    Produce(c.source, queued.Out(), queued.Err(), written);
    // Everything was handed over while nobody read: the update was never held up.
    if (c.stalled) reader = std::thread(readAll);
    queued.Finish();
    mostHeld = queued.MostHeld();
    close(out[1]);
  }
  reader.join();
  close(out[0]);
  close(err);

  const std::string all = Unqueued(c.source);
  if (c.source == Source::Human || !c.stalled) {
    // Nothing gives way: people's lines are few and all kept; a reader that
    // keeps up gets every line.
    EXPECT_EQ(got, all);
    return;
  }
  EXPECT_GT(all.size(), 4 * c.cap) << "the output fits; the test shows nothing";
  EXPECT_LE(mostHeld, c.cap + SLACK);

  std::map<std::string, std::uint64_t> logsSeen;
  std::map<std::string, std::uint64_t> lastPack;
  std::uint64_t notShown = 0;
  std::uint64_t transfers = 0;
  std::vector<std::string> ends;  // result and summary events, in order
  for (const std::string& line : SplitLines(got)) {
    const std::optional<json::Object> event = json::ParseLine(line);
    ASSERT_TRUE(event && event->is_object() && event->contains("event")) << "not a whole JSON line: " << line;
    const std::string name = (*event)["event"];
    const std::string at = event->value("location", std::string("1-1"));
    if (name == "log") ++logsSeen[at];
    if (name == "not_shown") {
      EXPECT_GT((*event)["lines"].get<std::uint64_t>(), 0u) << line;
      notShown += (*event)["lines"].get<std::uint64_t>();
    }
    if (name == "transfer") {
      ++transfers;
      lastPack[at] = (*event)["pack"].get<std::uint64_t>();
    }
    if (name == "result" || name == "summary") ends.push_back(name + " " + at);
  }

  // Every log line arrived or was counted in a "not shown" line.
  std::uint64_t logsWritten = 0;
  std::uint64_t logsArrived = 0;
  for (const auto& [at, count] : written.logs) {
    logsWritten += count;
    logsArrived += logsSeen[at];
  }
  EXPECT_EQ(logsArrived + notShown, logsWritten);
  const std::uint32_t lastSent = c.source == Source::Station ? PACKS / 16 * 4 - 1 : PACKS - 1;
  for (const auto& [at, pack] : lastPack) EXPECT_EQ(pack, lastSent) << "the newest transfer of " << at << " is lost";
  if (c.source == Source::Station) {
    ASSERT_EQ(ends.size(), 17u);
    EXPECT_EQ(ends.back(), "summary 1-1");
  } else {
    EXPECT_EQ(ends, std::vector<std::string>{"result 1-1"});
  }
  EXPECT_GT(notShown, 0u);
  EXPECT_LT(transfers, PACKS) << "no transfer state was merged";
}

INSTANTIATE_TEST_SUITE_P(
    Readers, OutputCapTest,
    ::testing::Values(CapCase{"update_large_image_stalled", Source::Update, SMALL_CAP, true},
                      CapCase{"station_16_machines_stalled", Source::Station, SMALL_CAP, true},
                      // Far past a tiny cap.
                      CapCase{"human_update_stalled", Source::Human, 1024, true},
                      CapCase{"update_reader_keeps_up", Source::Update, OUTPUT_QUEUE_CAP, false},
                      CapCase{"station_reader_keeps_up", Source::Station, OUTPUT_QUEUE_CAP, false}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace varnholt::cli
