// The udev helper on a device folder: the verdict from its descriptors, and
// no path that leads outside the sysfs root or through a link.
#include "udev/sysfs_match.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "support/run_process.h"
#include "udev/descriptor_parser.h"
#include "udev/descriptor_blobs.h"

namespace varnholt::udev {
namespace {

namespace fs = std::filesystem;
using namespace varnholt::udev::test;

// Creates missing parent folders first, so a case can name a device folder that does not exist
// yet. The stream is a temporary: it is flushed and closed when the statement ends, before the
// helper opens the path.
void WriteFile(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
}

// A stand-in for /sys: ROOT/devices holds a machine at usb1/1-1 and a flash
// drive at usb1/1-2; ROOT/elsewhere is outside it.
class SysfsMatchTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's tree.
    m_top = fs::temp_directory_path() / ("varnholt-sysfs-" + std::to_string(getpid()));
    // A run that died before TearDown may have left a tree under the same id, and a leftover 1-9
    // would make create_symlink throw. A missing folder is no error here.
    fs::remove_all(m_top);
    // Held without a trailing slash, which the refusal cases build on: adding "x" names a sibling
    // folder, and adding "/../elsewhere" leaves no empty component.
    m_root = (m_top / "devices").string();
    WriteFile(Device("1-1") / "descriptors", Machine());
    WriteFile(Device("1-2") / "descriptors", Decoy());
    // The same bytes as the machine at 1-1, so a refusal here can only come from where the path
    // leads, not from what the file holds.
    WriteFile(m_top / "elsewhere" / "descriptors", Machine());
  }
  void TearDown() override { fs::remove_all(m_top); }
  // Builds the path only and creates nothing. Device("") ends in a slash, so its parent_path() is
  // the usb1 folder itself.
  fs::path Device(const std::string& name) const { return fs::path(m_root) / "pci0000:00" / "usb1" / name; }
  int Match(const std::string& path) {
    // Without this, a reason left by an earlier call could satisfy the check on a later one.
    m_why.clear();
    return MatchDevice(m_root, path, m_why);
  }

  // Public, like the methods above, because the lambdas in the refusal table reach them from
  // outside the class.
  fs::path m_top;
  std::string m_root;
  std::string m_why;
};

TEST_F(SysfsMatchTest, AMachineMatchesAndAFlashDriveDoesNotWithItsReason) {
  EXPECT_EQ(Match(Device("1-1").string()), MATCH_MACHINE) << m_why;
  EXPECT_EQ(Match(Device("1-2").string()), MATCH_NOT_MACHINE);
  EXPECT_EQ(m_why, "interface class 0x08, not vendor-specific");
}

// Only the first configuration is read, however long the file is.
TEST_F(SysfsMatchTest, AFileLongerThanAnyConfigurationIsReadUpToTheBound) {
  Bytes big = Machine();
  // The machine's descriptors stay at the front and the filler brings the file to four times the
  // bound, so refusing a file for its length or parsing the filler would fail the test.
  big.resize(4 * MAX_DESCRIPTORS_READ, 0xAA);
  WriteFile(Device("1-3") / "descriptors", big);
  EXPECT_EQ(Match(Device("1-3").string()), MATCH_MACHINE) << m_why;
}

struct RefusalCase {
  const char* name;
  // Run in the test body, after SetUp, because the folder's name is not known when the table is
  // built.
  std::function<std::string(const SysfsMatchTest&)> setUp;  // makes the case, gives the path
  const char* why;                                           // part of the reason
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
inline void PrintTo(const RefusalCase& row, std::ostream* os) { *os << row.name; }

// Each row gets a new tree from the inherited SetUp, which is why several rows can make their own
// 1-9.
class SysfsRefusalTest : public SysfsMatchTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SysfsRefusalTest, IsRefusedWithTheReason) {
  const std::string path = GetParam().setUp(*this);
  EXPECT_EQ(Match(path), MATCH_REFUSED) << m_why;
  // Every row expects the same verdict, so only the reason shows that the path was refused on the
  // intended ground.
  EXPECT_NE(m_why.find(GetParam().why), std::string::npos) << m_why;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SysfsRefusalTest,
    ::testing::Values(
        RefusalCase{"outside_the_root", [](const auto& fx) { return (fx.m_top / "elsewhere").string(); },
                    "not beneath"},
        RefusalCase{"the_root_as_a_prefix_of_another_folder",
                    [](const auto& fx) {
                      // With a root of ".../devices" this makes ".../devicesx", which starts with
                      // the root's text but is not beneath it. The file holds a machine's
                      // descriptors, so a plain prefix comparison would end in a match.
                      WriteFile(fs::path(fx.m_root + "x") / "descriptors", Machine());
                      return fx.m_root + "x";
                    },
                    "not beneath"},
        RefusalCase{"relative", [](const auto&) { return std::string("devices/pci0000:00/usb1/1-1"); },
                    "not beneath"},
        RefusalCase{"the_root_itself", [](const auto& fx) { return fx.m_root; }, "not beneath"},
        RefusalCase{"dot_dot_out", [](const auto& fx) { return fx.m_root + "/../elsewhere"; }, "\"..\""},
        RefusalCase{"dot_dot_inside",
                    [](const auto& fx) { return (fx.Device("1-2") / ".." / "1-1").string(); }, "\"..\""},
        RefusalCase{"double_slash", [](const auto& fx) { return fx.m_root + "/pci0000:00//usb1/1-1"; }, "empty"},
        RefusalCase{"trailing_slash", [](const auto& fx) { return fx.Device("1-1").string() + "/"; }, "empty"},
        RefusalCase{"symlinked_descriptors",
                    [](const auto& fx) {
                      // The device folder is real and only its last entry is a link, to valid
                      // descriptors outside the root. Following it would give a match.
                      fs::create_directories(fx.Device("1-9"));
                      fs::create_symlink(fx.m_top / "elsewhere" / "descriptors", fx.Device("1-9") / "descriptors");
                      return fx.Device("1-9").string();
                    },
                    "cannot open the device's descriptors"},
        RefusalCase{"symlinked_folder",
                    [](const auto& fx) {
                      // Here the folder itself is the link. Its parent usb1 is already there from
                      // SetUp, so nothing else has to be created.
                      fs::create_directory_symlink(fx.m_top / "elsewhere", fx.Device("1-9"));
                      return fx.Device("1-9").string();
                    },
                    "cannot open a folder"},
        RefusalCase{"descriptors_a_folder",
                    [](const auto& fx) {
                      // The last component becomes a folder too, so the expected reason is about
                      // the kind of file, not a failed open.
                      fs::create_directories(fx.Device("1-9") / "descriptors");
                      return fx.Device("1-9").string();
                    },
                    "not a plain file"},
        RefusalCase{"no_descriptors", [](const auto& fx) { return fx.Device("").parent_path().string(); },
                    "cannot open the device's descriptors"}),
    [](const auto& row) { return std::string(row.param.name); });

// The installed program keeps to /sys/devices whatever it is given.
TEST(MatchProgram, RefusesPathsOutsideSysDevicesAndBadUsage) {
  struct Row {
    std::vector<std::string> args;
    const char* why;
  };
  // No argument and two arguments both expect the usage text. The other rows pass exactly one, and
  // are told apart by the reason.
  for (const Row& row : {Row{{}, "usage"}, Row{{"/tmp"}, "not beneath /sys/devices"},
                         Row{{"/sys/devices/../../etc"}, "\"..\""}, Row{{"/sys/devices", "x"}, "usage"},
                         Row{{"/sys/devicesx/1-1"}, "not beneath /sys/devices"}}) {
    std::vector<std::string> args{MATCH_PATH};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const auto r = varnholt::test::RunProcess(args);
    EXPECT_EQ(r.exitCode, MATCH_REFUSED) << r.err;
    EXPECT_NE(r.err.find(row.why), std::string::npos) << r.err;
    // A refusal speaks on stderr only; stdout must stay empty.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace varnholt::udev
