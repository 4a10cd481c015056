/*
 * Checks that the receiver's records have the expected wire bytes and that their stream printers
 * write the expected text. `bytesOf` copies a record's object representation into a byte vector,
 * so the tests compare memory layout directly rather than going through any serializer. The first
 * two tests cover the `endor::big` wrapper and the bytes of default-constructed records. The
 * printer cases form one parameterized suite: each case writes into a fresh `ostringstream`, and
 * the result is compared with the expected string. Several cases print a `Mac` first, to check
 * that the stream's format flags do not carry over to what is printed after it.
 */
#include "receiver/SkerryToolRecords.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>

namespace SkerryToolRecordsTests {

using namespace SkerryTool;
using ::testing::ElementsAre;

namespace {

// Copies exactly `sizeof record` bytes, so any padding or extra member would show up as extra
// bytes and fail an `ElementsAre` match.
template <class Record>
std::vector<std::uint8_t> bytesOf(const Record& record)
{
    std::vector<std::uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

} // namespace

TEST(SkerryToolBig, StoresMostSignificantFirstAndReadsBack)
{
    // 0x1234 lands in memory as 0x12 then 0x34 whatever the host's byte order, and comparing with
    // a plain integer reads the value back in host order.
    const endor::big<std::uint16_t> word = 0x1234;
    EXPECT_THAT(bytesOf(word), ElementsAre(0x12, 0x34));
    EXPECT_EQ(word, 0x1234);

    // Default-constructs and then assigns, so the assignment path is checked to store big-endian
    // as well as the constructor path.
    endor::big<std::uint32_t> dword;
    dword = 0xA1B2C3D4;
    EXPECT_THAT(bytesOf(dword), ElementsAre(0xA1, 0xB2, 0xC3, 0xD4));
    EXPECT_EQ(dword, 0xA1B2C3D4u);

    // The enum is held in four bytes; Calibration | CameraMode is 0x81, so only the last, least
    // significant byte is non-zero: 0, 0, 0, 0x81.
    const endor::big<BypassFlags> flags = BypassFlags::Calibration | BypassFlags::CameraMode;
    EXPECT_THAT(bytesOf(flags), ElementsAre(0, 0, 0, 0x81));
    EXPECT_EQ(flags.value(), BypassFlags(0x81));
}

// A default-constructed record already holds its fixed wire bytes, so constant fields need not be
// filled in before sending.
TEST(SkerryToolRecords, DefaultsAreTheirWireForm)
{
    EXPECT_THAT(bytesOf(Header{}), ElementsAre(0x5A, 0xB8, 0x2E, 0x7A, 0, 0, 1, 0, 0x47, 0xFF, 0, 1));
    // Twenty-one bytes: six 0xFF, then fifteen zeros.
    EXPECT_THAT(bytesOf(PushDataSetRequest{}),
                ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(BrightnessSetRequest{}.mac, Mac::broadcast());
    EXPECT_EQ(BypassSetRequest{}.mac, Mac::broadcast());
    EXPECT_EQ(PushDataGetRequest{}.mac, Mac::broadcast());
    // Nine bytes, all zero.
    EXPECT_THAT(bytesOf(Error{}), ElementsAre(0, 0, 0, 0, 0, 0, 0, 0, 0));
}

namespace {

// `name` labels the generated test, `print` writes one or more values to the stream, and
// `expected` is the full text the stream must then hold.
struct PrinterCase {
    const char* name;
    std::function<void(std::ostream&)> print;
    const char* expected;
};

// Test names carry the case's name, not its bytes.
void PrintTo(const PrinterCase& c, std::ostream* out) { *out << c.name; }

// Copies at most the array's size and writes no terminator, so a name as long as the array ends
// without a zero byte; the full-name case checks that the printer stops at the array's end. The
// address 0x7F000002 prints as 127.0.0.2.
DiscoveryPayload announcementNamed(const std::string& name)
{
    DiscoveryPayload payload;
    payload.address = 0x7F000002;
    payload.uptime = 4242;
    payload.port = 40001;
    payload.maxSize = 1400;
    std::memcpy(payload.name.data(), name.data(), std::min(name.size(), payload.name.size()));
    return payload;
}

UptimeResponse uptimeOf(std::uint32_t milliseconds)
{
    UptimeResponse uptime;
    uptime.milliseconds = milliseconds;
    return uptime;
}

// Expected to print as six two-digit, zero-padded, lowercase hex groups joined by colons.
const Mac kMac{{0x0A, 0x00, 0x27, 0x00, 0x00, 0x01}};

// Uptime is shown in minutes as well: 120000 ms / 60000 = 2, and 90000 ms gives 1.5. `BypassFlags`
// 0x83 lists three names and 0x7C lists only Gamma, so bits with no name are not printed. The
// `SystemTestStatus` code prints in lowercase hex, while the 12 after it must still come out in
// decimal.
const PrinterCase kPrinterCases[] = {
    // The Mac leaves the stream hexadecimal; what follows must not come out in hex.
    {"MacThenUptime", [](std::ostream& out) { out << kMac << ' ' << uptimeOf(120000); },
     "0a:00:27:00:00:01 120000 ms, 2 mins"},
    {"MacThenError", [](std::ostream& out) { out << kMac << ' ' << Error{12, 254, 0}; },
     "0a:00:27:00:00:01 parse status 12, response code 254"},
    {"MacThenVersion", [](std::ostream& out) { out << kMac << ' ' << VersionResponse{{10, 2, 3, 4}}; },
     "0a:00:27:00:00:01 10.2.3.4"},
    {"MacThenAnnouncement", [](std::ostream& out) { out << kMac << ' ' << announcementNamed("tool"); },
     "0a:00:27:00:00:01 name tool, IPv4 address 127.0.0.2, port 40001, uptime 4242 ms, maxSize 1400"},
    {"AnnouncementWithFullName",
     [](std::ostream& out) { out << announcementNamed("0123456789abcdef0123456789ABCDEF") << '|'; },
     "name 0123456789abcdef0123456789ABCDEF, IPv4 address 127.0.0.2, port 40001, uptime 4242 ms, maxSize 1400|"},
    {"UptimeFraction", [](std::ostream& out) { out << uptimeOf(90000); }, "90000 ms, 1.5 mins"},
    {"BypassSome", [](std::ostream& out) { out << BypassFlags(0x83); }, "Bypass: Calibration, Gains, Camera Mode"},
    {"BypassNone", [](std::ostream& out) { out << BypassFlags(0x00); }, "Bypass: "},
    {"BypassOtherBits", [](std::ostream& out) { out << BypassFlags(0x7C); }, "Bypass: Gamma, "},
    {"BigBypass", [](std::ostream& out) { out << endor::big<BypassFlags>(BypassFlags::Gamma); }, "Bypass: Gamma, "},
    {"SystemTestDone", [](std::ostream& out) { out << SystemTestStatus{2, "ok"} << ' ' << 12; },
     "Status (0x2): Job done, Desc: ok 12"},
    {"SystemTestUnknown", [](std::ostream& out) { out << SystemTestStatus{0x1F, ""}; }, "Status (0x1f): Unknown, Desc: "},
};

// Empty fixture; it exists only to bind `PrinterCase` as the parameter type.
class SkerryToolPrinters : public ::testing::TestWithParam<PrinterCase>
{
};

} // namespace

TEST_P(SkerryToolPrinters, WriteTheirText)
{
    std::ostringstream out;
    GetParam().print(out);
    EXPECT_EQ(out.str(), GetParam().expected);
}

// Each generated test takes the case's name, so names must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SkerryToolPrinters, ::testing::ValuesIn(kPrinterCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace SkerryToolRecordsTests
