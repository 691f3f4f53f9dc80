// The udev helper's descriptor parser: the same verdict as the link's rule on
// well-formed devices, and a bounded answer on damaged ones.
#include "udev/descriptor_parser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "emulator/machine/usb_descriptors.h"
#include "udev/descriptor_blobs.h"

namespace varnholt::udev {
namespace {

using namespace varnholt::udev::test;

// Builds descriptor blobs, sends each through ParseFirstInterface and WhyNotMachine, and compares
// the resulting reason text, where an empty text means a machine. Most damaged rows start from
// Machine() and change one byte or cut the end, so the offsets below must follow the layout in
// descriptor_blobs.h. Three separate tests then check the parsed fields themselves, every shorter
// prefix of a machine, and agreement with interfaces taken straight from the emulator's specs.
struct BlobCase {
  const char* name;
  Bytes descriptors;
  std::string reason;  // WhyNotMachine's answer; empty: a machine
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BlobCase. A failing row is then shown by its name instead of a dump of its bytes.
inline void PrintTo(const BlobCase& row, std::ostream* os) { *os << row.name; }

// Shortens the blob but leaves wTotalLength as it was, so the configuration claims more bytes than
// are there. A size beyond the end would pad with zeros instead of cutting.
Bytes Cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// Changes one byte and no length or count that depends on it. at() throws on an offset outside the
// blob, so a wrong offset fails loudly instead of writing past the end.
Bytes WithByte(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes.at(at) = value;
  return bytes;
}

// Offsets in Machine(): the device, the configuration, the interface, then 7 bytes per endpoint.
constexpr std::size_t FIRST_ENDPOINT_AT = 18 + 9 + 9;
// 36 + 14 = 50, the length byte of the third endpoint; rows that write here change how long that
// descriptor says it is.
constexpr std::size_t THIRD_ENDPOINT_AT = FIRST_ENDPOINT_AT + 2 * 7;
// 50 + 7 = 57 bytes in all. The configuration's wTotalLength is 57 - 18 = 39, since it does not
// count the device descriptor.
constexpr std::size_t MACHINE_SIZE = THIRD_ENDPOINT_AT + 7;
// Compared word for word with WhyNotMachine's answer, so a change of wording there has to be made
// here too.
const char* const NO_INTERFACE = "no interface in the first configuration";

class DescriptorParserTest : public ::testing::TestWithParam<BlobCase> {};

// The parser's result goes on unchecked, so a blob without a usable interface also has to come out
// as a reason.
TEST_P(DescriptorParserTest, GivesTheLinksVerdict) {
  EXPECT_EQ(WhyNotMachine(ParseFirstInterface(GetParam().descriptors)), GetParam().reason);
}

// Offset 18 starts the configuration: 18 + 1 is its type, 18 + 2 the low byte of wTotalLength, and
// 18 + 9 the interface's length. A total of 57 - 18 - 7 = 32 ends the configuration at offset 50,
// just before the third endpoint. Length 0 there would hold a parser that steps by length in
// place, 200 runs past the end, and 4 is less than the 7 bytes an endpoint needs. Row names become
// test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Blobs, DescriptorParserTest,
    ::testing::Values(
        BlobCase{"machine", Machine(), ""},
        BlobCase{"flash_drive", Decoy(), "interface class 0x08, not vendor-specific"},
        BlobCase{"two_endpoints",
                 Join({Device(), Configuration(Join({Interface(0, 0, 2, VENDOR), Endpoint(0x01, BULK),
                                                     Endpoint(0x82, BULK)}))}),
                 "2 endpoints, needs 3"},
        BlobCase{"in_and_out_swapped",
                 Join({Device(), Configuration(Join({Interface(0, 0, 3, VENDOR), Endpoint(0x81, BULK),
                                                     Endpoint(0x82, BULK), Endpoint(0x03, BULK)}))}),
                 "endpoint 1 is not bulk OUT"},
        BlobCase{"interrupt_in_place_of_bulk_in",
                 Join({Device(), Configuration(Join({Interface(0, 0, 3, VENDOR), Endpoint(0x01, BULK),
                                                     Endpoint(0x82, BULK), Endpoint(0x83, INTERRUPT)}))}),
                 "endpoint 3 is not bulk IN"},
        BlobCase{"alternate_setting_1_before_0",
                 Join({Device(), Configuration(Join({Interface(0, 1, 1, MASS_STORAGE), Endpoint(0x84, INTERRUPT),
                                                     MachineInterface()}))}),
                 ""},
        BlobCase{"machine_only_in_alternate_setting_1",
                 Join({Device(), Configuration(Join({Interface(0, 0, 0, VENDOR),
                                                     WithByte(MachineInterface(), 3, 1)}))}),
                 "0 endpoints, needs 3"},
        BlobCase{"first_interface_without_setting_0",
                 Join({Device(), Configuration(Join({Interface(0, 1, 0, VENDOR), Interface(1, 0, 3, VENDOR),
                                                     Endpoint(0x01, BULK), Endpoint(0x82, BULK),
                                                     Endpoint(0x83, BULK)}), 2)}),
                 NO_INTERFACE},
        BlobCase{"endpoints_of_the_next_interface_are_not_its_own",
                 Join({Device(), Configuration(Join({Interface(0, 0, 2, VENDOR), Endpoint(0x01, BULK),
                                                     Endpoint(0x82, BULK), Interface(1, 0, 1, VENDOR),
                                                     Endpoint(0x83, BULK)}), 2)}),
                 "2 endpoints, needs 3"},
        BlobCase{"more_endpoints_than_the_interface_counts",
                 Join({Device(), Configuration(Join({Interface(0, 0, 2, VENDOR), Endpoint(0x01, BULK),
                                                     Endpoint(0x82, BULK), Endpoint(0x83, BULK)}))}),
                 "2 endpoints, needs 3"},
        BlobCase{"class_specific_descriptors_between_endpoints",
                 Join({Device(), Configuration(Join({Bytes{8, 0x0B, 0, 1, 0xFF, 0, 0, 0}, Interface(0, 0, 3, VENDOR),
                                                     Bytes{5, 0x24, 1, 2, 3}, Endpoint(0x01, BULK),
                                                     Bytes{6, 0x30, 0, 0, 0, 0}, Endpoint(0x82, BULK),
                                                     Bytes{2, 0x25}, Endpoint(0x83, BULK)}))}),
                 ""},
        BlobCase{"second_configuration_is_not_read",
                 Join({Decoy(), Configuration(MachineInterface())}),
                 "interface class 0x08, not vendor-specific"},
        BlobCase{"machine_with_a_second_configuration", Join({Machine(), Configuration(Bytes{0, 0, 0})}), ""},
        BlobCase{"total_length_ends_before_the_third_endpoint",
                 WithByte(Machine(), 18 + 2, static_cast<std::uint8_t>(MACHINE_SIZE - 18 - 7)),
                 "2 endpoints, needs 3"},
        BlobCase{"total_length_0", WithByte(Machine(), 18 + 2, 0), NO_INTERFACE},
        BlobCase{"truncated_in_the_third_endpoint", Cut(Machine(), MACHINE_SIZE - 1), "2 endpoints, needs 3"},
        BlobCase{"truncated_in_the_device_descriptor", Cut(Machine(), 10), NO_INTERFACE},
        BlobCase{"nothing", Bytes{}, NO_INTERFACE},
        BlobCase{"length_0_before_the_third_endpoint", WithByte(Machine(), THIRD_ENDPOINT_AT, 0),
                 "2 endpoints, needs 3"},
        BlobCase{"length_past_the_end", WithByte(Machine(), THIRD_ENDPOINT_AT, 200), "2 endpoints, needs 3"},
        BlobCase{"endpoint_too_short", WithByte(Machine(), THIRD_ENDPOINT_AT, 4), "2 endpoints, needs 3"},
        BlobCase{"interface_too_short", WithByte(Machine(), 18 + 9, 5), NO_INTERFACE},
        BlobCase{"no_configuration_after_the_device", WithByte(Machine(), 18 + 1, 0x04), NO_INTERFACE}),
    [](const auto& row) { return std::string(row.param.name); });

// Interface number 2 and the interrupt endpoint differ from Machine(), so fixed values could not
// pass. The parser has to report what it finds even where the interface is no machine's.
TEST(DescriptorParser, ReadsTheInterfaceAsTheLinkDoes) {
  const auto summary = ParseFirstInterface(
      Join({Device(), Configuration(Join({Interface(2, 0, 3, VENDOR), Endpoint(0x04, BULK), Endpoint(0x85, INTERRUPT),
                                          Endpoint(0x86, BULK)}))}));
  // Stops the test here when nothing was found, because the lines below dereference the summary.
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->number, 2);
  EXPECT_EQ(summary->interfaceClass, VENDOR);
  // Has to be fatal as well: the checks below index up to endpoints[2].
  ASSERT_EQ(summary->endpoints.size(), 3u);
  EXPECT_EQ(summary->endpoints[0].address, 0x04);
  EXPECT_EQ(summary->endpoints[1].attributes, INTERRUPT);
  EXPECT_EQ(summary->endpoints[2].address, 0x86);
}

// A machine cut anywhere before its third endpoint ends is never one; the
// sanitizer build sees every read stay inside the cut.
TEST(DescriptorParser, NoCutOfAMachineIsAMachine) {
  const Bytes machine = Machine();
  // Runs from the empty blob to 56 bytes; the full 57 are left out because they are a machine.
  for (std::size_t size = 0; size < machine.size(); ++size) {
    // A new vector is allocated for the kept bytes alone. Cut would shrink the size but keep the
    // old allocation, where a read past the cut could go unnoticed.
    const Bytes cut(machine.begin(), machine.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(WhyNotMachine(ParseFirstInterface(cut)).empty()) << "cut at " << size;
  }
}

// The emulated devices the link's tests meet, as the emulator writes their
// descriptors attribute: the helper's verdict is the link's, read from the
// interface as libusb hands it over.
TEST(DescriptorParser, AgreesWithTheLinkOnTheEmulatedDevices) {
  namespace em = varnholt::emulator;
  // One interface with a machine's shape and three others, so agreement is tested on acceptance
  // and on refusal.
  for (const em::InterfaceSpec& spec : {em::MachineInterface(), em::MassStorageInterface(),
                                        em::TwoEndpointVendorInterface(), em::HubInterface()}) {
    // The ids are the same in each pass, so only the interface can change the verdict.
    em::DescriptorSpec device;
    device.vendorId = 0x1209;
    device.productId = 0x0001;
    device.usbInterface = spec;
    const Bytes descriptors = Join({em::BuildDeviceDescriptor(device), em::BuildConfigDescriptor(device)});
    // Filled from the spec without passing through the parser, which gives the comparison an
    // independent side. Endpoints keep the spec's order, because the verdict depends on their
    // positions.
    InterfaceSummary asLinked{0, spec.interfaceClass, {}};
    for (const em::EndpointSpec& e : spec.endpoints) asLinked.endpoints.push_back({e.address, e.attributes});
    // Compares the reasons and not just yes or no, so two refusals on different grounds also count
    // as a disagreement.
    EXPECT_EQ(WhyNotMachine(ParseFirstInterface(descriptors)), WhyNotMachine(asLinked))
        << "interface class " << int{spec.interfaceClass};
  }
}

}  // namespace
}  // namespace varnholt::udev
