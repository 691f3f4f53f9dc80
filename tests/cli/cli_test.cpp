// varnholt-updater-cli end to end: the real binary beside emulated machines,
// checked by its exit status, its output and what the machines received.
#include <gtest/gtest.h>

#include <ostream>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_process.h"

namespace varnholt::test {
namespace {

namespace fs = std::filesystem;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("varnholt-cli-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const fs::path path = m_dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  std::string RandomImage(const std::string& name, std::size_t size, const std::string& tag = "abc") {
    std::mt19937 random(static_cast<unsigned>(size));
    std::string bytes = tag + std::string(1, '\0');
    while (bytes.size() < size) bytes.push_back(static_cast<char>(random() & 0xFF));
    bytes.resize(size);
    return WriteFile(name, bytes);
  }
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string Path(const std::string& name) const { return (m_dir / name).string(); }

  // varnholt-emulator EMULATOR_ARGS -- varnholt-updater-cli CLI_ARGS
  static ProcessResult Beside(std::vector<std::string> emulatorArgs, const std::vector<std::string>& cliArgs,
                              const std::function<void(const std::string&, pid_t)>& watch = {}) {
    std::vector<std::string> args{EMULATOR_PATH};
    args.insert(args.end(), emulatorArgs.begin(), emulatorArgs.end());
    args.push_back("--");
    args.push_back(CLI_PATH);
    args.insert(args.end(), cliArgs.begin(), cliArgs.end());
    return RunProcess(args, watch);
  }
  static ProcessResult Cli(const std::vector<std::string>& cliArgs) {
    std::vector<std::string> args{CLI_PATH};
    args.insert(args.end(), cliArgs.begin(), cliArgs.end());
    return RunProcess(args);
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path m_dir;
};

// ---- usage and images, no machine needed ----

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  const char* stderrHas;
};

// Names the row in test output instead of dumping its bytes.
inline void PrintTo(const UsageCase& row, std::ostream* os) { *os << row.name; }

class CliUsageTest : public CliTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(CliUsageTest, ExitCodeAndCause) {
  const auto& c = GetParam();
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(a == "@empty" ? WriteFile("empty.KVF", "") : a == "@dir" ? m_dir.string() : a);
  const ProcessResult r = Cli(args);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsageTest,
    ::testing::Values(UsageCase{"noCommand", {}, 2, "no command"},
                      UsageCase{"unknownCommand", {"flash"}, 2, "unknown command 'flash'"},
                      UsageCase{"unknownOption", {"list", "--fast"}, 2, "fast"},
                      UsageCase{"updateWithoutImage", {"update"}, 2, "update takes one IMAGE"},
                      UsageCase{"badDevice", {"update", "fw.KVF", "--device", "/dev/sda"}, 2, "--device wants BUS-PORT"},
                      UsageCase{"missingImage", {"update", "/nonexistent/fw.KVF"}, 2, "No such file or directory"},
                      UsageCase{"emptyImage", {"info", "@empty"}, 2, "cannot load image"},
                      UsageCase{"directoryImage", {"update", "@dir"}, 2, "cannot load image"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(CliTest, InfoPrintsLengthModelAndSha256) {
  const std::string image = WriteFile("abc.KVF", "abc");
  const ProcessResult json = Cli({"info", image, "--json"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"event\":\"image\",\"length\":3,\"length_text\":\"0x3\",\"model\":\"ABC\","
            "\"sha256\":\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"}\n");

  const ProcessResult text = Cli({"info", WriteFile("tagged.KVF", std::string("mq4725\0rest", 11))});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_NE(text.out.find("File Length: 0xB"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Device Model: Varnholt 7341-QT"), std::string::npos) << text.out;
}

TEST_F(CliTest, VersionAndHelp) {
  EXPECT_NE(Cli({"--version"}).out.find("1.0.0"), std::string::npos);
  const ProcessResult help = Cli({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("130 interrupted"), std::string::npos);
}

// ---- updates beside the emulated machine ----

TEST_F(CliTest, JsonStreamOfAWholeUpdate) {
  const std::string image = RandomImage("fw.KVF", 1000);
  const ProcessResult r =
      Beside({"--machines", "1", "--message", "Erasing", "--message", "Verifying", "--record-image", Path("got.bin")},
             {"update", image, "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  std::vector<std::string> lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("{\"event\":\"image\",\"length\":1000,\"length_text\":\"0x3E8\",\"model\":\"ABC\""))
      << lines[0];
  lines.erase(lines.begin());
  const std::vector<std::string> expected = {
      R"({"event":"devices","count":1})",
      R"({"event":"progress","position":0})",
      R"({"event":"clear_log"})",
      R"({"event":"log","text":"START UPDATE SOFTWARE"})",
      R"({"event":"send_length","text":"0x1F0"})",
      R"({"event":"first_line","text":"Programming...49% Done,Pack:0"})",
      R"({"event":"progress","position":0})",
      R"({"event":"send_length","text":"0x3E0"})",
      R"({"event":"first_line","text":"Programming...99% Done,Pack:1"})",
      R"({"event":"progress","position":496})",
      R"({"event":"send_length","text":"0x3E8"})",
      R"({"event":"first_line","text":"Programming...100% Done,Pack:2"})",
      R"({"event":"progress","position":992})",
      R"({"event":"log","text":"Loading Software is Ending"})",
      R"({"event":"progress","position":1000})",
      R"({"event":"log","text":"Erasing"})",
      R"({"event":"progress","position":1020})",
      R"({"event":"log","text":"Verifying"})",
      R"({"event":"progress","position":1039})",
      R"({"event":"log","text":"Update Success!"})",
      R"({"event":"result","success":true})",
      R"({"event":"progress","position":2000})",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(ReadFile(Path("got.bin")), ReadFile(image));
}

TEST_F(CliTest, HumanOutputShowsTheLogInCapitalsAndOneProgressLinePerPercent) {
  // An exact multiple of the chunk: 301 data frames, the last one empty.
  const std::string image = RandomImage("fw.KVF", 496 * 300);
  const ProcessResult r = Beside({"--machines", "1"}, {"update", image});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  std::size_t progressLines = 0;
  for (const auto& line : lines) {
    if (line.starts_with("PROGRAMMING...") && line.find("DONE,PACK:") != std::string::npos) ++progressLines;
  }
  EXPECT_EQ(progressLines, 101u) << r.out;  // 0% .. 100%, each once
  EXPECT_NE(r.out.find("START UPDATE SOFTWARE\n"), std::string::npos);
  EXPECT_NE(r.out.find("PROGRAMMING...100% DONE,PACK:299\nLOADING SOFTWARE IS ENDING\nERASING\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(lines.back(), "UPDATE SUCCESS!");
}

TEST_F(CliTest, NoMachineFailsTheUpdateWithExit3) {
  const ProcessResult r = Beside({"--machines", "0", "--decoy", "mass-storage"}, {"update", RandomImage("fw.KVF", 100)});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("No device found.Please check the USB connection."), std::string::npos) << r.err;
  EXPECT_EQ(Lines(r.out).back(), "UPDATE FAILED!");
}

TEST_F(CliTest, UnpluggedMidTransferFailsWithExit1) {
  const ProcessResult r = Beside({"--machines", "1", "--unplug-at", "20"}, {"update", RandomImage("fw.KVF", 50000)});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(Lines(r.out).back(), "UPDATE FAILED!");
  EXPECT_NE(r.out.find("PROGRAMMING..."), std::string::npos);
}

TEST_F(CliTest, DeviceOptionUpdatesOnlyThatMachine) {
  const std::string image = RandomImage("fw.KVF", 3000);
  const ProcessResult r = Beside({"--machines", "2", "--for", "0", "--location", "1-3", "--for", "1", "--location",
                                  "1-5", "--record-image", Path("second.bin"), "--record-frames", Path("frames.txt")},
                                 {"update", image, "--device", "1-5", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(R"({"event":"devices","count":1})"), std::string::npos);
  EXPECT_EQ(ReadFile(Path("second.bin")), ReadFile(image));
  for (const auto& line : Lines(ReadFile(Path("frames.txt")))) EXPECT_TRUE(line.starts_with("1-5 ")) << line;
}

TEST_F(CliTest, PermissionDeniedIsExplainedWithTheWayOut) {
  const ProcessResult r = Beside({"--machines", "1", "--deny-open"}, {"update", RandomImage("fw.KVF", 100), "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find(R"({"event":"device_error","device":)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("reason":"permission denied"})"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("varnholt-updater-cli udev-rule --install"), std::string::npos) << r.err;
}

TEST_F(CliTest, CtrlCStopsAfterTheCurrentStepAndReleasesTheMachine) {
  const std::string image = RandomImage("fw.KVF", 496 * 400);
  bool sent = false;
  const ProcessResult r = Beside({"--machines", "1", "--latency", "2", "--record-summary", Path("summary.json")},
                                 {"update", image, "--json"}, [&](const std::string& out, pid_t emulator) {
                                   // The emulator passes the signal on to the tool it runs.
                                   if (!sent && out.find("Pack:3\"") != std::string::npos) {
                                     kill(emulator, SIGINT);
                                     sent = true;
                                   }
                                 });
  ASSERT_TRUE(sent);
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("run the update again"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("\"result\""), std::string::npos) << "an interrupted update has no verdict";
  // The machine saw the update stop early, not run on behind the interrupted tool.
  const std::string summary = ReadFile(Path("summary.json"));
  const std::size_t at = summary.find("\"frames\": ");
  ASSERT_NE(at, std::string::npos) << summary;
  EXPECT_LT(std::stoul(summary.substr(at + 10)), 100u) << summary;
}

// ---- list and udev-rule ----

TEST_F(CliTest, ListShowsMachinesInLinkOrderAndDecoysOnlyWithAll) {
  const std::vector<std::string> bus = {"--machines", "2", "--for", "0", "--product", "Left", "--for", "1",
                                        "--product", "", "--vid-pid", "1209:0007", "--decoy", "mass-storage",
                                        "--decoy", "two-endpoint"};
  const ProcessResult machines = Beside(bus, {"list"});
  ASSERT_EQ(machines.exitCode, 0) << machines.err;
  const auto lines = Lines(machines.out);
  ASSERT_EQ(lines.size(), 2u) << machines.out;
  EXPECT_TRUE(lines[0].starts_with("  0  ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("Left")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("  1  ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("1209:0007  1209:0007")) << "no product string: the id is the name: " << lines[1];

  const ProcessResult all = Beside(bus, {"list", "--all"});
  EXPECT_NE(all.out.find("interface class 0x08, not vendor-specific"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("2 endpoints, needs 3"), std::string::npos) << all.out;
}

TEST_F(CliTest, UdevRuleTagsTheAttachedMachinesForTheSeatUser) {
  const ProcessResult r =
      Beside({"--machines", "2", "--for", "1", "--vid-pid", "abcd:00ef", "--decoy", "two-endpoint"}, {"udev-rule"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(R"(ATTR{idVendor}=="1209", ATTR{idProduct}=="0001", TAG+="uaccess")"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(R"(ATTR{idVendor}=="abcd", ATTR{idProduct}=="00ef", TAG+="uaccess")"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("MODE"), std::string::npos);
  EXPECT_EQ(r.out.find("1209\", ATTR{idProduct}==\"0002"), std::string::npos) << "the decoy is no machine";
}

TEST_F(CliTest, UdevRuleInstallRefusesWithoutRoot) {
  std::vector<std::string> args;
  if (geteuid() == 0) args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  args.push_back(CLI_PATH);
  args.push_back("udev-rule");
  args.push_back("--install");
  const ProcessResult r = RunProcess(args);
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find("needs root"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace varnholt::test
