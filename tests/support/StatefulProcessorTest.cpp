// The loopback processor that keeps what it is sent, asked over HTTP as the program asks it: what
// a read reports after updates of LDM gains and of the settings, at the size of a test's wall and
// of a whole wall.
#include "support/StatefulProcessor.h"
#include "support/QtPrinters.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// JSON in a failure's message as its text.
static void PrintTo(const QJsonValue& value, std::ostream* os)
{
    *os << QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}

static void PrintTo(const QJsonObject& object, std::ostream* os)
{
    PrintTo(QJsonValue(object), os);
}

namespace {

namespace http = boost::beast::http;

// One request on a connection of its own; the status and the body of the answer.
std::pair<unsigned, std::string> exchange(const ProcessorSimulator& simulator, http::verb method,
                                          const std::string& body = {})
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::asio::connect(socket, boost::asio::ip::tcp::resolver(io).resolve(ProcessorSimulator::host(),
                                                                             std::to_string(simulator.port())));
    http::request<http::string_body> request(method, ProcessorSimulator::kDataTarget, 11);
    request.set(http::field::host, ProcessorSimulator::host());
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket, buffer, parser);
    return {parser.get().result_int(), parser.get().body()};
}

QJsonObject object(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// The document a read reports.
QJsonObject read(const ProcessorSimulator& simulator)
{
    const auto [status, body] = exchange(simulator, http::verb::get);
    EXPECT_EQ(status, 200u);
    return object(body);
}

void patch(const ProcessorSimulator& simulator, const std::string& body)
{
    EXPECT_EQ(exchange(simulator, http::verb::patch, body).first, 204u);
}

QJsonObject receiver(const QJsonObject& document, const char* name)
{
    return document["dev"]["receivers"][QLatin1String(name)].toObject();
}

QJsonObject ldm(const QJsonObject& document, const char* receiverName, const char* index)
{
    return receiver(document, receiverName)["ldms"][QLatin1String(index)].toObject();
}

constexpr const char* kFirst = "00:1a:2b:00:00:01";
constexpr const char* kSecond = "00:1a:2b:00:00:02";
constexpr const char* kWithoutLdms = "00:1a:2b:00:00:03";

} // namespace

// It starts with its layout and status, merged, as a read reports them: every LDM's gains as the
// layout has them (an LDM with only some of them keeps only those), a receiver without LDMs
// without them.
TEST(StatefulProcessor, AReadReportsTheLayoutAndStatusItStartedWith)
{
    ProcessorSimulator simulator;
    const std::string layout = ProcessorSimulator::layout(ProcessorSimulator::Layout::MissingFixture);
    const StatefulProcessor processor(simulator, layout);

    QJsonObject expected = object(layout);
    QJsonObject dev = expected["dev"].toObject();
    const QJsonObject status = object(ProcessorSimulator::status())["dev"].toObject();
    for (auto it = status.begin(); it != status.end(); ++it)
        dev.insert(it.key(), it.value());
    expected.insert(QLatin1String("dev"), dev);
    EXPECT_EQ(read(simulator), expected);
}

// An update of LDM gains changes those of the LDMs it names that the processor has, gain by gain,
// and makes no receiver and no LDM; what it sends a receiver beside its LDMs, and the display
// settings, are kept as sent. Not applying, it keeps nothing; forgetting, it holds what it
// started with.
TEST(StatefulProcessor, UpdatesChangeWhatItHasAndNothingElse)
{
    ProcessorSimulator simulator;
    StatefulProcessor processor(simulator, ProcessorSimulator::layout(ProcessorSimulator::Layout::Wall));
    const QJsonObject before = read(simulator);

    patch(simulator, std::string(R"({"dev":{"receivers":{")") + kFirst
                         + R"(":{"x":5,"ldms":{"2":{"gains":{"b":0.125,"g":-0.5,"i":0.25,"r":1e-05}},"10":{"gains":{"r":0.75}},"7":{"gains":{"r":1}}}},")"
                         + kWithoutLdms + R"(":{"ldms":{"1":{"gains":{"r":1}}}},"00:1a:2b:00:00:09":{"ldms":{"1":{"gains":{"r":1}}}}},)"
                         + R"("display":{"gains":{"r":0.5,"g":0.6,"b":0.7}}}})");
    const QJsonObject after = read(simulator);

    EXPECT_EQ(ldm(after, kFirst, "2"), object(R"({"gains":{"b":0.125,"g":-0.5,"i":0.25,"r":1e-05}})"));
    EXPECT_EQ(ldm(after, kFirst, "10"), object(R"({"gains":{"r":0.75,"g":0.25,"b":0,"i":-0.9}})"));
    EXPECT_EQ(ldm(after, kFirst, "1"), ldm(before, kFirst, "1"));
    EXPECT_EQ(receiver(after, kFirst)["ldms"].toObject().keys(), receiver(before, kFirst)["ldms"].toObject().keys());
    EXPECT_EQ(receiver(after, kFirst)["x"].toInt(), 5);
    EXPECT_EQ(receiver(after, kFirst)["info"], receiver(before, kFirst)["info"]);
    EXPECT_EQ(receiver(after, kSecond), receiver(before, kSecond));
    EXPECT_EQ(receiver(after, kWithoutLdms), receiver(before, kWithoutLdms));
    EXPECT_EQ(after["dev"]["receivers"].toObject().keys(), before["dev"]["receivers"].toObject().keys());
    EXPECT_EQ(after["sys"], before["sys"]);
    EXPECT_EQ((processor.ldmGains(kFirst, "2")), (std::array<double, 4>{1e-05, -0.5, 0.125, 0.25}));
    EXPECT_EQ((processor.ldmGains(kFirst, "7")), (std::array<double, 4>{}));
    EXPECT_EQ((processor.displayGains()), (std::array<double, 3>{0.5, 0.6, 0.7}));
    EXPECT_EQ(processor.applied(), 1u);

    processor.setApplying(false);
    patch(simulator, std::string(R"({"dev":{"receivers":{")") + kFirst + R"(":{"ldms":{"2":{"gains":{"r":0.5}}}}}}})");
    EXPECT_EQ(read(simulator), after);
    EXPECT_EQ(processor.applied(), 1u);

    processor.forget();
    EXPECT_EQ(read(simulator), before);
}

// At the size of a whole wall (20 000 LDMs), every LDM of an update is kept and read back.
TEST(StatefulProcessor, AWholeWallOfGainsIsKeptAndReadBack)
{
    constexpr unsigned Tiles = 800;
    ProcessorSimulator simulator;
    const StatefulProcessor processor(simulator, ProcessorSimulator::meshTiles(Tiles, 250, 250, 5, 5, 40));
    const auto gain = [](unsigned tile, unsigned index) { return double(tile * 25 + index) / 65536.0; };
    std::string body = R"({"dev":{"receivers":{)";
    for (unsigned tile = 1; tile <= Tiles; ++tile) {
        body += (tile > 1 ? ",\"" : "\"") + ProcessorSimulator::tileName(tile) + R"(":{"ldms":{)";
        for (unsigned index = 1; index <= 25; ++index)
            body += (index > 1 ? ",\"" : "\"") + std::to_string(index) + R"(":{"gains":{"b":0,"g":0,"i":0,"r":)"
                    + std::to_string(gain(tile, index)) + "}}";
        body += "}}";
    }
    body += "}}}";
    patch(simulator, body);

    const QJsonObject held = read(simulator);
    const QJsonObject receivers = held["dev"]["receivers"].toObject();
    ASSERT_EQ(receivers.size(), qsizetype(Tiles));
    for (unsigned tile = 1; tile <= Tiles; ++tile) {
        const std::string name = ProcessorSimulator::tileName(tile);
        const QJsonObject ldms = receivers[QString::fromStdString(name)]["ldms"].toObject();
        ASSERT_EQ(ldms.size(), 25) << name;
        for (unsigned index = 1; index <= 25; ++index) {
            const double expected = std::stod(std::to_string(gain(tile, index)));
            ASSERT_EQ(ldms[QString::number(index)]["gains"]["r"].toDouble(), expected) << name << ' ' << index;
            ASSERT_EQ(processor.ldmGains(name, std::to_string(index))[0], expected) << name << ' ' << index;
        }
    }
}
