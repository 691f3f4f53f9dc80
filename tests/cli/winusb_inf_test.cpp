// The WinUSB INF: exactly the ids given, for each architecture, in the form
// Windows reads (CRLF, ASCII); and its file never written over unasked.
#include "cli/winusb_inf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "files/native_path.h"
#include "support/temp_folder.h"

namespace varnholt::cli {
namespace {

const InfDate DATE{2026, 3, 7};

// The INF's lines without their CRLF; a line ending any other way fails the test.
std::vector<std::string> LinesOf(const std::string& inf) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < inf.size()) {
    const std::size_t end = inf.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "the INF does not end with a line end";
    if (end == std::string::npos) break;
    EXPECT_TRUE(end > at && inf[end - 1] == '\r') << "line " << lines.size() + 1 << " ends without CR";
    std::string line = inf.substr(at, end - at - (end > at && inf[end - 1] == '\r' ? 1 : 0));
    EXPECT_EQ(line.find('\r'), std::string::npos) << "a CR inside line " << lines.size() + 1;
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

// The model lines of each [Machines.ARCH] section, by section name.
std::vector<std::pair<std::string, std::vector<std::string>>> ModelSections(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::vector<std::string>>> sections;
  bool inModels = false;
  for (const std::string& line : lines) {
    if (line.starts_with("[")) {
      inModels = line.starts_with("[Machines.");
      if (inModels) sections.push_back({line, {}});
    } else if (inModels && !line.empty()) {
      sections.back().second.push_back(line);
    }
  }
  return sections;
}

struct IdsCase {
  const char* name;
  std::vector<UsbId> ids;
  std::vector<std::string> models;  // what each architecture's section must hold, exactly
};
inline void PrintTo(const IdsCase& row, std::ostream* os) { *os << row.name; }

class WinUsbInfTest : public ::testing::TestWithParam<IdsCase> {};

TEST_P(WinUsbInfTest, BindsExactlyTheIdsGivenOnEveryArchitecture) {
  const std::string inf = BuildWinUsbInf(GetParam().ids, DATE, "1.0.0");
  for (const char c : inf) ASSERT_TRUE(c > 0 && c < 0x7F) << "not ASCII: " << static_cast<int>(c);
  const std::vector<std::string> lines = LinesOf(inf);
  const auto sections = ModelSections(lines);
  ASSERT_EQ(sections.size(), 2u) << inf;
  EXPECT_EQ(sections[0].first, "[Machines.NTamd64]");
  EXPECT_EQ(sections[1].first, "[Machines.NTarm64]");
  for (const auto& [section, models] : sections) EXPECT_EQ(models, GetParam().models) << section;

  // No other hardware or compatible id anywhere: a class match would take
  // every vendor-class device from its driver.
  std::size_t hardwareIds = 0;
  for (std::size_t at = inf.find("USB\\"); at != std::string::npos; at = inf.find("USB\\", at + 1)) ++hardwareIds;
  EXPECT_EQ(hardwareIds, 2 * GetParam().ids.size()) << inf;
  EXPECT_EQ(inf.find("Class_"), std::string::npos) << inf;
  EXPECT_EQ(inf.find('*'), std::string::npos) << inf;

  for (const char* expected : {"Class       = USBDevice", "ClassGuid   = {88BAE032-5A81-49F0-BC3D-A4FF138216D6}",
                               "DriverVer   = 03/07/2026,1.0.0.0", "Needs   = WINUSB.NT",
                               "Needs   = WINUSB.NT.Services",
                               "HKR,,DeviceInterfaceGUIDs,0x10000,\"{11F08380-F713-43BE-9D94-14103004881A}\""}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\n" << inf;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ids, WinUsbInfTest,
    ::testing::Values(IdsCase{"one", {{0x1209, 0x0001}}, {"%Machine% = Install, USB\\VID_1209&PID_0001"}},
                      // Hex in capitals, as Windows writes hardware ids; the order kept.
                      IdsCase{"several",
                              {{0xdead, 0xbeef}, {0x1209, 0x0001}, {0x0000, 0xffff}},
                              {"%Machine% = Install, USB\\VID_DEAD&PID_BEEF",
                               "%Machine% = Install, USB\\VID_1209&PID_0001",
                               "%Machine% = Install, USB\\VID_0000&PID_FFFF"}}),
    [](const auto& row) { return std::string(row.param.name); });

// Windows wants four numbers in DriverVer.
TEST(WinUsbInfVersion, IsPaddedToFourNumbers) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"1.0.0", "1.0.0.0"}, {"2.13", "2.13.0.0"}, {"1.2.3.4.5", "1.2.3.4"}, {"1.4.0-rc1", "1.4.0.0"}, {"", "0.0.0.0"}};
  for (const auto& [version, driverVersion] : rows) {
    const std::string inf = BuildWinUsbInf({{0x1209, 0x0001}}, {2026, 12, 31}, version);
    EXPECT_NE(inf.find(std::string("\r\nDriverVer   = 12/31/2026,") + driverVersion + "\r\n"), std::string::npos)
        << version << "\n" << inf;
  }
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The file as written holds the INF for the ids, and a file already there is
// only replaced with --force; a folder or a missing one is refused by name.
TEST(WinUsbInfFile, IsNewUnlessForcedAndRefusedWhereItCannotBe) {
  test::TempFolder folder("winusb-inf");
  const std::filesystem::path inf = folder.Path() / "machines.inf";
  const std::vector<UsbId> ids = {{0x1209, 0x0001}, {0x1209, 0x0002}};
  const std::string path = files::Utf8Of(inf);

  ASSERT_EQ(RunWinUsbInf({ids, path, false}), EXIT_UPDATE_SUCCESS);
  const std::string written = ReadAll(inf);
  EXPECT_TRUE(written.starts_with("; Windows' WinUSB driver for Varnholt counting machines")) << written;
  EXPECT_NE(written.find("\r\n%Machine% = Install, USB\\VID_1209&PID_0002\r\n"), std::string::npos) << written;

  WriteAll(inf, "signed already");
  EXPECT_EQ(RunWinUsbInf({ids, path, false}), EXIT_USAGE);
  EXPECT_EQ(ReadAll(inf), "signed already");
  EXPECT_EQ(RunWinUsbInf({{{0x1209, 0x0003}}, path, true}), EXIT_UPDATE_SUCCESS);
  EXPECT_NE(ReadAll(inf).find("USB\\VID_1209&PID_0003"), std::string::npos);
  EXPECT_EQ(ReadAll(inf).find("signed already"), std::string::npos);

  for (const auto& [where, status] : std::vector<std::pair<std::filesystem::path, int>>{
           {folder.Path() / "missing" / "machines.inf", EXIT_UPDATE_FAILED}, {folder.Path() / "", EXIT_USAGE}}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunWinUsbInf({ids, files::Utf8Of(where), false}), status) << files::Utf8Of(where);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(files::Utf8Of(where)), std::string::npos) << err;
  }
  EXPECT_FALSE(std::filesystem::exists(folder.Path() / "missing"));
}

}  // namespace
}  // namespace varnholt::cli
