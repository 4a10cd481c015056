/*
 * Tests a coroutine HTTP client that sends Digest-authenticated requests to a local
 * ProcessorSimulator and checks both what the client returns and what the server logged. Each test
 * drives QCoro tasks to completion through the fixture's finish, then inspects the simulator's
 * request log, its connection counts and the fixture's registrations. The fixture supplies a
 * shared context (ctx), lane (line) and io, so within one test a lane keeps its digest answer and
 * its open connection from one request to the next. The cases cover challenges, realm and
 * credential changes, header injection, body lengths and limits, broken peers, time limits,
 * cancellation at each stage, and address resolution.
 */
#include "support/HttpClientFixture.h"

#include "display/http/http_client_awaitables.h"
#include "support/ProcessorSimulator.h"

#include "support/MessageCapture.h"

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/ostream.hpp>
#include <boost/beast/http/error.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using boost::system::error_code;
using Ending = ProcessorSimulator::Ending;
using Reply = ProcessorSimulator::Reply;

// Awaits the wrapped task and then records QThread::currentThread(), so the stored pointer names
// the thread the coroutine resumed on after the exchange. The result is passed through unchanged,
// and the pointer target must outlive the task.
QCoro::Task<Result> noteResumingThread(QCoro::Task<Result> task, QThread** thread)
{
    Result result = co_await std::move(task);
    *thread = QThread::currentThread();
    co_return result;
}

// A listener whose backlog is full: further connection attempts get no answer at all, so a
// connect stays pending until it is cancelled or times out.
class FullBacklogListener
{
public:
    // The acceptor listens with a backlog of 0 and never accepts. The filler's synchronous connect
    // then takes the only queued slot, so any later connect to this port stays pending.
    explicit FullBacklogListener(boost::asio::io_context& io)
        : m_acceptor(io)
        , m_filler(io)
    {
        m_acceptor.open(boost::asio::ip::tcp::v4());
        // Port 0 lets the system pick a free port; endpoints() reads the chosen port back through
        // local_endpoint.
        m_acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        m_acceptor.listen(0);
        m_filler.connect(m_acceptor.local_endpoint());
    }
    http_client::endpoints endpoints() const
    {
        const auto ep = m_acceptor.local_endpoint();
        // The host is passed as text and the port as its decimal string, the same shape a resolved
        // address has.
        return http_client::endpoints::create(ep, "127.0.0.1", std::to_string(ep.port()));
    }

private:
    // Members are built in declaration order, both on the same io_context; the acceptor must exist
    // before the filler connects to it in the constructor body.
    boost::asio::ip::tcp::acceptor m_acceptor;
    // Must stay open for the listener's whole life, since closing it would free the backlog slot
    // and let connects through.
    boost::asio::ip::tcp::socket m_filler;
};

// Each test gets its own simulator and endpoints; the helpers send a GET with a JSON content type,
// a length of 0 and an empty body.
class HttpClient : public HttpClientFixture
{
protected:
    QCoro::Task<Result> get(http_client::context& c, http_client::lane& l, const http_client::endpoints& to,
                            std::string target)
    {
        // The trailing arguments are the content type, the content length and the body. A length
        // of 0 means no body is sent.
        return http_client::digest_request(c, l, to, ProcessorSimulator::host(), http::verb::get, std::move(target),
                                           "application/json", 0, "");
    }
    // Uses the fixture's shared context and lane, so the kept digest answer and connection carry
    // over between calls in one test.
    QCoro::Task<Result> get(std::string target) { return get(ctx, line, resolved, std::move(target)); }

    // Runs the request to its end through the fixture's finish and hands back finish's optional as
    // it is.
    std::optional<Result> getNow(std::string target) { return finish(get(std::move(target))); }

    ProcessorSimulator simulator;
    // Declared after simulator so it is initialised from an already constructed server; reordering
    // these members would read the simulator before it exists.
    http_client::endpoints resolved = endpointsOf(simulator);
};

// The target's query contains '&' and dots; the test checks that the digest uri parameter carries
// it whole.
constexpr const char* kData = "/api/v1/data?dev.receivers&sys.fixtures";

// The first request goes out without credentials, draws a challenge, and is repeated once with an
// answer, so exactly two requests reach the server.
TEST_F(HttpClient, AnswersTheFirstChallengeAndResumesOnTheGuiThread)
{
    simulator.requireDigest();
    simulator.setRoute("GET", kData, Reply::json(R"({"dev":{}})"));

    QThread* resumedOn = nullptr;
    const auto result = finish(noteResumingThread(get(kData), &resumedOn));

    expectStatus(result, 200);
    EXPECT_EQ(result->value().body(), R"({"dev":{}})");
    EXPECT_EQ(resumedOn, QCoreApplication::instance()->thread());
    EXPECT_TRUE(registrations.empty());

    const auto log = simulator.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[0].header("Authorization"));
    EXPECT_FALSE(log[0].authorized);
    EXPECT_TRUE(log[1].authorized);
    EXPECT_NE(simulator.nonce().find('='), std::string::npos); // a base64 nonce went through whole
    // The nonce count is eight hex digits; the first use of a nonce gives 00000001.
    EXPECT_EQ(log[1].authParam("nc"), "00000001");
    EXPECT_EQ(log[1].authParam("uri"), kData);
    // The cnonce sent must be the one the lane keeps in its digest state, which later requests
    // reuse.
    EXPECT_EQ(log[1].authParam("cnonce"), line.digest.cnonce);
    for (const auto& request : log) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, kData);
        EXPECT_EQ(request.header("Host"), "127.0.0.1");
        EXPECT_EQ(request.header("User-Agent"), "Boost.Beast/357");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        // A GET with a length of 0 sends no Content-Length at all, unlike the PATCH in
        // SendsABodyOnlyWithALength.
        EXPECT_FALSE(request.header("Content-Length"));
        EXPECT_FALSE(request.header("Connection"));
        EXPECT_FALSE(request.header("Accept"));
        EXPECT_EQ(request.body, "");
    }
}

// Traced counts: the first exchange takes 2 requests (challenge, answer), and the second answers
// at once, giving 3 in total with nc 00000002. After the nonce rotates, request 4 still carries
// the old nonce and is refused, and request 5 answers the new one, giving 5 in total.
TEST_F(HttpClient, LaterRequestsAuthenticateFromTheStartAndFollowANewNonce)
{
    simulator.requireDigest();
    simulator.setRoute("GET", "/a", Reply::json("{}"));
    expectStatus(getNow("/a"), 200);
    const std::string cnonce = line.digest.cnonce;

    expectStatus(getNow("/a"), 200);
    auto log = simulator.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(log[2].authorized);
    EXPECT_EQ(log[2].authParam("nc"), "00000002");
    EXPECT_EQ(log[2].authParam("cnonce"), cnonce);

    const std::string oldNonce = simulator.nonce();
    simulator.rotateNonce();
    expectStatus(getNow("/a"), 200);
    log = simulator.requests();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_FALSE(log[3].authorized);
    EXPECT_EQ(log[3].authParam("nonce"), oldNonce);
    EXPECT_TRUE(log[4].authorized);
    EXPECT_EQ(log[4].authParam("nonce"), simulator.nonce());
    // A new nonce is counted from 1, as a server that checks its counts expects.
    EXPECT_EQ(log[4].authParam("nc"), "00000001");
    EXPECT_EQ(log[4].authParam("cnonce"), cnonce);
    // All of it on one kept connection.
    EXPECT_EQ(simulator.connections().accepted, 1u);
}

// After its answer is refused, the client does not try again; it returns the second 401 as an
// ordinary response, not as an error.
TEST_F(HttpClient, AWrongPasswordEndsWithTheSecond401AsAResponse)
{
    simulator.requireDigest();
    simulator.setRoute("GET", "/a", Reply::json("{}"));
    ctx.password = "wrong";

    expectStatus(getNow("/a"), 401);
    const auto log = simulator.requests();
    ASSERT_EQ(log.size(), 2u); // no third attempt
    EXPECT_TRUE(log[1].header("Authorization"));
    EXPECT_FALSE(log[1].authorized);
}

// A lane keeps the part of its answers made from the credentials and the realm. A server that
// changes its realm is answered afresh after its first challenge, and credentials changed on both
// sides from the first request on; an answer kept from the old ones would get a second 401.
TEST_F(HttpClient, AnAnswerFollowsANewRealmAndNewCredentials)
{
    // requests counts what the first exchange after the change costs. With a new realm it is 2,
    // because the kept answer is refused and then answered afresh. With only new credentials it is
    // 1, because the answer is made from the new ones at once.
    struct Case
    {
        const char* name;
        std::function<void(ProcessorSimulator::Digest&)> change;
        std::size_t requests; // for the first exchange after the change
        std::string username = "admin";
        std::string password = "secret";
    };
    const Case cases[] = {
        {"realm", [](auto& d) { d.realm = "Kestra-2"; }, 2},
        {"realm differing in case only", [](auto& d) { d.realm = "kestra"; }, 2},
        {"password", [](auto& d) { d.password = "secret-2"; }, 1, "admin", "secret-2"},
        {"user name", [](auto& d) { d.username = "operator"; }, 1, "operator"},
        {"all three", [](auto& d) { d.username = "operator"; d.realm = "Kestra-2"; d.password = "secret-2"; }, 2,
         "operator", "secret-2"},
    };
    simulator.setRoute("GET", "/a", Reply::json("{}"));
    // Each case first restores the default challenge and credentials and makes two exchanges, so
    // the lane holds an answer made from them. The first of these may cost one or two requests
    // depending on the previous case, which is why before is only sampled later.
    for (const Case& c : cases) {
        simulator.requireDigest();
        ctx.username = "admin";
        ctx.password = "secret";
        expectStatus(getNow("/a"), 200); // the lane's answers are made from the first credentials
        expectStatus(getNow("/a"), 200);

        ProcessorSimulator::Digest changed;
        c.change(changed);
        simulator.requireDigest(changed);
        ctx.username = c.username;
        ctx.password = c.password;
        // Sampled just before the measured exchange. For example, with the realm case, before + 2
        // must equal the log size afterwards.
        const std::size_t before = simulator.requestCount();
        expectStatus(getNow("/a"), 200);
        const auto log = simulator.requests();
        ASSERT_EQ(log.size(), before + c.requests) << c.name;
        EXPECT_TRUE(log.back().authorized) << c.name;
        EXPECT_EQ(log.back().authParam("realm"), changed.realm) << c.name;

        expectStatus(getNow("/a"), 200); // and the new answer is kept in turn
        // Once the new answer is kept, a further exchange costs exactly one request.
        EXPECT_EQ(simulator.requestCount(), before + c.requests + 1) << c.name;
    }
}

// A server whose password changed refuses the kept answer; once the operator's password is
// corrected, the next exchange is answered with it, whatever was refused before.
TEST_F(HttpClient, ARefusedAnswerGivesWayToCorrectedCredentials)
{
    simulator.requireDigest();
    simulator.setRoute("GET", "/a", Reply::json("{}"));
    expectStatus(getNow("/a"), 200);

    ProcessorSimulator::Digest changed;
    changed.password = "secret-2";
    simulator.requireDigest(changed);
    // Both exchanges end as 401 responses. A refused answer is not retried while the credentials
    // stay the same.
    expectStatus(getNow("/a"), 401);
    expectStatus(getNow("/a"), 401);

    ctx.password = "secret-2";
    expectStatus(getNow("/a"), 200);
    EXPECT_TRUE(simulator.requests().back().authorized);

    // Back to the first password on both sides: the answer of the first is not stale.
    simulator.requireDigest();
    ctx.password = "secret";
    expectStatus(getNow("/a"), 200);
    EXPECT_TRUE(simulator.requests().back().authorized);
}

// Each case uses a new context and lane, so no kept answer hides how the challenge form is parsed.
TEST_F(HttpClient, AnswersEveryStandardChallengeForm)
{
    struct Case
    {
        const char* name;
        std::function<void(ProcessorSimulator::Digest&)> configure;
        std::string username = "admin";
    };
    const Case cases[] = {
        {"qop list", [](auto& d) { d.qop = "auth,auth-int"; }},
        {"qop list, auth last", [](auto& d) { d.qop = "auth-int, auth"; }},
        {"no qop", [](auto& d) { d.qop.clear(); }},
        {"no opaque", [](auto& d) { d.opaque.reset(); }},
        {"empty opaque", [](auto& d) { d.opaque = ""; }},
        {"explicit MD5", [](auto& d) { d.algorithm = "MD5"; }},
        {"quotes in realm and user name", [](auto& d) { d.realm = R"(Kes"tra\1)"; d.username = R"(ad"min\)"; },
         R"(ad"min\)"},
    };
    for (const Case& c : cases) {
        ProcessorSimulator::Digest digest;
        c.configure(digest);
        simulator.requireDigest(digest);
        simulator.setRoute("GET", "/a", Reply::json("{}"));
        // The new context shares the fixture's registrations, so any registration left behind by
        // these cases is still visible to the fixture.
        http_client::context fresh{io, &registrations};
        fresh.username = c.username;
        fresh.password = "secret";
        http_client::lane freshLane;

        const auto result = finish(get(fresh, freshLane, resolved, "/a"));
        expectStatus(result, 200);
        EXPECT_TRUE(simulator.requests().back().authorized) << c.name;
    }
}

// Each case uses its own server and lane. The client must stop after the first request, end with
// need_more, and log why.
TEST_F(HttpClient, ChallengesItCannotAnswerEndWithNeedMore)
{
    struct Case
    {
        const char* name;
        std::function<void(ProcessorSimulator&)> configure;
        const char* logLine;
    };
    const Case cases[] = {
        {"401 without a challenge",
         [](ProcessorSimulator& s) {
             // Anonymous access is allowed and the route itself answers 401, so the response
             // carries no WWW-Authenticate header at all.
             s.allowAnonymous();
             s.setRoute("GET", "/a", Reply::text("denied", 401));
         },
         "No WWW-Authenticate header found in response"},
        {"Basic offered first",
         [](ProcessorSimulator& s) {
             ProcessorSimulator::Digest digest;
             // The Basic challenge is placed ahead of the Digest one, and the expected log line
             // quotes that Basic value.
             digest.challengesBefore = {R"(Basic realm="Kestra")"};
             s.requireDigest(digest);
         },
         R"(Invalid WWW-Authenticate header: Basic realm="Kestra")"},
        {"SHA-256 only",
         [](ProcessorSimulator& s) {
             ProcessorSimulator::Digest digest;
             digest.algorithm = "SHA-256";
             s.requireDigest(digest);
         },
         "Unsupported algorithm: SHA-256"},
    };
    for (const Case& c : cases) {
        ProcessorSimulator server;
        c.configure(server);
        http_client::lane other;
        // Created before the request so it catches the messages logged while the exchange runs.
        MessageCapture capture;
        const auto result = finish(http_client::digest_request(ctx, other, endpointsOf(server), server.host(),
                                                               http::verb::get, "/a", "", 0, ""));
        expectError(result, http::error::need_more);
        // A single request shows that no answer was attempted.
        EXPECT_EQ(server.requestCount(), 1u) << c.name;
        EXPECT_TRUE(capture.contains(QString::fromUtf8(c.logLine))) << c.name;
    }
}

TEST_F(HttpClient, SendsABodyOnlyWithALength)
{
    // Two routes are registered: a 204 for the PATCH and a 200 for the binary POST.
    simulator.setRoute("PATCH", "/api/v1/data", Reply::json("", 204));
    simulator.setRoute("POST", "/api/v1/tile/T1/0/cal?raw&continuation=false", Reply::json("", 200));

    const std::string json = R"({"dev":{"ingest":{}}})";
    expectStatus(finish(http_client::digest_request(ctx, line, resolved, simulator.host(), http::verb::patch, "/api/v1/data",
                                                    "application/json", json.size(), json)),
                 204);
    // The length argument, not the body, decides what is sent: with 0, the text "left out" never
    // reaches the server (see the checks on log[1]).
    expectStatus(finish(http_client::digest_request(ctx, line, resolved, simulator.host(), http::verb::patch, "/api/v1/data",
                                                    "application/json", 0, "left out")),
                 204);

    // Byte i is i*31 mod 256; because 31 is odd this covers all 256 values, NUL included (i=0
    // gives 0, i=9 gives 279-256=23), so a binary body must pass byte for byte.
    std::string mesh(100'000, '\0');
    for (std::size_t i = 0; i < mesh.size(); ++i)
        mesh[i] = char(i * 31);
    // The body can also be given as a Beast multi_buffer, filled here through Beast's ostream
    // adaptor.
    boost::beast::multi_buffer buffer;
    boost::beast::ostream(buffer) << mesh;
    expectStatus(finish(http_client::digest_request(ctx, line, resolved, simulator.host(), http::verb::post,
                                                    "/api/v1/tile/T1/0/cal?raw&continuation=false",
                                                    "application/octet-stream", mesh.size(), buffer)),
                 200);

    const auto log = simulator.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].body, json);
    EXPECT_EQ(log[0].header("Content-Length"), std::to_string(json.size()));
    EXPECT_EQ(log[1].body, "");
    // Standard servers want a length on every request of a method that carries a body.
    EXPECT_EQ(log[1].header("Content-Length"), "0");
    EXPECT_EQ(log[1].header("Content-Type"), "application/json");
    EXPECT_EQ(log[2].body, mesh);
    EXPECT_EQ(log[2].header("Content-Type"), "application/octet-stream");

    // A length that does not match the body would corrupt the exchange: nothing is sent.
    expectError(finish(http_client::digest_request(ctx, line, resolved, simulator.host(), http::verb::patch, "/api/v1/data",
                                                   "application/json", json.size() + 1, json)),
                http::error::bad_content_length);
    EXPECT_EQ(simulator.requestCount(), 3u);
}

// The replies listed for one route are served in order, and the last one repeats. That is why the
// fourth request gets "idle" again; an unrouted target gets 404.
TEST_F(HttpClient, ReturnsEveryOtherStatusAsAResponse)
{
    simulator.setRoute("GET", "/api/v1/tile/T1/calBusy",
                       {Reply::text("broken", 500), Reply::text("busy"), Reply::text("idle")});
    const std::pair<unsigned, const char*> expected[] = {{500, "broken"}, {200, "busy"}, {200, "idle"}, {200, "idle"}};
    for (const auto& [status, body] : expected) {
        const auto result = getNow("/api/v1/tile/T1/calBusy");
        expectStatus(result, status);
        EXPECT_EQ(result->value().body(), body);
    }
    expectStatus(getNow("/nowhere"), 404);
}

// Each case puts a CR/LF, a blank, a tab or a DEL into one input. Target faults give bad_target
// and header-value faults give bad_value, all before any request is sent. The user name is checked
// up front too, although it would only appear in an answer to a challenge.
TEST_F(HttpClient, RefusesControlCharactersFromOperatorInput)
{
    struct Case
    {
        const char* name;
        std::string host = "127.0.0.1";
        std::string target = "/api/v1/data";
        std::string contentType = "application/json";
        std::string username = "admin";
        error_code expected;
    };
    const Case cases[] = {
        {"host", "127.0.0.1\r\nX-Injected: 1", "/api/v1/data", "application/json", "admin", http::error::bad_value},
        {"target", "127.0.0.1", "/api/v1/tile/T1\r\nX-Injected: 1/calBusy", "application/json", "admin",
         http::error::bad_target},
        {"blank in target", "127.0.0.1", "/api/v1/tile/T 1/calBusy", "application/json", "admin",
         http::error::bad_target},
        {"content type", "127.0.0.1", "/api/v1/data", "text/plain\nX-Injected: 1", "admin", http::error::bad_value},
        {"user name", "127.0.0.1", "/api/v1/data", "application/json", "admin\r\nX-Injected: 1",
         http::error::bad_value},
        // A tab is whitespace inside a field's value only.
        {"tab in target", "127.0.0.1", "/api/v1/tile/T1\t/calBusy", "application/json", "admin",
         http::error::bad_target},
        {"tab in user name", "127.0.0.1", "/api/v1/data", "application/json", "ad\tmin", http::error::bad_value},
        {"DEL in host", "127.0.0.1\x7f", "/api/v1/data", "application/json", "admin", http::error::bad_value},
        {"DEL in content type", "127.0.0.1", "/api/v1/data", "text/plain\x7f", "admin", http::error::bad_value},
    };
    for (const Case& c : cases) {
        ctx.username = c.username;
        const auto result = finish(http_client::digest_request(ctx, line, resolved, c.host, http::verb::get, c.target,
                                                               c.contentType, 0, ""));
        expectError(result, c.expected);
        EXPECT_EQ(simulator.requestCount(), 0u) << c.name;
    }
}

// A tab is accepted inside a header value and is sent through unchanged.
TEST_F(HttpClient, SendsATabInsideAFieldValue)
{
    simulator.setRoute("GET", "/a", Reply::json("{}"));
    const auto result = finish(http_client::digest_request(ctx, line, resolved, "127.0.0.1", http::verb::get, "/a",
                                                           "application/json;\tcharset=utf-8", 0, ""));
    expectStatus(result, 200);
    EXPECT_EQ(simulator.requests().back().header("Content-Type"), "application/json;\tcharset=utf-8");
}

// A peer that closes before answering gives end_of_stream; a peer that cuts the body gives
// partial_message. In both cases no registration is left behind.
TEST_F(HttpClient, PeersThatBreakOffEndWithAnError)
{
    const std::pair<Ending, error_code> cases[] = {
        {Ending::CloseWithoutAnswer, http::error::end_of_stream},
        {Ending::TruncatedBody, http::error::partial_message},
    };
    for (const auto& [ending, expected] : cases) {
        Reply reply = Reply::json(R"({"dev":{"receivers":{}}})");
        reply.ending = ending;
        simulator.setRoute("GET", "/a", reply);
        expectError(getNow("/a"), expected);
        EXPECT_TRUE(registrations.empty());
    }
}

// Hostile or broken servers send a header and the first body bytes in one write, as real ones
// do: the limit must hold then too, whatever the body's framing, and nothing is reserved for a
// body that was only announced.
std::string rawResponse(const std::string& framing, const std::string& body)
{
    // Builds the status line and Content-Type, then the framing lines (each ending in CRLF), a
    // blank line and the body as given. The simulator's Raw ending sends these bytes untouched.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + framing + "\r\n" + body;
}

std::string chunked(std::size_t total)
{
    // The hex chunk size 10000 written below must equal kChunk, which is 65536. Changing one
    // without the other breaks the framing.
    constexpr std::size_t kChunk = 64 * 1024;
    std::string text;
    // The total is rounded up to whole chunks. For example, a total of 100000 gives two chunks,
    // 131072 bytes, followed by the terminating zero chunk.
    for (std::size_t sent = 0; sent < total; sent += kChunk)
        text += "10000\r\n" + std::string(kChunk, 'x') + "\r\n";
    return text + "0\r\n\r\n";
}

TEST_F(HttpClient, ResponseBodiesOverTheLimitEndWithBodyLimit)
{
    constexpr int kLargeTransferLimitMs = 30000;
    // Over the limit by 1 MiB, so the chunked and close-delimited cases must actually stream past
    // it.
    const std::size_t over = http_client::kResponseBodyLimit + 1024 * 1024;
    const struct
    {
        const char* name;
        std::string raw;
    } cases[] = {
        {"declared 10^12 bytes", rawResponse("Content-Length: 1000000000000\r\n", std::string(1000, 'x'))},
        {"declared 50 MB, a few sent", rawResponse("Content-Length: 52428800\r\n", std::string(1000, 'x'))},
        {"chunked past the limit", rawResponse("Transfer-Encoding: chunked\r\n", chunked(over))},
        {"close-delimited past the limit", rawResponse("Connection: close\r\n", std::string(over, 'x'))},
    };
    for (const auto& c : cases) {
        Reply reply = Reply::withEnding(Ending::Raw);
        reply.body = c.raw;
        simulator.setRoute("GET", "/a", reply);
        // Megabytes through the sanitizers on a busy machine: more than a handful of exchanges.
        expectError(finish(get("/a"), kLargeTransferLimitMs), http::error::body_limit);
        EXPECT_TRUE(registrations.empty()) << c.name;
    }
}

// The same three framings, kept small, must each be read to the body "{}".
TEST_F(HttpClient, BodiesWithinTheLimitAreReadWhateverTheirFraming)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n"},
        {"Connection: close\r\n", "{}"},
        {"Content-Length: 2\r\n", "{}"},
    };
    for (const auto& [framing, body] : cases) {
        Reply reply = Reply::withEnding(Ending::Raw);
        reply.body = rawResponse(framing, body);
        simulator.setRoute("GET", "/a", reply);
        const auto result = getNow("/a");
        expectStatus(result, 200);
        if (result && result->has_value()) {
            EXPECT_EQ(result->value().body(), "{}") << framing;
        }
    }
}

// An error page is read only as far as its beginning, whatever its framing and whatever size it
// announces (more than any other body may have: its status and beginning are what the operator
// reads), and its connection is not used again; a page within that length is read whole and its
// connection kept.
TEST_F(HttpClient, AnErrorPageIsReadOnlyAsFarAsItsBeginning)
{
    // The 7 MiB page is larger than the part the client keeps from an error body.
    const std::size_t pageSize = 7 * 1024 * 1024;
    const std::string page(pageSize, 'x');
    // Enough for the beginning read; the peer closes after it.
    const std::string beginning(http_client::kErrorBodyKept + 4096, 'x');
    const auto errorResponse = [](const std::string& framing, const std::string& body) {
        return "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n" + framing + "\r\n" + body;
    };
    const struct
    {
        const char* name;
        std::string raw;
    } cases[] = {
        {"declared length", errorResponse("Content-Length: " + std::to_string(pageSize) + "\r\n", page)},
        {"chunked", errorResponse("Transfer-Encoding: chunked\r\n", chunked(pageSize))},
        {"close-delimited", errorResponse("Connection: close\r\n", page)},
        {"declared 9 MiB", errorResponse("Content-Length: 9437184\r\n", beginning)},
        {"declared 2^62 bytes", errorResponse("Content-Length: 4611686018427387904\r\n", beginning)},
        {"a chunk of ffffffffff bytes", errorResponse("Transfer-Encoding: chunked\r\n", "ffffffffff\r\n" + beginning)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = Reply::withEnding(Ending::Raw);
        reply.body = c.raw;
        simulator.setRoute("GET", "/a", reply);
        const auto result = getNow("/a");
        expectStatus(result, 500);
        if (result && result->has_value()) {
            // Whatever the framing or announced size, exactly kErrorBodyKept bytes are kept, and
            // the cut connection is not reusable afterwards.
            EXPECT_EQ(result->value().body(), std::string(http_client::kErrorBodyKept, 'x'));
        }
        EXPECT_FALSE(line.reusable_for(resolved));
    }

    // A short 503 is read whole; the accepted count stays the same across the next exchange, so
    // its connection is reused.
    simulator.setRoute("GET", "/b", Reply::text("short", 503));
    expectStatus(getNow("/b"), 503);
    EXPECT_TRUE(line.reusable_for(resolved));
    const std::size_t connections = simulator.connections().accepted;
    expectStatus(getNow("/b"), 503);
    EXPECT_EQ(simulator.connections().accepted, connections);
}

// A Digest challenge needs its header alone: of its body no more is read than of an error page,
// whatever size it announces, and the answer goes on a new connection when the body was cut.
TEST_F(HttpClient, AChallengesBodyIsReadOnlyAsFarAsItsBeginning)
{
    // The nonce string is used as given; the test only needs the challenge to be well formed.
    const std::string challenge = R"(Digest realm="Kestra", nonce="bm9uY2U=", qop="auth")";
    Reply large = Reply::text(std::string(7 * 1024 * 1024, 'x'), 401);
    large.headers = {{"WWW-Authenticate", challenge}};
    Reply announced = Reply::withEnding(Ending::Raw);
    announced.body = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + challenge
                     + "\r\nContent-Length: 9437184\r\n\r\n" + std::string(http_client::kErrorBodyKept + 4096, 'x');
    for (const auto& [name, first] : {std::pair<const char*, Reply>{"a body of 7 MiB", large},
                                      std::pair<const char*, Reply>{"a body announced as 9 MiB", announced}}) {
        SCOPED_TRACE(name);
        // The first reply is the challenge with its large body; the second is served to the
        // answered request.
        simulator.setRoute("GET", "/a", std::vector<Reply>{first, Reply::json("{}")});
        const std::size_t connections = simulator.connections().accepted;
        const auto result = getNow("/a");
        expectStatus(result, 200);
        const auto log = simulator.requests();
        ASSERT_GE(log.size(), 2u);
        EXPECT_TRUE(log.back().header("Authorization").has_value()) << "the challenge was answered";
        // Two new connections: the challenge's connection is dropped after its cut body, and the
        // answer goes on a fresh one.
        EXPECT_EQ(simulator.connections().accepted, connections + 2) << "the cut challenge's connection was used again";
        // Closing the lane makes the next case start without a kept connection, so its count also
        // rises by exactly two.
        line.close();
    }
}

// An operation whose own work throws out of the I/O context's run (as Beast's body reservation
// does for an absurd announced length when nothing limits it): its handler is destroyed unrun.
struct ThrowingOperation : http_client::operation_awaitable<std::size_t>
{
    // m_start receives the awaiting coroutine's handle. It posts to io a function that holds the
    // completion built from the result slot, that handle and io's executor, and the function
    // throws bad_alloc without calling the completion.
    explicit ThrowingOperation(boost::asio::io_context& io)
    {
        m_start = [slot = m_result, &io](std::coroutine_handle<> h) {
            boost::asio::post(io, [handler = completion(slot, h, io.get_executor())]() mutable -> void {
                throw std::bad_alloc();
            });
        };
    }
};

QCoro::Task<http_client::expected<std::size_t, error_code>> awaitThrowing(boost::asio::io_context& io)
{
    // Wraps the awaitable in a QCoro task so that finish can drive it like an exchange.
    co_return co_await ThrowingOperation(io);
}

// The waiter still gets an error, at once, instead of waiting forever for a resumption that the
// exception took away (and with it cancel and quit, which wait for the exchange to end).
TEST_F(HttpClient, AnExceptionInsideAnOperationEndsItWithAnError)
{
    MessageCapture capture;
    QElapsedTimer clock;
    clock.start();
    // The outer optional shows the task ended; the inner value must hold exchange_failed, reached
    // well within kFinishLimitMs.
    const auto result = finish(awaitThrowing(io));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), http_client::exchange_failed());
    EXPECT_LT(clock.elapsed(), kFinishLimitMs);
}

TEST_F(HttpClient, ASlowAnswerWithinTheLimitIsKept)
{
    Reply reply = Reply::json("{}");
    // A 100 ms delay against a 2 s limit must still give 200.
    reply.delay = 100ms;
    simulator.setRoute("GET", "/a", reply);
    ctx.time_limit = 2s;
    expectStatus(getNow("/a"), 200);
}

TEST_F(HttpClient, ASilentServerEndsWithTheTimeLimit)
{
    // The slow answer comes well within the limit however busy the machine.
    constexpr auto kLimit = 500ms;
    simulator.setRoute("GET", "/a", Reply::withEnding(Ending::NeverAnswer));
    Reply slow = Reply::json("{}");
    slow.delay = 100ms;
    simulator.setRoute("GET", "/slow", slow);
    ctx.time_limit = kLimit;

    // The lane's limit holds for each exchange after one it ended and after one that met it.
    for (const char* target : {"/a", "/slow", "/slow", "/a"}) {
        SCOPED_TRACE(target);
        QElapsedTimer clock;
        clock.start();
        const auto result = getNow(target);
        if (std::string_view(target) == "/a")
            expectError(result, boost::beast::error::timeout);
        else
            expectStatus(result, 200);
        EXPECT_LT(clock.elapsed(), 6 * kLimit.count());
    }
    // Neither time-outs nor normal ends may leave a registration behind.
    EXPECT_TRUE(registrations.empty());
}

TEST_F(HttpClient, CancellingEndsEachStageWithOperationAborted)
{
    FullBacklogListener unreachable(io);
    simulator.setRoute("GET", "/silent", Reply::withEnding(Ending::NeverAnswer));
    boost::beast::multi_buffer large;
    // 64 << 20 is 64 MiB, so the write stays pending while the simulator is stalled.
    boost::beast::ostream(large) << std::string(64 << 20, 'x'); // far more than the socket buffers hold

    struct Stage
    {
        const char* name;
        std::function<QCoro::Task<Result>()> start;
        std::function<bool()> reached;
    };
    const Stage stages[] = {
        {"connect",
         [&] {
             return http_client::digest_request(ctx, line, unreachable.endpoints(), "127.0.0.1", http::verb::get, "/",
                                                "", 0, "");
         },
         [&] { return registrations.size() == 1; }},
        {"write",
         [&] {
             // Stalling stops the simulator from reading, so the write blocks partway;
             // stalledBytes shows some bytes arrived. The read stage must undo the stall.
             simulator.setStalled(true);
             return http_client::digest_request(ctx, line, resolved, simulator.host(), http::verb::post, "/upload",
                                                "application/octet-stream", large.size(), large);
         },
         [&] { return simulator.stalledBytes() > 0; }},
        {"read",
         [&] {
             simulator.setStalled(false);
             return get("/silent");
         },
         [&] { return simulator.requestCount() == 1; }},
    };
    // The stages run in order on the shared context and lane. In each, the stage must be reached
    // with no result yet; cancel_all must then end it with operation_aborted and leave no
    // registration.
    for (const Stage& stage : stages) {
        std::optional<Result> result;
        // waiter keeps the task running and must live until the result is stored, which is why it
        // is held for the whole loop body.
        auto waiter = storeResult(stage.start(), &result);
        ASSERT_TRUE(waitUntil(stage.reached, kFinishLimitMs)) << stage.name;
        EXPECT_FALSE(result.has_value()) << stage.name;

        http_client::cancel_all(ctx);
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, kFinishLimitMs)) << stage.name;
        expectError(result, boost::asio::error::operation_aborted);
        EXPECT_TRUE(registrations.empty()) << stage.name;
    }
}

TEST_F(HttpClient, AnEmptyEndpointListFailsToConnect)
{
    // An empty endpoint list cannot be connected to and gives not_found without leaving a
    // registration.
    const auto result = finish(http_client::digest_request(ctx, line, {}, "127.0.0.1", http::verb::get, "/", "", 0, ""));
    expectError(result, boost::asio::error::not_found);
    EXPECT_TRUE(registrations.empty());
}

TEST_F(HttpClient, ResolvesNumericAddressesAndReportsFailures)
{
    // A numeric host and port resolve to exactly one endpoint with port 8080.
    const auto found = finish(http_client::resolve_address(ctx, "127.0.0.1", "8080"));
    ASSERT_TRUE(found && found->has_value());
    ASSERT_EQ(found->value().size(), 1u);
    EXPECT_EQ(found->value().begin()->endpoint().port(), 8080);

    // A service name that does not exist must fail to resolve, and no registration may remain
    // afterwards.
    const auto failed = finish(http_client::resolve_address(ctx, "127.0.0.1", "no-such-service-velotrim"));
    ASSERT_TRUE(failed.has_value());
    EXPECT_FALSE(failed->has_value());
    EXPECT_TRUE(registrations.empty());
}

} // namespace
