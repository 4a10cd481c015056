// The processor driver's device operations against the loopback simulator: layout discovery,
// status read, test patterns and LDM gains.
#include "support/KestraFixture.h"

#include "display/KestraBodyBuilder.h"

#include "support/MessageCapture.h"
#include "support/QtPrinters.h"
#include "support/SignalRecorder.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Reply = ProcessorSimulator::Reply;
using Layout = ProcessorSimulator::Layout;

// One LDM's expected placement, owner and gains, compared field by field with kestra->ldm(n) in
// the wall test; red and intensity are the red and intensity gains.
struct ExpectedLdm
{
    float x;
    float y;
    quint32 indexInTile;
    quint32 tileNumber;
    bool lit;
    double red;
    double intensity;
};

// A loopback port that nothing listens on.
QString closedLoopbackAddress()
{
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. Reading it and closing the acceptor leaves a
    // loopback port nothing listens on, so a connection to it is refused rather than left hanging.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    acceptor.close();
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

// The signals of the wall and the settings the driver emitted, in order: without those that tell
// each exchange's outcome, which every request emits.
QStringList modelSignals(const SignalRecorder& recorder)
{
    // removeAll drops every "exchanged", not just the first. The order of the rest is kept, so
    // tests can compare sequences of model signals.
    QStringList names = recorder.names();
    names.removeAll(QStringLiteral("exchanged"));
    return names;
}

// Waits for a body from the builder and keeps it.
QCoro::Task<void> takeBody(KestraBodyBuilder& builder, KestraBodyBuilder::Write write, std::vector<std::string>& into)
{
    // The awaiter resumes this coroutine once the builder has written the body. Bodies are
    // appended to into in the order the coroutines resume, which is the order the builder test
    // checks.
    KestraBodyBuilder::Awaiter written = builder.build(std::move(write));
    std::string body = co_await written;
    into.push_back(std::move(body));
}

// Each test gets a driver already connected to the loopback simulator by the constructor. Routes
// set on the simulator answer every later matching request until they are set again.
class KestraDevice : public KestraFixture
{
protected:
    KestraDevice() { connectToSimulator(); }

    void serveLayout(Layout layout)
    {
        // Replaces the layout route, so every later layout fetch gets this layout until another
        // route is set.
        simulator.setRoute("GET", ProcessorSimulator::kLayoutTarget, Reply::json(ProcessorSimulator::layout(layout)));
    }

    // A layout reply of the test's own text.
    void serveText(const std::string& json)
    {
        // Used for replies the simulator's named layouts don't cover, such as bare numbers or
        // null.
        simulator.setRoute("GET", ProcessorSimulator::kLayoutTarget, Reply::json(json));
    }

    void fetchWall()
    {
        // The ASSERT here ends only this helper on failure. The calling test goes on with its own
        // checks, which then fail against whatever wall is left.
        serveLayout(Layout::Wall);
        ASSERT_TRUE(kestra->fetchOutputConfig().ok());
    }

    void serveStatus(const std::string& json)
    {
        // Every later status read gets this text until the route is set again.
        simulator.setRoute("GET", ProcessorSimulator::kStatusTarget, Reply::json(json));
    }
};

} // namespace

// ---- Layout discovery ---------------------------------------------------------------------------

TEST_F(KestraDevice, BuildsTheWallFromReceiversAndFixtures)
{
    serveLayout(Layout::Wall);
    SignalRecorder recorder(kestra.get());
    MessageCapture capture;

    // Tiles and LDMs are numbered from 1, so tile(1) is the first receiver and ldm(n) is checked
    // against expected[n - 1].
    ASSERT_TRUE(kestra->fetchOutputConfig().ok());

    // One fetch makes exactly one layout GET, and it carries no body.
    const auto requests = simulator.accepted("GET", ProcessorSimulator::kLayoutTarget);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().body, "");

    ASSERT_EQ(kestra->tileCount(), 3u);
    EXPECT_EQ(kestra->tile(1).name, kMac1);
    EXPECT_EQ(kestra->tile(2).x, 182.0f);
    EXPECT_EQ(kestra->tile(2).width, 182.0f);
    EXPECT_EQ(kestra->tile(2).height, 120.0f);
    EXPECT_EQ(kestra->tile(2).ldmColumns, 4u);
    EXPECT_EQ(kestra->tile(2).ldmRows, 3u);
    EXPECT_EQ(kestra->tile(3).y, 120.0f); // a receiver without "ldms" still has its tile

    // LDMs 45 x 40 pixels (182 / 4 leaves 2 pixels over), numbered in the order "1", "10", "2".
    const std::vector<ExpectedLdm> expected = {
        {0, 0, 1, 1, true, 0.1, 0.0},     {45, 80, 10, 1, false, 0.5, -0.9}, {45, 0, 2, 1, false, 0.0, -1.0},
        {182, 0, 1, 2, true, 0.0, 0.0},   {227, 0, 2, 2, true, 0.0, 0.0},
    };
    ASSERT_EQ(kestra->ldmCount(), expected.size());
    for (uint n = 1; n <= expected.size(); ++n) {
        SCOPED_TRACE(n);
        const Macropixel& ldm = kestra->ldm(n);
        const ExpectedLdm& e = expected[n - 1];
        EXPECT_EQ(ldm.number, n);
        EXPECT_EQ(ldm.x, e.x);
        EXPECT_EQ(ldm.y, e.y);
        EXPECT_EQ(ldm.width, 45.0f);
        EXPECT_EQ(ldm.height, 40.0f);
        EXPECT_EQ(ldm.indexInTile, e.indexInTile);
        EXPECT_EQ(ldm.tileNumber, e.tileNumber);
        EXPECT_EQ(ldm.lit, e.lit);
        EXPECT_TRUE(ldm.adjustable);
        EXPECT_EQ(ldm.redGain, e.red);
        EXPECT_EQ(ldm.intensityGain, e.intensity);
        EXPECT_EQ(ldm.name, e.tileNumber == 1 ? kMac1 : kMac2);
    }
    EXPECT_EQ(kestra->ldm(1).greenGain, 0.2);
    EXPECT_EQ(kestra->ldm(1).blueGain, 0.3);
    EXPECT_EQ(kestra->minX(), 0);
    // The wall's right edge is the last LDM's x plus its width: 227 + 45 = 272.
    EXPECT_EQ(kestra->maxX(), 272);
    EXPECT_EQ(kestra->maxY(), 120);
    EXPECT_TRUE(kestra->supportsMeshUniformity());

    const QStringList signalsSeen = modelSignals(recorder);
    const QStringList wallSignals = {"supportsMeshUniformityChanged",
                                     "minXChanged",
                                     "maxXChanged",
                                     "minYChanged",
                                     "maxYChanged",
                                     "ldmCountChanged",
                                     "tileCountChanged",
                                     "litTileCountChanged",
                                     "adjustableTileCountChanged",
                                     "refreshChanged",
                                     "fetchedOutputConfig",
                                     "ldmDataChanged"};
    // Only the first twelve signals must match, in this order. Signals after them, such as per-LDM
    // updates, are not constrained.
    EXPECT_EQ(signalsSeen.mid(0, wallSignals.size()), wallSignals);

    EXPECT_TRUE(capture.contains("KESTRA has 3 receivers"));
    // The log line gives the receiver's MAC, its origin, its pixel size and its LDM count with the
    // grid.
    EXPECT_TRUE(capture.contains("MAC 00:1a:2b:00:00:01: @0,0, 182x120 pixels, 3 4x3 ldms"));
    EXPECT_TRUE(capture.contains("Fixture K-100 supports mesh uniformity"));
    // Only fixtures of types the layout uses are reported, so K-300 never appears in the log.
    EXPECT_FALSE(capture.messages().join('\n').contains("Fixture K-300"));

    // The same wall again: mesh support has not changed, so it is not signalled.
    recorder.clear();
    // The repeated fetch still emits fetchedOutputConfig. Only properties whose value changed are
    // signalled again.
    ASSERT_TRUE(kestra->fetchOutputConfig().ok());
    EXPECT_FALSE(modelSignals(recorder).contains("supportsMeshUniformityChanged"));
    EXPECT_TRUE(modelSignals(recorder).contains("fetchedOutputConfig"));
}

TEST_F(KestraDevice, AFailedFetchKeepsThePreviousWall)
{
    fetchWall();
    // A case arranges one way for the fetch to fail, then gives the error kind and the exact
    // message. An empty message means only that some message is given.
    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        qint32 kind;
        QString message;
    };
    // The cases run in order on one driver and their arrangements persist. The last two change the
    // address, so "no address" follows the unreachable one, and no case runs after them.
    const std::vector<Case> cases = {
        {"missing fixture type", [&] { serveLayout(Layout::MissingFixture); }, ErrorType::Fatal, "type K-200 missing"},
        {"server error",
         [&] { simulator.setRoute("GET", ProcessorSimulator::kLayoutTarget, Reply::text("busy", 503)); },
         ErrorType::Retryable, "HTTP error 503: busy"},
        {"reply that is not JSON",
         [&] { simulator.setRoute("GET", ProcessorSimulator::kLayoutTarget, Reply::text("<html>", 200)); },
         ErrorType::Retryable, ""},
        // No layout at all, which is not a layout without tiles.
        {"204 without a body", [&] { simulator.setRoute("GET", ProcessorSimulator::kLayoutTarget, Reply::json("", 204)); },
         ErrorType::Retryable, "The processor's layout reply is empty, not a JSON object"},
        {"200 with an empty body",
         [&] { simulator.setRoute("GET", ProcessorSimulator::kLayoutTarget, Reply::json("", 200)); },
         ErrorType::Retryable, "The processor's layout reply is empty, not a JSON object"},
        {"an array", [&] { simulator.setRoute("GET", ProcessorSimulator::kLayoutTarget, Reply::json("[]")); },
         ErrorType::Retryable, "The processor's layout reply is a JSON array, not a JSON object"},
        // JSON, but no object: what came back is named, not called "not JSON".
        {"a number", [&] { serveText("42"); },
         ErrorType::Retryable, "The processor's layout reply is a JSON number, not a JSON object"},
        {"null", [&] { serveText(" null "); },
         ErrorType::Retryable, "The processor's layout reply is null, not a JSON object"},
        {"a string", [&] { serveText(R"("text")"); },
         ErrorType::Retryable, "The processor's layout reply is a JSON string, not a JSON object"},
        {"two numbers", [&] { serveText("1, 2"); },
         ErrorType::Retryable, ""},
        // A "dev" or "receivers" of another type is no wall: read as empty, it would empty this one.
        {"receivers as an array",
         [&] { serveText(R"({"dev":{"receivers":[]}})"); },
         ErrorType::Retryable,
         "\"dev\" . \"receivers\" in the processor's layout reply is a JSON array, not a JSON object"},
        {"receivers null",
         [&] { serveText(R"({"dev":{"receivers":null}})"); },
         ErrorType::Retryable, "\"dev\" . \"receivers\" in the processor's layout reply is null, not a JSON object"},
        {"receivers as text",
         [&] { serveText(R"({"dev":{"receivers":"none"}})"); },
         ErrorType::Retryable,
         "\"dev\" . \"receivers\" in the processor's layout reply is a JSON string, not a JSON object"},
        {"dev as an array",
         [&] { simulator.setRoute("GET", ProcessorSimulator::kLayoutTarget, Reply::json(R"({"dev":[1,2]})")); },
         ErrorType::Retryable, "\"dev\" in the processor's layout reply is a JSON array, not a JSON object"},
        {"unreachable processor", [&] { kestra->setAddress(closedLoopbackAddress()); }, ErrorType::Retryable, ""},
        {"no address", [&] { kestra->setAddress(""); }, ErrorType::Fatal, "No network address"},
    };
    // Before any case runs, fetchWall has left the three-tile, five-LDM wall. Every case must
    // leave it exactly as it was.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        SignalRecorder recorder(kestra.get());
        const ErrorType result = kestra->fetchOutputConfig();
        EXPECT_EQ(result.kind, c.kind);
        if (!c.message.isEmpty())
            EXPECT_EQ(result.message, c.message);
        else
            EXPECT_FALSE(result.message.isEmpty());
        EXPECT_EQ(kestra->tileCount(), 3u);
        EXPECT_EQ(kestra->ldmCount(), 5u);
        EXPECT_EQ(kestra->ldm(5).x, 227.0f);
        EXPECT_EQ(kestra->tile(3).name, "00:1a:2b:00:00:03");
        EXPECT_TRUE(kestra->supportsMeshUniformity());
        // A failed fetch emits no model signal at all. Only the per-exchange "exchanged" signals,
        // which modelSignals removes, may appear.
        EXPECT_TRUE(modelSignals(recorder).isEmpty()) << recorder.names().join(' ').toStdString();
    }
}

// A failing processor, or a proxy before it, may answer every poll with an error page of
// megabytes: the operator's message (status, panel, log) holds a short plain excerpt of it, and
// the poll does not wait for the rest of the page.
TEST_F(KestraDevice, AnErrorPageReachesTheOperatorAsAShortPlainExcerpt)
{
    fetchWall();
    // 7 MiB of filler puts each page far past what the client reads of an error page.
    const std::string filler(7 * 1024 * 1024, 'x');
    const std::string style = "<style>body { color: red; }</style>";
    std::string css;
    while (css.size() < 64 * 1024)
        css += "p.note { color: #333; margin: 0 auto; }\n";
    // The beginning of a page of text, then its filler, cut short.
    const auto excerpt = [](const QString& start) {
        // Up to 200 characters of the page's text, padded with the filler's x, then an ellipsis.
        // "Gateway failed " is 15 characters, followed by 185 x and U+2026.
        return "HTTP error 500: " + start + QString(200 - start.size(), QLatin1Char('x')) + QChar(0x2026);
    };
    struct Case
    {
        const char* name;
        std::string body;
        QString message;
        // A cut page is one whose unread remainder forces its connection to be dropped.
        bool cut; // longer than what the client reads of an error page
    };
    const std::vector<Case> cases = {
        {"a page with a title",
         "<!DOCTYPE html>\n<html><head>" + style + "<title>500 Internal Server Error</title></head><body>" + filler
             + "</body></html>",
         excerpt("500 Internal Server Error "), true},
        {"a page without a title",
         "<html><body><script>var a = 1 < 2;</script><h1>Backend &amp; proxy failed</h1>\n<p>Try later</p>" + filler,
         excerpt("Backend & proxy failed Try later "), true},
        {"text of one long line", filler, excerpt(""), true},
        // Control characters are shown escaped, by the program's one rule for outside text.
        {"text with blank lines first", "\r\n\r\n  upstream\ttimed out\x1b[0m\r\nsecond line",
         "HTTP error 500: upstream timed out\\u001B[0m", false},
        // A page larger than any other reply may be: its status and beginning all the same.
        {"a page of 9 MiB", "<html><head><title>Gateway failed</title></head><body>" + std::string(9 << 20, 'x'),
         excerpt("Gateway failed "), true},
        // A style block that runs past what is read shows no CSS: the title before it, or nothing.
        {"a title, then a style past what is read",
         "<html><head><title>Proxy Error</title><style>" + css + "</style></head><body>down</body></html>",
         "HTTP error 500: Proxy Error", true},
        {"a style past what is read, then a title",
         "<html><head><style>" + css + "</style><title>Proxy Error</title></head></html>", "HTTP error 500: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply page = Reply::text(c.body, 500);
        page.contentType = "text/html";
        simulator.setRoute("GET", ProcessorSimulator::kLayoutTarget, page);
        // The count of accepted connections before the failing fetch is used to tell whether the
        // next fetch needed a new one.
        const std::size_t connectionsBefore = simulator.connections().accepted;
        const ErrorType result = kestra->fetchOutputConfig();
        EXPECT_EQ(result.kind, ErrorType::Retryable);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(kestra->ldmCount(), 5u);
        // The rest of a long page was never read: its connection is not used again.
        fetchWall();
        EXPECT_EQ(simulator.connections().accepted, connectionsBefore + (c.cut ? 1 : 0));
    }
}

// The HTTP client's own texts ("end of stream", "bad version", "Connection refused") become what
// happened.
TEST_F(KestraDevice, AFailedExchangeIsToldInASentence)
{
    fetchWall();
    using Ending = ProcessorSimulator::Ending;
    // A close before any answer and a body cut short both get the same sentence.
    for (const auto ending : {Ending::CloseWithoutAnswer, Ending::TruncatedBody}) {
        Reply reply = Reply::json(ProcessorSimulator::layout(Layout::Wall));
        reply.ending = ending;
        simulator.setRoute("GET", ProcessorSimulator::kLayoutTarget, reply);
        EXPECT_EQ(kestra->fetchOutputConfig(),
                  ErrorType::failure(ErrorType::Retryable, "The processor closed the connection before it answered"));
    }
    // Raw sends the body as it is, with no HTTP status line. Here that is a text that no HTTP
    // parser reads as a response.
    Reply notHttp = Reply::withEnding(ProcessorSimulator::Ending::Raw);
    notHttp.body = "SSH-2.0-OpenSSH_9.2\r\n\r\n";
    simulator.setRoute("GET", ProcessorSimulator::kLayoutTarget, notHttp);
    EXPECT_EQ(kestra->fetchOutputConfig(),
              ErrorType::failure(ErrorType::Retryable, "The processor's reply is not HTTP the program can read"));
    kestra->setAddress(closedLoopbackAddress());
    EXPECT_EQ(kestra->fetchOutputConfig(),
              ErrorType::failure(ErrorType::Retryable,
                                 "The processor refused the connection: nothing accepts connections at its address"));
}

TEST_F(KestraDevice, ARefetchOfTheSameWallKeepsWhatWasMeasuredUntilTheWallChanges)
{
    fetchWall();
    // Records observed RGB values for LDM 1, then sends new gains for it. The refetch below shows
    // which of the two survives.
    kestra->setLdmRGBObserved(1, 150, 175, 150);
    ASSERT_TRUE(kestra->setLdmRGB(1, 0.9, 0.9, 0.9).ok());

    // The poll's fetch of the same wall: the measurement stays, the gains are what the processor
    // reports (the simulator's wall reports its own gains, whatever it was sent).
    ASSERT_TRUE(kestra->fetchOutputConfig().ok());
    EXPECT_EQ(kestra->ldmRedObserved(1), 150.0);
    EXPECT_EQ(kestra->ldmGreenObserved(1), 175.0);
    EXPECT_EQ(kestra->ldm(1).redGain, 0.1);

    // A wall of another shape replaces the old one whole.
    simulator.setRoute("GET", ProcessorSimulator::kLayoutTarget,
                       Reply::json(ProcessorSimulator::meshTiles(2, 182, 120, 4, 3)));
    ASSERT_TRUE(kestra->fetchOutputConfig().ok());
    EXPECT_EQ(kestra->ldmCount(), 24u);
    EXPECT_EQ(kestra->ldmRedObserved(1), 0.0);
}

TEST_F(KestraDevice, LeavesOutLdmsThatCannotBePlaced)
{
    serveLayout(Layout::Malformed);
    MessageCapture capture;
    ASSERT_TRUE(kestra->fetchOutputConfig().ok());

    // A tile whose LDMs cannot be placed still counts as a tile. Only its LDMs are dropped.
    EXPECT_EQ(kestra->tileCount(), 2u); // the tile without LDM columns stays
    ASSERT_EQ(kestra->ldmCount(), 1u);
    EXPECT_EQ(kestra->ldm(1).indexInTile, 3u);
    EXPECT_EQ(kestra->ldm(1).x, 150.0f);
    EXPECT_EQ(kestra->ldm(1).tileNumber, 2u);
    EXPECT_FALSE(kestra->supportsMeshUniformity());
    EXPECT_EQ(capture.messages().filter("00:1a:2b:00:00:01 reports 0x2 LDMs").size(), 1);
    // Three LDM keys on the malformed layout fall outside a 4 x 3 grid's 1 to 12 and are each
    // logged once.
    EXPECT_EQ(capture.messages().filter("is not a number from 1 to 12; left out").size(), 3);
}

TEST_F(KestraDevice, LeavesOutLdmsOfLessThanAPixel)
{
    // 10^6 x 10^6 LDMs on a tile of 320 x 90 pixels, and 4 x 100 on one of 320 x 90: LDMs of 0 x 0
    // and of 80 x 0 pixels. Their tiles stay; the wall keeps only the LDMs of the third tile.
    simulator.setRoute("GET", ProcessorSimulator::kLayoutTarget, Reply::json(R"({
        "dev": {"receivers": {
            "00:1a:2b:00:00:01": {"x": 0, "y": 0,
                "info": {"type": "K-1", "pixelsW": 320, "pixelsH": 90, "ldmsW": 1000000, "ldmsH": 1000000},
                "ldms": {"1": {"gains": {"i": 0}}, "2": {"gains": {"i": 0}}}},
            "00:1a:2b:00:00:02": {"x": 320, "y": 0,
                "info": {"type": "K-1", "pixelsW": 320, "pixelsH": 90, "ldmsW": 4, "ldmsH": 100},
                "ldms": {"1": {"gains": {"i": 0}}}},
            "00:1a:2b:00:00:03": {"x": 640, "y": 0,
                "info": {"type": "K-1", "pixelsW": 320, "pixelsH": 90, "ldmsW": 4, "ldmsH": 1},
                "ldms": {"2": {"gains": {"i": 0}}}}}},
        "sys": {"fixtures": {"K-1": {"cal": {}}}}})"));
    MessageCapture capture;
    ASSERT_TRUE(kestra->fetchOutputConfig().ok());
    EXPECT_EQ(kestra->tileCount(), 3u);
    ASSERT_EQ(kestra->ldmCount(), 1u);
    EXPECT_EQ(kestra->ldm(1).x, 720.0f);
    EXPECT_EQ(kestra->ldm(1).width, 80.0f);
    EXPECT_EQ(kestra->ldm(1).height, 90.0f);
    // The whole first receiver's LDMs are left out under one message that counts them, not one
    // message per LDM.
    EXPECT_EQ(capture.messages()
                  .filter("receiver 00:1a:2b:00:00:01 reports 1000000x1000000 LDMs on 320x90 pixels, LDMs of less "
                          "than a pixel; its 2 LDMs are left out")
                  .size(),
              1);
    EXPECT_EQ(capture.messages().filter("00:1a:2b:00:00:02 reports 4x100 LDMs on 320x90 pixels").size(), 1);
}

TEST_F(KestraDevice, PlacesLdmsOfTilesWithMoreLdmsThanAnIntHolds)
{
    // 65536 x 65536 LDMs of one pixel: the last one's index within the tile is 2^32.
    simulator.setRoute("GET", ProcessorSimulator::kLayoutTarget, Reply::json(R"({
        "dev": {"receivers": {"00:1a:2b:00:00:09": {"x": 10, "y": 20,
            "info": {"type": "K-900", "pixelsW": 65536, "pixelsH": 65536, "ldmsW": 65536, "ldmsH": 65536},
            "ldms": {"4294967296": {"gains": {"i": 0}}, "65537": {"gains": {"i": 0}}}}}},
        "sys": {"fixtures": {"K-900": {"cal": {}}}}})"));
    ASSERT_TRUE(kestra->fetchOutputConfig().ok());
    ASSERT_EQ(kestra->ldmCount(), 2u);
    EXPECT_EQ(kestra->ldm(1).x, 10.0f + 65535.0f);
    EXPECT_EQ(kestra->ldm(1).y, 20.0f + 65535.0f);
    EXPECT_EQ(kestra->ldm(2).x, 10.0f);
    EXPECT_EQ(kestra->ldm(2).y, 21.0f);
}

TEST_F(KestraDevice, AnObjectWithoutReceiversGivesAnEmptyWall)
{
    // Each reply parses as an object whose receivers are missing or empty. Unlike the failure
    // cases, such a reply replaces the wall with an empty one.
    for (const char* reply : {"{}", R"({"dev": {}})", R"({"dev": {"receivers": {}}, "sys": {}})"}) {
        SCOPED_TRACE(reply);
        // A wall is fetched first on every pass, so mesh support always goes from true to false
        // and is signalled exactly once.
        fetchWall();
        simulator.setRoute("GET", ProcessorSimulator::kLayoutTarget, Reply::json(reply));
        QSignalSpy fetched(kestra.get(), &Kestra::fetchedOutputConfig);
        QSignalSpy meshChanged(kestra.get(), &Kestra::supportsMeshUniformityChanged);
        ASSERT_TRUE(kestra->fetchOutputConfig().ok());
        EXPECT_EQ(kestra->ldmCount(), 0u);
        EXPECT_EQ(kestra->tileCount(), 0u);
        EXPECT_EQ(fetched.count(), 1);
        EXPECT_EQ(meshChanged.count(), 1);
        EXPECT_FALSE(kestra->supportsMeshUniformity());
    }
}

// ---- Status read --------------------------------------------------------------------------------

TEST_F(KestraDevice, AppliesTheStatusWithoutSendingAnything)
{
    serveStatus(ProcessorSimulator::status());
    QSignalSpy cctChanged(kestra.get(), &Kestra::cctChanged);
    QSignalSpy lumaMaxChanged(kestra.get(), &Kestra::lumaMaxChanged);

    // A status read only GETs. patchCount staying 0 shows that nothing is sent back to the
    // processor.
    ASSERT_TRUE(kestra->readStatus().ok());

    EXPECT_EQ(kestra->percentBrightness(), 42.5);
    EXPECT_EQ(kestra->cct(), 5600u);
    EXPECT_EQ(kestra->duv(), 0.001);
    EXPECT_EQ(kestra->gamma(), 2.2);
    EXPECT_EQ(kestra->eotfType(), "pq");
    EXPECT_EQ(kestra->lumaMax(), 1000.0);
    EXPECT_EQ(kestra->red(), 0.8);
    EXPECT_EQ(kestra->green(), 0.7);
    EXPECT_EQ(kestra->blue(), 0.6);
    EXPECT_EQ(kestra->displayGainRed(), 0.95);
    EXPECT_EQ(kestra->displayGainBlue(), 0.9);
    EXPECT_TRUE(kestra->testPatternEnabled());
    EXPECT_EQ(kestra->outputFrequency(), 50.0);
    EXPECT_TRUE(kestra->sendingEnabled());
    EXPECT_EQ(cctChanged.count(), 1);
    EXPECT_EQ(lumaMaxChanged.count(), 1);
    EXPECT_EQ(lumaMaxChanged.at(0).at(0).toDouble(), 1000.0);
    EXPECT_EQ(simulator.accepted("GET", ProcessorSimulator::kStatusTarget).size(), 1u);
    EXPECT_EQ(patchCount(), 0u);

    // The same status again: only the display gains, which are stored without comparing.
    SignalRecorder recorder(kestra.get());
    ASSERT_TRUE(kestra->readStatus().ok());
    // The display gains and colorStr are signalled on every read, even when unchanged. Every other
    // property is compared and stays quiet.
    EXPECT_EQ(modelSignals(recorder), QStringList({"displayGainRedChanged", "displayGainGreenChanged",
                                             "displayGainBlueChanged", "colorStrChanged"}));
    EXPECT_EQ(patchCount(), 0u);

    // A later change by the operator is sent again.
    kestra->setGamma(2.4);
    // The property set by the status read stays sendable: a later change still makes exactly one
    // PATCH.
    EXPECT_EQ(patchCount(), 1u);
}

TEST_F(KestraDevice, AStatusMemberOfTheWrongTypeLeavesItsPropertyAlone)
{
    serveStatus(ProcessorSimulator::status());
    ASSERT_TRUE(kestra->readStatus().ok());

    // Most members here have the wrong JSON type and are skipped. cct is a number that is not
    // whole, and lumaMax is below the floor, so both are adjusted rather than dropped.
    serveStatus(R"({"dev": {"display": {"brightness": "42", "cct": 6500.5, "cctDuv": null, "gamma": null,
        "eotfType": 3, "lumaMax": 80, "gains": {"r": 1, "g": 1, "b": 1},
        "out": {"adjust": {"gain": {"r": 0.5, "g": 0.5, "b": 0.5}}}},
        "ingest": {"testPattern": {"enabled": "yes"}, "outputFreq": "fast"}}})");
    ASSERT_TRUE(kestra->readStatus().ok());
    EXPECT_EQ(kestra->percentBrightness(), 42.5);
    EXPECT_EQ(kestra->cct(), 6501u); // rounded, not zeroed
    EXPECT_EQ(kestra->duv(), 0.001);
    EXPECT_EQ(kestra->gamma(), 2.2);
    EXPECT_EQ(kestra->eotfType(), "pq");
    EXPECT_EQ(kestra->lumaMax(), 100.0); // never below 100
    EXPECT_EQ(kestra->red(), 0.5);
    EXPECT_TRUE(kestra->testPatternEnabled());
    EXPECT_EQ(kestra->outputFrequency(), 50.0);

    // The next change by the operator carries the values read, not zeros.
    kestra->setCurvesEnabled(true);
    // The operator's next PATCH is built from the driver's current properties. Skipped members
    // therefore still hold what the first status gave.
    const QJsonObject sent = lastPatch();
    EXPECT_EQ(sent.value("dev")["display"]["gamma"], 2.2);
    EXPECT_EQ(sent.value("dev")["display"]["brightness"], 42.5);
    EXPECT_EQ(sent.value("dev")["display"]["cct"], 6501);
}

TEST_F(KestraDevice, TheOutputGainReadBackIsComparedFuzzilyLikeTheBaseColour)
{
    serveStatus(ProcessorSimulator::status());
    ASSERT_TRUE(kestra->readStatus().ok());

    // The processor's own rounding noise is no change of colour.
    serveStatus(R"({"dev": {"display": {"gains": {"r": 1, "g": 1, "b": 1},
        "out": {"adjust": {"gain": {"r": 0.8000000000001, "g": 0.7, "b": 0.6}}}}}})");
    SignalRecorder recorder(kestra.get());
    ASSERT_TRUE(kestra->readStatus().ok());
    EXPECT_EQ(kestra->red(), 0.8);
    EXPECT_FALSE(recorder.names().contains("redChanged")) << recorder.names().join(' ').toStdString();
    EXPECT_EQ(patchCount(), 0u);
}

TEST_F(KestraDevice, ReportsIncompleteColourGroupsUnlessCurvesAreOn)
{
    struct Case
    {
        const char* status;
        ErrorType expected;
    };
    const ErrorType rgbMissing = ErrorType::failure(ErrorType::Fatal, "RGB data not found in KESTRA status");
    const ErrorType gainsMissing =
        ErrorType::failure(ErrorType::Fatal, "display.gains RGB data not found in KESTRA status");
    // Without out.adjust.gain and curves off, the RGB group is reported. Curves on silences it. A
    // display.gains group without g, or with no gains at all, is reported as display.gains.
    const std::vector<Case> cases = {
        {R"({"dev":{"display":{"brightness":30,"gains":{"r":1,"g":1,"b":1}},"ingest":{"outputFreq":48}}})", rgbMissing},
        {R"({"dev":{"display":{"brightness":30,"gains":{"r":1,"g":1,"b":1},"out":{"curves":{"enabled":true}}},"ingest":{"outputFreq":48}}})",
         {}},
        {R"({"dev":{"display":{"brightness":30,"gains":{"r":1,"b":1},"out":{"adjust":{"gain":{"r":1,"g":1,"b":1}}}}}})",
         gainsMissing},
        {R"({"dev":{"display":{"brightness":30}}})", gainsMissing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Brightness is reset to 10 before each read. Reading 30 afterwards proves the rest of the
        // status was applied despite the report.
        kestra->setPercentBrightness(10);
        serveStatus(c.status);
        EXPECT_EQ(kestra->readStatus(), c.expected);
        EXPECT_EQ(kestra->percentBrightness(), 30.0); // the rest is applied all the same
    }
    // The last two statuses have no ingest, so the 48 read earlier stays.
    EXPECT_EQ(kestra->outputFrequency(), 48.0);
}

TEST_F(KestraDevice, AFailedStatusReadChangesNothing)
{
    // A lone "{" is cut-off JSON. The read fails as retryable, and cct keeps the driver's starting
    // 6500.
    simulator.setRoute("GET", ProcessorSimulator::kStatusTarget, Reply::text("{", 200));
    const ErrorType result = kestra->readStatus();
    EXPECT_EQ(result.kind, ErrorType::Retryable);
    EXPECT_EQ(kestra->cct(), 6500u);
    EXPECT_TRUE(kestra->sendingEnabled());
}

// ---- Test patterns ------------------------------------------------------------------------------

TEST_F(KestraDevice, ShowsTheWhitePatternAndTurnsItOff)
{
    ASSERT_TRUE(kestra->showTestPattern(1, 0, 0).ok());
    ASSERT_TRUE(kestra->showTestPattern(0, 0, 0).ok());
    // Mode 1 enables the white pattern, and mode 0 disables it. Both bodies set mediaEnabled
    // false, and only the enabling one names a type.
    const auto bodies = simulator.bodies("PATCH", kData);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], R"({"dev":{"ingest":{"testPattern":{"enabled":true,"mediaEnabled":false,"type":"white"}}}})");
    EXPECT_EQ(bodies[1], R"({"dev":{"ingest":{"testPattern":{"enabled":false,"mediaEnabled":false}}}})");
    EXPECT_FALSE(kestra->testPatternEnabled()); // follows the processor at the next status read

    // Modes 3 and -1 still return ok. The request count below shows they send nothing.
    for (const qint8 mode : {qint8(3), qint8(-1)})
        EXPECT_TRUE(kestra->showTestPattern(mode, 90, 60).ok());
    EXPECT_EQ(simulator.requestCount(), 3u); // the challenge and the two PATCHes only
}

TEST_F(KestraDevice, GeneratesAGridOfCentredRectangles)
{
    struct Case
    {
        int width;
        int height;
        const char* expected;
    };
    // Each cell of the given size holds a white rectangle a third of its size, offset by the same
    // third. Each third is rounded to nearest: 90/3 = 30, 100/3 ≈ 33.3 gives 33, 5/3 ≈ 1.67 gives
    // 2, and 0 stays 0.
    const std::vector<Case> cases = {
        {90, 60,
         R"({"$schema":"./kestra-generate-v1.json","draw":[{"draw":[{"color":[1,1,1],"position":[30,20],"size":[30,20],"type":"rect"}],"step":[90,60],"type":"repeat"}]})"},
        {100, 100,
         R"({"$schema":"./kestra-generate-v1.json","draw":[{"draw":[{"color":[1,1,1],"position":[33,33],"size":[33,33],"type":"rect"}],"step":[100,100],"type":"repeat"}]})"},
        {5, 0,
         R"({"$schema":"./kestra-generate-v1.json","draw":[{"draw":[{"color":[1,1,1],"position":[2,0],"size":[2,0],"type":"rect"}],"step":[5,0],"type":"repeat"}]})"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(kestra->showTestPattern(2, c.width, c.height).ok());
        // The grid first disables the processor's own test pattern with a PATCH, then POSTs the
        // generator document.
        EXPECT_EQ(simulator.bodies("PATCH", kData).back(), R"({"dev":{"ingest":{"testPattern":{"enabled":false}}}})");
        EXPECT_EQ(simulator.bodies("POST", ProcessorSimulator::kGenerateTarget).back(), c.expected);
    }

    // A refused first step sends no generator document.
    simulator.setRoute("PATCH", kData, Reply::text("locked", 423));
    EXPECT_EQ(kestra->showTestPattern(2, 90, 60), ErrorType::failure(ErrorType::Retryable, "HTTP error 423: locked"));
    EXPECT_EQ(simulator.bodies("POST", ProcessorSimulator::kGenerateTarget).size(), cases.size());

    // With no address, every mode fails before any request, with the same message.
    kestra->setAddress("");
    for (const qint8 mode : {qint8(0), qint8(1), qint8(2)})
        EXPECT_EQ(kestra->showTestPattern(mode, 90, 60).message, "No network address");
}

// ---- LDM gains ----------------------------------------------------------------------------------

TEST_F(KestraDevice, SendsTheGainsOfOneLdm)
{
    fetchWall();
    QSignalSpy ldmData(kestra.get(), &Kestra::ldmDataChanged);

    // The wall has LDMs 1 to 5, so 0 and 6 are rejected as fatal and send nothing.
    EXPECT_EQ(kestra->setLdmRGB(0, 1, 1, 1), ErrorType::failure(ErrorType::Fatal));
    EXPECT_EQ(kestra->setLdmRGB(6, 1, 1, 1), ErrorType::failure(ErrorType::Fatal));
    EXPECT_EQ(patchCount(), 0u);

    ASSERT_TRUE(kestra->setLdmRGB(2, 0.1, -0.2, 0.3).ok());
    // LDM 2 is key "10" on the first receiver, per the wall's key order. Its gains go out with
    // intensity 0 when none is given.
    EXPECT_EQ(simulator.bodies("PATCH", kData).back(),
              R"({"dev":{"receivers":{"00:1a:2b:00:00:01":{"ldms":{"10":{"gains":{"b":0.3,"g":-0.2,"i":0,"r":0.1}}}}}}})");
    EXPECT_EQ(ldmData.count(), 1);
    EXPECT_EQ(kestra->ldm(2).greenGain, -0.2);

    // Through setRGB with an LDM number: intensity 0.
    ASSERT_TRUE(kestra->setRGB(4, 0.5, 0.5, 0.5).ok());
    EXPECT_EQ(lastPatch().value("dev")["receivers"][kMac2]["ldms"]["1"]["gains"]["i"], 0);
    EXPECT_EQ(kestra->red(), 0.0); // the test colour is left alone

    // A NaN gain is refused before anything is sent or stored. LDM 1 keeps 0.1, and only the two
    // earlier PATCHes were made.
    EXPECT_EQ(kestra->setLdmRGB(1, std::numeric_limits<double>::quiet_NaN(), 0, 0).kind, ErrorType::Fatal);
    EXPECT_EQ(kestra->ldm(1).redGain, 0.1);
    EXPECT_EQ(patchCount(), 2u);
}

TEST_F(KestraDevice, GroupsTheGainsOfManyLdmsByReceiver)
{
    fetchWall();
    // Makes an entry that sets LDM number, red gain and intensity -1, leaving the other gains at
    // their defaults. The expected bodies show those as 0.
    auto entry = [](quint32 number, double red) {
        Macropixel m;
        m.number = number;
        m.redGain = red;
        m.intensityGain = -1.0;
        return m;
    };
    struct Case
    {
        const char* name;
        std::vector<Macropixel> entries;
        QJsonObject receivers;
    };
    const auto ldm = [](double red) {
        return QJsonObject{{"gains", QJsonObject{{"r", red}, {"g", 0}, {"b", 0}, {"i", -1}}}};
    };
    // LDM numbers map to receiver and key: 1 to kMac1 "1", 2 to kMac1 "10", 3 to kMac1 "2", 4 to
    // kMac2 "1", 5 to kMac2 "2". Entries for one receiver are grouped even when another receiver's
    // entry comes between them.
    const std::vector<Case> cases = {
        {"A, A, B", {entry(1, 0.1), entry(3, 0.3), entry(4, 0.4)},
         QJsonObject{{kMac1, QJsonObject{{"ldms", QJsonObject{{"1", ldm(0.1)}, {"2", ldm(0.3)}}}}},
                     {kMac2, QJsonObject{{"ldms", QJsonObject{{"1", ldm(0.4)}}}}}}},
        {"A, B, A keeps both of A", {entry(1, 0.1), entry(4, 0.4), entry(2, 0.2)},
         QJsonObject{{kMac1, QJsonObject{{"ldms", QJsonObject{{"1", ldm(0.1)}, {"10", ldm(0.2)}}}}},
                     {kMac2, QJsonObject{{"ldms", QJsonObject{{"1", ldm(0.4)}}}}}}},
        {"the later of one LDM, invalid numbers skipped", {entry(5, 0.1), entry(0, 9), entry(5, 0.5), entry(6, 9)},
         QJsonObject{{kMac2, QJsonObject{{"ldms", QJsonObject{{"2", ldm(0.5)}}}}}}},
        {"empty", {}, QJsonObject{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Macropixel> entries = c.entries;
        QList<Macropixel*> list;
        for (Macropixel& m : entries)
            list.append(&m);
        QSignalSpy ldmData(kestra.get(), &Kestra::ldmDataChanged);
        // Even an empty list makes a PATCH, with empty receivers, and signals ldmDataChanged once.
        ASSERT_TRUE(kestra->setLdmRGBs(list).ok());
        EXPECT_EQ(lastPatch(), QJsonObject({{"dev", QJsonObject{{"receivers", c.receivers}}}}));
        EXPECT_EQ(ldmData.count(), 1);
    }
    // The stored gains after all cases: LDM 2 from the second case, and LDM 5 from the later of
    // its two entries.
    EXPECT_EQ(kestra->ldm(2).redGain, 0.2);
    EXPECT_EQ(kestra->ldm(5).redGain, 0.5);
}

// A wall's gains text is written off the display's thread: its events flow meanwhile, and gains
// asked for then (here, one LDM's) still go out after the earlier ones.
TEST_F(KestraDevice, GainsAskedForWhileAWallsTextIsWrittenGoOutAfterIt)
{
    fetchWall();
    // Many entries of one LDM: a long text to sort and write, a short body to send.
    constexpr std::size_t kEntries = 400000;
    // 400000 entries for one LDM make a long list to process but a body naming that LDM once.
    std::vector<Macropixel> entries(kEntries, kestra->ldm(2));
    for (Macropixel& m : entries)
        m.redGain = 0.1;
    QList<Macropixel*> list;
    for (Macropixel& m : entries)
        list.append(&m);
    const std::size_t before = patchCount();
    std::optional<std::size_t> patchesAtEvent;
    ErrorType nested;
    // Runs only when this thread's event loop turns, which can happen only while setLdmRGBs waits
    // for its text. The nested call must then queue behind the wall's PATCH.
    QTimer::singleShot(0, kestra.get(), [&] {
        patchesAtEvent = patchCount();
        nested = kestra->setLdmRGB(2, 0.5, 0, 0);
    });

    ASSERT_TRUE(kestra->setLdmRGBs(list).ok());
    // Waits until both PATCHes are out: the wall's PATCH and the nested one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return patchesAtEvent.has_value() && patchCount() == before + 2; }, 10000));
    EXPECT_EQ(*patchesAtEvent, before); // the event came before the wall's PATCH went out
    EXPECT_TRUE(nested.ok());
    const auto sent = patches();
    // The wall's PATCH is sent first, with 0.1, and the nested one follows with 0.5.
    EXPECT_EQ(sent[before].value("dev")["receivers"][kMac1]["ldms"]["10"]["gains"]["r"], 0.1);
    EXPECT_EQ(sent[before + 1].value("dev")["receivers"][kMac1]["ldms"]["10"]["gains"]["r"], 0.5);
}

// Bodies are written one at a time, in the order asked for, and their waiters resumed in that
// order on the I/O context, however long the first one takes.
TEST(KestraBodyBuilder, ResumesEachWaiterInTheOrderAsked)
{
    boost::asio::io_context io;
    std::vector<std::string> resumed;
    std::atomic<bool> release = false;
    {
        KestraBodyBuilder builder(io);
        // Holds the first body until released, or for at most 10 seconds, while the second is
        // ready at once.
        const auto slow = [&release] {
            QDeadlineTimer limit(10000);
            while (!release && !limit.hasExpired())
                QThread::msleep(1);
            return std::string("first");
        };
        QCoro::Task<void> first = takeBody(builder, slow, resumed);
        QCoro::Task<void> second = takeBody(builder, [] { return std::string("second"); }, resumed);
        const auto guard = boost::asio::make_work_guard(io);
        // 100 ms of the context with the first body held. If the quick second body were written or
        // resumed first, it would show up here.
        io.run_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(resumed.empty()); // the later, quick body did not overtake
        release = true;
        QDeadlineTimer limit(10000);
        // Runs the context in short turns until both waiters have resumed, or 10 seconds pass. The
        // builder is destroyed at the end of the scope, before the order is checked.
        while (resumed.size() < 2 && !limit.hasExpired())
            io.run_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(resumed, (std::vector<std::string>{"first", "second"}));
}

TEST_F(KestraDevice, LightingSendsEveryLdmsGains)
{
    fetchWall();
    // The selection rectangle covers LDMs 1 and 3, at x 0 and 45 on row 0. Lighting sends every
    // LDM, with intensity 0 for the selected ones and -1 for the rest.
    kestra->selectLdms(QPoint(0, 0), QPoint(100, 40)); // LDMs 1 and 3
    kestra->lightSelectedLdms();
    const QJsonObject sent = lastPatch().value("dev")["receivers"].toObject();
    EXPECT_EQ(sent[kMac1]["ldms"].toObject().size(), 3);
    EXPECT_EQ(sent[kMac1]["ldms"]["2"]["gains"]["i"], 0);
    EXPECT_EQ(sent[kMac1]["ldms"]["10"]["gains"]["i"], -1);
    EXPECT_EQ(sent[kMac2]["ldms"]["2"]["gains"]["i"], -1);

    // Each of the three calls makes one PATCH, so patchCount ends at 3.
    kestra->resetLdms(true, true);
    EXPECT_EQ(lastPatch().value("dev")["receivers"][kMac1]["ldms"]["1"]["gains"],
              QJsonObject({{"r", 0}, {"g", 0}, {"b", 0}, {"i", 0}}));
    kestra->lightLitLdms(false);
    EXPECT_EQ(lastPatch().value("dev")["receivers"][kMac2]["ldms"]["1"]["gains"]["i"], -1);
    EXPECT_EQ(patchCount(), 3u);
}

TEST_F(KestraDevice, TheEnginesCallsFromItsWorkerThreadReachTheProcessorFromTheDisplaysThread)
{
    fetchWall();
    QThread* signalThread = nullptr;
    // A direct connection runs the slot on whichever thread emits. It therefore records the thread
    // the driver signals from.
    QObject::connect(kestra.get(), &Kestra::ldmDataChanged, kestra.get(),
                     [&] { signalThread = QThread::currentThread(); }, Qt::DirectConnection);

    Macropixel given = kestra->ldm(4);
    given.redGain = 0.4;
    QList<Macropixel*> list{&given};
    ErrorType colour, gains, ldms;
    // The three calls are made from another thread, each blocking until its exchange ends.
    std::unique_ptr<QThread> worker(QThread::create([&] {
        colour = kestra->setRGB(0, 0.25, 0.5, 0.75);
        gains = kestra->setDisplayGainRGB(0.9, 0.8, 0.7);
        ldms = kestra->setLdmRGBs(list);
    }));
    worker->start();
    // This thread keeps its events flowing, as the program's GUI thread does.
    ASSERT_TRUE(QTest::qWaitFor([&] { return worker->isFinished(); }, 10000));
    worker->wait();

    EXPECT_TRUE(colour.ok()) << colour.message.toStdString();
    EXPECT_TRUE(gains.ok()) << gains.message.toStdString();
    EXPECT_TRUE(ldms.ok()) << ldms.message.toStdString();
    EXPECT_EQ(signalThread, QThread::currentThread());
    const auto sent = patches();
    // One PATCH per call, in the order the worker made them.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].value("dev")["display"]["out"]["adjust"]["gain"]["b"], 0.75);
    EXPECT_EQ(sent[1].value("dev")["display"]["gains"]["r"], 0.9);
    EXPECT_EQ(sent[2].value("dev")["receivers"][kMac2]["ldms"]["1"]["gains"]["r"], 0.4);
}

TEST_F(KestraDevice, AnUnreachableProcessorKeepsTheNewGainsUnsignalled)
{
    fetchWall();
    kestra->setAddress(closedLoopbackAddress());
    QSignalSpy ldmData(kestra.get(), &Kestra::ldmDataChanged);

    // The fifth argument sets intensity to -1. The send fails, yet the stored gains below already
    // hold the new values.
    const ErrorType single = kestra->setLdmRGB(1, 0.7, 0.7, 0.7, -1);
    EXPECT_EQ(single.kind, ErrorType::Retryable);
    EXPECT_FALSE(single.message.isEmpty());
    EXPECT_EQ(kestra->ldm(1).redGain, 0.7);
    EXPECT_EQ(kestra->ldm(1).intensityGain, -1.0);

    Macropixel given = kestra->ldm(4);
    given.blueGain = 0.9;
    QList<Macropixel*> list{&given};
    EXPECT_EQ(kestra->setLdmRGBs(list).kind, ErrorType::Retryable);
    EXPECT_EQ(kestra->ldm(4).blueGain, 0.9);
    // Neither failed send emits ldmDataChanged, though both changed the stored gains.
    EXPECT_EQ(ldmData.count(), 0);
}
