// Which interfaces make a machine, and how bus locations are written.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "link/machine_rule.h"

namespace varnholt {
namespace {

constexpr std::uint8_t BULK = ENDPOINT_TYPE_BULK;
// Another transfer type, used to show that an endpoint with the right direction is still refused
// when it is not bulk.
constexpr std::uint8_t INTERRUPT = 0x03;

// firstInterface is nullopt for a device whose first configuration has no interface; reason is the
// exact text expected, or none for a machine.
struct RuleCase {
  const char* name;
  std::optional<InterfaceSummary> firstInterface;
  std::string reason;
};

inline void PrintTo(const RuleCase& row, std::ostream* os) { *os << row.name; }

// Fixes the class to the one a machine must have, so that the rows built with it differ in their
// endpoints alone.
InterfaceSummary Vendor(std::vector<EndpointSummary> endpoints) {
  return {0, MACHINE_INTERFACE_CLASS, std::move(endpoints)};
}

class MachineRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(MachineRuleTest, GivesTheReasonOrNone) {
  EXPECT_EQ(WhyNotMachine(GetParam().firstInterface), GetParam().reason);
}

// Bit 7 of an endpoint address gives its direction: 0x81 is IN, 0x02 is OUT. The first endpoint
// must be bulk OUT and the third bulk IN; the second may be anything, and a fourth does no harm.
// The mass_storage row also has an IN endpoint first, yet the reason names the class, so the class
// is checked before the endpoints.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, MachineRuleTest,
    ::testing::Values(
        RuleCase{"machine", Vendor({{0x02, BULK}, {0x84, BULK}, {0x86, BULK}}), ""},
        RuleCase{"second_endpoint_is_not_looked_at", Vendor({{0x01, BULK}, {0x83, INTERRUPT}, {0x82, BULK}}), ""},
        RuleCase{"four_endpoints", Vendor({{0x01, BULK}, {0x02, BULK}, {0x81, BULK}, {0x82, BULK}}), ""},
        RuleCase{"no_interface", std::nullopt, "no interface in the first configuration"},
        RuleCase{"mass_storage", InterfaceSummary{0, 0x08, {{0x81, BULK}, {0x02, BULK}, {0x83, BULK}}},
                 "interface class 0x08, not vendor-specific"},
        RuleCase{"no_endpoints", Vendor({}), "0 endpoints, needs 3"},
        RuleCase{"one_endpoint", Vendor({{0x02, BULK}}), "1 endpoint, needs 3"},
        RuleCase{"two_endpoints", Vendor({{0x02, BULK}, {0x86, BULK}}), "2 endpoints, needs 3"},
        RuleCase{"first_endpoint_in", Vendor({{0x81, BULK}, {0x02, BULK}, {0x83, BULK}}),
                 "endpoint 1 is not bulk OUT"},
        RuleCase{"first_endpoint_interrupt", Vendor({{0x01, INTERRUPT}, {0x02, BULK}, {0x83, BULK}}),
                 "endpoint 1 is not bulk OUT"},
        RuleCase{"third_endpoint_out", Vendor({{0x01, BULK}, {0x82, BULK}, {0x03, BULK}}),
                 "endpoint 3 is not bulk IN"},
        RuleCase{"third_endpoint_interrupt", Vendor({{0x01, BULK}, {0x82, BULK}, {0x83, INTERRUPT}}),
                 "endpoint 3 is not bulk IN"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(LocationTest, IsWrittenAsBusDashPortPath) {
  const std::vector<std::uint8_t> nested{2, 3};
  EXPECT_EQ(FormatLocation(1, nested), "1-2.3");
  EXPECT_EQ(FormatLocation(3, std::vector<std::uint8_t>{7}), "3-7");
  // With no ports the location is the bus's root hub, written the way Linux names it.
  EXPECT_EQ(FormatLocation(2, {}), "usb2");
  EXPECT_EQ(DescribeLocation(1, nested), "bus 1 port 2.3");
}

struct LocationCase {
  const char* text;
  bool valid;
};

// The quotes make a leading space visible in the output of a failed row.
inline void PrintTo(const LocationCase& row, std::ostream* os) { *os << '"' << row.text << '"'; }

class LocationSyntaxTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(LocationSyntaxTest, AcceptsOnlyBusDashPorts) {
  // These rows have no name of their own, so the text is added to the failure message to tell
  // which one it was.
  EXPECT_EQ(IsValidLocation(GetParam().text), GetParam().valid) << GetParam().text;
}

// The rows mark the limits: a bus from 1 to 255, ports from 1, and up to seven ports in the path.
// Seven pass in 255-1.2.3.4.5.6.7, and the last row has eight. The root hub form, such as usb1, is
// refused here although FormatLocation writes it.
INSTANTIATE_TEST_SUITE_P(Texts, LocationSyntaxTest,
                         ::testing::Values(LocationCase{"1-2", true}, LocationCase{"1-2.3", true},
                                           LocationCase{"255-1.2.3.4.5.6.7", true}, LocationCase{"", false},
                                           LocationCase{"1", false}, LocationCase{"1-", false},
                                           LocationCase{"0-1", false}, LocationCase{"1-0", false},
                                           LocationCase{"256-1", false}, LocationCase{"1-2.", false},
                                           LocationCase{"1-2..3", false}, LocationCase{"usb1", false},
                                           LocationCase{"1-2a", false}, LocationCase{" 1-2", false},
                                           LocationCase{"1-1.1.1.1.1.1.1.1", false}));

}  // namespace
}  // namespace varnholt
