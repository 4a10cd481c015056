/*
 * Tests the client's PushData against ScriptedServer. As recorded here, a push is a Set for step 1
 * announcing the size, step-2 frames carrying chunks at offsets, step 3 with the zlib CRC-32 and
 * step 4 to finish, followed by Get polls for the device's state. requestOf reads each frame's
 * PushDataSetRequest back. Parametrized cases script wrong acknowledgements, refusals and repeated
 * code-5 answers to show where the push stops and what it reports. ScriptedBuffer supplies streams
 * that cannot seek, report more bytes than they deliver, or throw.
 */
#include "ClientTestSupport.h"

#include <gmock/gmock.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <streambuf>

namespace SkerryToolClientPushTests {

using namespace ClientTest;
using namespace SkerryTool;
using Frame = ScriptedServer::Frame;
using Plan = ScriptedServer::Plan;
using Bytes = std::vector<std::uint8_t>;

namespace {

const Mac kPushDevice{{0x0A, 0x00, 0x27, 0x00, 0x00, 0x02}};
constexpr auto kType = PushDataSetRequest::Type{0x21};
constexpr std::uint8_t kIndex = 3;

// Reads the push request at the start of a frame's payload; a payload too short to hold one leaves
// it default-constructed.
PushDataSetRequest requestOf(const Frame& frame)
{
    PushDataSetRequest request;
    if (frame.payload.size() >= sizeof request)
        std::memcpy(&request, frame.payload.data(), sizeof request);
    return request;
}

// Only Set frames count as push steps, so the Get that asks for the device's state never matches.
bool isPushStep(const Frame& frame, std::uint8_t step)
{
    return frame.header.command == Command::Set && requestOf(frame).step == step;
}

// zlib's CRC-32 of the first count bytes, started from 0: the value the checksum step must carry.
std::uint32_t zlibCrc(const std::string& bytes, std::size_t count)
{
    return std::uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), uInt(count)));
}

// A plan for the next request with this command and the PushData parameter. change runs after the
// filters are set, so it alters the reply.
Plan pushReply(Command command, std::function<void(Plan&)> change = {})
{
    Plan plan;
    plan.forCommand = command;
    plan.forParameter = ParameterID::PushData;
    if (change)
        change(plan);
    return plan;
}

class ClientPush : public ServerTest
{
protected:
    Error push(std::istream& data) { return errorOf(client->PushData(kPushDevice, kIndex, kType, data)); }
};

} // namespace

TEST_F(ClientPush, EmptyStreamAnnouncesNothingAndChecksZero)
{
    std::istringstream empty;
    EXPECT_EQ(push(empty), Error{});

    const auto frames = server->frames();
    ASSERT_EQ(frames.size(), 4u);
    // No data means no chunk, so step 2 never appears; the size and the CRC-32 of nothing are both
    // 0.
    const std::uint8_t steps[] = {1, 3, 4};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const PushDataSetRequest request = requestOf(frames[i]);
        EXPECT_EQ(frames[i].header.command, Command::Set);
        EXPECT_EQ(frames[i].header.parameter, ParameterID::PushData);
        EXPECT_EQ(frames[i].payload.size(), sizeof(PushDataSetRequest));
        EXPECT_EQ(request.mac, kPushDevice);
        EXPECT_EQ(request.type, kType);
        EXPECT_EQ(request.index, kIndex);
        EXPECT_EQ(request.step, steps[i]);
        EXPECT_EQ(request.value, 0u);
        EXPECT_EQ(request.offset, 0u);
    }
    EXPECT_EQ(frames[3].header.command, Command::Get);
    EXPECT_EQ(frames[3].header.parameter, ParameterID::PushData);
    // The state request carries the device's MAC and one zero byte.
    EXPECT_THAT(frames[3].payload, ::testing::ElementsAre(0x0A, 0x00, 0x27, 0x00, 0x00, 0x02, 0x00));
}

TEST_F(ClientPush, OneByteOverAChunkGoesInTwoChunksWithZlibsChecksum)
{
    // A frame's 16-bit length holds at most 65535. After the 12-byte header and the 21-byte push
    // request, that leaves 65502 data bytes per chunk, so 65503 bytes need a second chunk of one
    // byte.
    constexpr std::size_t kSize = 65503;
    std::string data(kSize, '\0');
    // A fixed seed gives varied but repeatable data.
    std::mt19937 random(31);
    for (char& c : data)
        c = char(random());
    std::istringstream in(data);
    EXPECT_EQ(push(in), Error{});

    const auto frames = server->frames();
    // The six frames are the announcement, two chunks, the checksum, the finish and the state
    // poll.
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(requestOf(frames[0]).value, kSize);
    struct Chunk {
        std::uint32_t offset;
        std::uint32_t length;
    };
    const Chunk chunks[] = {{0, 65502}, {65502, 1}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Frame& frame = frames[1 + i];
        ASSERT_TRUE(isPushStep(frame, 2));
        EXPECT_EQ(requestOf(frame).offset, chunks[i].offset);
        EXPECT_EQ(requestOf(frame).value, chunks[i].length);
        ASSERT_EQ(frame.payload.size(), sizeof(PushDataSetRequest) + chunks[i].length);
        EXPECT_TRUE(std::equal(frame.payload.begin() + sizeof(PushDataSetRequest), frame.payload.end(),
                               data.begin() + chunks[i].offset,
                               [](std::uint8_t sent, char original) { return sent == std::uint8_t(original); }));
    }
    // The first chunk fills the length field exactly: 12 + 21 + 65502 = 65535.
    EXPECT_EQ(frames[1].header.length, 65535);
    ASSERT_TRUE(isPushStep(frames[3], 3));
    EXPECT_EQ(requestOf(frames[3]).value, zlibCrc(data, kSize));
    EXPECT_TRUE(isPushStep(frames[4], 4));
    // Sequence numbers count from 0 on the fresh connection, one per frame.
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].header.sequence, i);
}

// A step answered otherwise than expected ends the push there.
struct StepCase {
    const char* name;
    std::vector<Plan> script;
    Error expected;
    // The number of frames the server has received when the push ends.
    std::size_t frames;
};

// Test names carry the case's name, not its bytes.
void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }

class ClientPushSteps : public ClientPush, public ::testing::WithParamInterface<StepCase>
{
};

TEST_P(ClientPushSteps, EndThePush)
{
    server->script(GetParam().script);
    // Ten bytes fit in one chunk, so a full push takes five frames: announcement, chunk, checksum,
    // finish and state poll.
    std::istringstream in(std::string(10, 'x'));
    EXPECT_EQ(push(in), GetParam().expected);
    EXPECT_EQ(server->frames().size(), GetParam().frames);
}

namespace {

// A sound Set reply that uses up one place in the script, letting the earlier steps pass so that a
// later plan meets the step under test.
const Plan kSoundSet = pushReply(Command::Set);

std::function<void(Plan&)> answer(std::vector<std::uint8_t> payload)
{
    return [payload](Plan& p) { p.payload = payload; };
}

// The third Error field carries the acknowledgement byte that was wrong, such as 7 for an
// announcement answered with {7, 0}. The announcement needs two bytes, so {1} is too short. A
// state poll answered with code 5 is sent again: two such answers add two frames to the five, and
// the third, sound poll ends the push without error. A state reply with no byte counts as done.
const StepCase kStepCases[] = {
    {"AnnounceAcknowledgedWrongly", {pushReply(Command::Set, answer({7, 0}))}, Error{WrongCommand, 0, 7}, 1},
    {"AnnounceAcknowledgedShort", {pushReply(Command::Set, answer({1}))}, Error{PayloadTooShort}, 1},
    {"AnnounceRefused", {pushReply(Command::Set, [](Plan& p) { p.responseCode = 4; })}, Error{Sound, 4}, 1},
    {"ChunkAcknowledgedWrongly", {kSoundSet, pushReply(Command::Set, answer({9}))}, Error{WrongCommand, 0, 9}, 2},
    {"ChecksumAcknowledgedWrongly", {kSoundSet, kSoundSet, pushReply(Command::Set, answer({1}))},
     Error{WrongCommand, 0, 1}, 3},
    {"FinishAcknowledgedWrongly", {kSoundSet, kSoundSet, kSoundSet, pushReply(Command::Set, answer({2}))},
     Error{WrongCommand, 0, 2}, 4},
    {"DeviceEndsInState7", {pushReply(Command::Get, answer({7}))}, Error{Sound, 0, 7}, 5},
    {"DeviceAnswersWithoutState", {pushReply(Command::Get, answer({}))}, Error{}, 5},
    {"BusyTwiceThenDone",
     {pushReply(Command::Get, [](Plan& p) { p.responseCode = 5; }),
      pushReply(Command::Get, [](Plan& p) { p.responseCode = 5; })},
     Error{},
     7},
    // A reply cut short carries code 5 but is no answer from the device.
    {"BusyReplyCutShort",
     {pushReply(Command::Get, [](Plan& p) { p.responseCode = 5; p.payload = Bytes{0}; p.closeAfterHeader = true; })},
     Error{ReadFailed, 5},
     5},
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Cases, ClientPushSteps, ::testing::ValuesIn(kStepCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientPush, BusyPollsArePacedAndBounded)
{
    // Every state poll is answered with code 5, so the push can only give up, and it reports Sound
    // with code 5.
    server->always(pushReply(Command::Get, [](Plan& p) { p.responseCode = 5; }));
    const auto limits = TestClient::shortLimits();
    std::istringstream in("abc");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(push(in), (Error{Sound, 5}));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, limits.statusPollLimit + 3s);

    const auto frames = server->frames();
    const auto polls = std::size_t(std::count_if(frames.begin(), frames.end(),
                                                 [](const Frame& f) { return f.header.command == Command::Get; }));
    // At least two polls show that code 5 is retried. The upper bound and the minimum elapsed time
    // show that polls are spaced by the pause and capped by the limit: with a 1 s limit and a 100
    // ms pause, for instance, there are at most 11 polls.
    EXPECT_GE(polls, 2u);
    EXPECT_LE(polls, std::size_t(limits.statusPollLimit / limits.statusPollPause) + 1);
    EXPECT_GE(elapsed, (polls - 1) * limits.statusPollPause);
}

namespace {

// A stream of `delivered` bytes (each its position's low byte) that reports `reported` bytes
// as its end, without holding them; it may refuse to seek, or throw when it runs out.
class ScriptedBuffer : public std::streambuf
{
public:
    // reported is what a seek to the end gives, and delivered is how many bytes reads actually
    // yield.
    ScriptedBuffer(std::uint64_t reported, std::uint64_t delivered, bool seekable, bool throws)
        : m_reported(reported)
        , m_delivered(delivered)
        , m_seekable(seekable)
        , m_throws(throws)
    {
    }

protected:
    int_type underflow() override
    {
        // Past the delivered bytes the stream either throws or reports its end.
        if (m_next >= m_delivered) {
            if (m_throws)
                throw std::runtime_error("device gone");
            return traits_type::eof();
        }
        // Fills at most one 4096-byte window, each byte being its absolute position's low byte, so
        // position 4097 holds 0x01.
        const std::size_t count = std::size_t(std::min<std::uint64_t>(m_window.size(), m_delivered - m_next));
        for (std::size_t i = 0; i < count; ++i)
            m_window[i] = char((m_next + i) & 0xFF);
        m_next += count;
        setg(m_window.data(), m_window.data(), m_window.data() + count);
        return traits_type::to_int_type(m_window[0]);
    }

    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode) override
    {
        if (!m_seekable)
            return pos_type(off_type(-1));
        // The current position is the next byte not yet consumed: m_next less the bytes still
        // unread in the window.
        const std::uint64_t current = m_next - std::uint64_t(egptr() - gptr());
        // Seeking from the end counts from m_reported, so seekg(0, end) then tellg gives the
        // reported size even though those bytes are never held.
        const std::uint64_t base = direction == std::ios_base::beg ? 0
                                   : direction == std::ios_base::end ? m_reported
                                                                     : current;
        m_next = base + std::uint64_t(offset);
        // Emptying the get area makes the next read call underflow at the new position.
        setg(nullptr, nullptr, nullptr);
        return pos_type(off_type(m_next));
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode which) override
    {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }

private:
    std::uint64_t m_reported;
    std::uint64_t m_delivered;
    bool m_seekable;
    bool m_throws;
    std::uint64_t m_next = 0;
    std::array<char, 4096> m_window{};
};

struct StreamCase {
    const char* name;
    std::uint64_t reported;
    std::uint64_t delivered;
    bool seekable;
    bool throws;
    std::size_t frames; // announcement and whole chunks sent before the stream gave out
};

// Test names carry the case's name, not its bytes.
void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

constexpr std::uint64_t k4GiB = std::uint64_t(1) << 32;

// A stream that cannot seek gives no size and nothing is sent, and a reported 2^32 + 1 bytes is
// refused before anything is sent. The last two announce 200000 bytes and send the one whole
// 65502-byte chunk that the 100000 delivered bytes cover. They then fail while reading the second
// chunk, whether the stream ends or throws.
const StreamCase kStreamCases[] = {
    {"CannotSeek", 100, 100, false, false, 0},
    {"Reports4GiBPlus1", k4GiB + 1, 0, true, false, 0},
    {"EndsBeforeItsSize", 200000, 100000, true, false, 2},
    {"FailsBeforeItsSize", 200000, 100000, true, true, 2},
};

class ClientPushStreams : public ClientPush, public ::testing::WithParamInterface<StreamCase>
{
};

} // namespace

TEST_P(ClientPushStreams, ThatCannotDeliverTheirSizeAreRefused)
{
    const StreamCase& c = GetParam();
    ScriptedBuffer buffer(c.reported, c.delivered, c.seekable, c.throws);
    std::istream in(&buffer);
    // Even a throwing stream ends in WriteFailed rather than an exception out of PushData.
    EXPECT_EQ(push(in), Error{WriteFailed});
    const auto frames = server->frames();
    EXPECT_EQ(frames.size(), c.frames);
    // No checksum or finish follows an incomplete transfer.
    for (const Frame& frame : frames)
        EXPECT_FALSE(isPushStep(frame, 3) || isPushStep(frame, 4));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientPushStreams, ::testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientPush, SendsExactlyTheAnnouncedBytes)
{
    ScriptedBuffer buffer(1000, 5000, true, false);
    std::istream in(&buffer);
    // Only the announced 1000 bytes are read and sent, in one chunk, and the checksum covers
    // exactly those: bytes 0 to 999, each being its position's low byte.
    EXPECT_EQ(push(in), Error{});
    const auto frames = server->frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(requestOf(frames[0]).value, 1000u);
    EXPECT_EQ(requestOf(frames[1]).value, 1000u);
    EXPECT_EQ(frames[1].payload.size(), sizeof(PushDataSetRequest) + 1000);
    std::string expected(1000, '\0');
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] = char(i & 0xFF);
    EXPECT_EQ(requestOf(frames[2]).value, zlibCrc(expected, expected.size()));
}

} // namespace SkerryToolClientPushTests
