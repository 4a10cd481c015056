/*
 * Runs a scriptable HTTP/1.1 server on a loopback port, on its own io_context thread, for testing
 * a client. Each accepted socket becomes a Session that parses a request and hands it to
 * Impl::decide. Under one mutex, decide logs the request, checks optional Digest authentication
 * and picks a route reply, a handler result or a 404. The session then ends the exchange as the
 * Reply says: answer, close, truncated body, silence or raw bytes. Between requests on a kept
 * connection the session can end its idle time by timer or as the next request arrives. The
 * setters and log queries take that mutex; stalledBytes asks the server thread instead.
 */
#include "support/ProcessorSimulator.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long stalledBytes waits for the server thread to count; after that it reports 0.
constexpr std::chrono::seconds kQueryLimit{5};

char lower(char c)
{
    // ASCII-only lowering that does not depend on locale, as header names and Digest parameter
    // names need.
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Lowercase hex of the MD5, the form in which Digest hashes are concatenated and compared.
std::string md5Hex(const std::string& text)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Md5).toHex().toStdString();
}

// Wraps the value in double quotes and backslash-escapes any quote or backslash, so ab"c becomes
// "ab\"c".
std::string quoted(std::string_view value)
{
    std::string text = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\')
            text += '\\';
        text += c;
    }
    return text + '"';
}

// The parameters of an Authorization value "Digest name=value, name="value", ...", with quoted
// values unescaped. Nothing when the scheme is not Digest or the syntax is broken.
std::optional<std::map<std::string, std::string>> parseAuthorization(std::string_view text)
{
    // The scheme and its trailing space are matched without case, so "digest x=1" passes but
    // "Digest" alone does not.
    constexpr std::string_view scheme = "Digest ";
    if (text.size() < scheme.size() || !equalsIgnoringCase(text.substr(0, scheme.size()), scheme))
        return std::nullopt;
    std::map<std::string, std::string> params;
    std::size_t pos = scheme.size();
    const auto skip = [&](std::string_view chars) {
        while (pos < text.size() && chars.find(text[pos]) != std::string_view::npos)
            ++pos;
    };
    while (true) {
        // Spaces, tabs and commas between parameters are skipped; reaching the end returns what
        // has been found so far, so an empty list gives an empty map.
        skip(" \t,");
        if (pos >= text.size())
            return params;
        const std::size_t equals = text.find('=', pos);
        if (equals == std::string_view::npos)
            return std::nullopt;
        std::string name;
        // Names are lowered, so Username and username count as the same parameter, and a repeat of
        // either is refused below.
        for (const char c : text.substr(pos, equals - pos))
            name += lower(c);
        pos = equals + 1;
        std::string value;
        if (pos < text.size() && text[pos] == '"') {
            ++pos;
            while (pos < text.size() && text[pos] != '"') {
                // A backslash takes the next character literally, and a lone backslash at the very
                // end is kept. A quoted value with no closing quote makes the whole value broken.
                if (text[pos] == '\\' && pos + 1 < text.size())
                    ++pos;
                value += text[pos++];
            }
            if (pos >= text.size())
                return std::nullopt;
            ++pos;
        } else {
            // An unquoted value runs to the next comma or the end and keeps its spaces:
            // "algorithm=MD5 , qop=auth" gives "MD5 ".
            const std::size_t end = std::min(text.find(',', pos), text.size());
            value = std::string(text.substr(pos, end - pos));
            pos = end;
        }
        if (params.contains(name))
            return std::nullopt; // a repeated parameter is a broken request
        params[name] = value;
    }
}

// True when one comma-separated element equals item after trimming spaces: "auth, auth-int" offers
// "auth", but "auth-int" alone does not. The <= bound makes the loop visit the last piece, even an
// empty one after a trailing comma.
bool offers(std::string_view list, std::string_view item)
{
    std::size_t pos = 0;
    while (pos <= list.size()) {
        const std::size_t end = std::min(list.find(',', pos), list.size());
        std::string_view piece = list.substr(pos, end - pos);
        while (!piece.empty() && piece.front() == ' ')
            piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == ' ')
            piece.remove_suffix(1);
        if (piece == item)
            return true;
        pos = end + 1;
    }
    return false;
}

} // namespace

// contentType keeps its default here; text() overrides it.
ProcessorSimulator::Reply ProcessorSimulator::Reply::json(std::string body, unsigned status)
{
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

ProcessorSimulator::Reply ProcessorSimulator::Reply::text(std::string body, unsigned status)
{
    Reply reply = json(std::move(body), status);
    reply.contentType = "text/plain";
    return reply;
}

ProcessorSimulator::Reply ProcessorSimulator::Reply::withEnding(Ending ending)
{
    Reply reply;
    reply.ending = ending;
    return reply;
}

// Returns the first header with the name, compared without case; later repeats are not returned,
// and headerCount lets a test see them.
std::optional<std::string> ProcessorSimulator::Request::header(std::string_view name) const
{
    for (const auto& [fieldName, value] : headers) {
        if (equalsIgnoringCase(fieldName, name))
            return value;
    }
    return std::nullopt;
}

std::size_t ProcessorSimulator::Request::headerCount(std::string_view name) const
{
    std::size_t count = 0;
    for (const auto& header : headers)
        count += equalsIgnoringCase(header.first, name) ? 1 : 0;
    return count;
}

// Empty both when the parameter is absent and when the Authorization header is missing or not
// well-formed Digest, so an empty result does not tell these apart.
std::string ProcessorSimulator::Request::authParam(std::string_view name) const
{
    const auto authorization = header("Authorization");
    if (!authorization)
        return {};
    const auto params = parseAuthorization(*authorization);
    if (!params)
        return {};
    const auto it = params->find(std::string(name));
    return it == params->end() ? std::string() : it->second;
}

class ProcessorSimulator::Impl
{
public:
    // Port 0 on loopback lets the system pick a free port. The first accept is queued before the
    // thread starts, and the work guard keeps run() from returning while nothing is pending.
    Impl()
        : m_acceptor(m_ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        m_port = m_acceptor.local_endpoint().port();
        accept();
        m_thread = std::thread([this] { m_ioc.run(); });
    }

    ~Impl()
    {
        // Dropping the guard and then stopping makes run() return even while sessions still wait;
        // their handlers are destroyed with the io_context.
        m_work.reset();
        m_ioc.stop();
        m_thread.join();
    }

    std::uint16_t port() const { return m_port; }

    // What one connection holds between its requests.
    struct Connection
    {
        // Serial from admit, starting at 1; a connection that was never admitted keeps 0.
        std::size_t id = 0;
        std::string nonce; // strict Digest: the nonce issued on this connection
        // Cleared once closed() has run, so the explicit close and the Session destructor lower
        // the open count only once; refused connections start uncounted.
        bool counted = true; // among the open connections
    };

    // What the server answers to a request, decided under the lock; the verdict goes into the
    // log entry. In slow mode the reply waits for its turn as well.
    Reply decide(Request& request, Connection& connection)
    {
        // The reply is chosen first, and that lock is released before any handler or watcher runs;
        // the lock is then taken again for slow mode.
        Reply reply = chooseReply(request, connection);
        std::lock_guard lock(m_mutex);
        if (m_slowStep.count() > 0) {
            const auto now = std::chrono::steady_clock::now();
            // Slow mode spaces replies out: each is due one step after the later of now and the
            // previous due time. With a 100 ms step and three requests at once, the delays are
            // 100, 200 and 300 ms, added to any delay the reply already has.
            m_slowUntil = std::max(m_slowUntil, now) + m_slowStep;
            reply.delay += std::chrono::duration_cast<std::chrono::milliseconds>(m_slowUntil - now);
        }
        return reply;
    }

    Reply chooseReply(Request& request, Connection& connection)
    {
        Handler handler;
        Watcher watcher;
        std::optional<Reply> reply;
        {
            std::lock_guard lock(m_mutex);
            // The request is stamped and logged together with its verdict under the lock, before
            // any callback sees it.
            request.connection = connection.id;
            const std::optional<Reply> refusal = checkDigest(request, connection);
            request.authorized = !refusal;
            if (m_keepLog)
                m_log.push_back(request);
            // Callbacks are copied out and called only after the lock is released, so a watcher or
            // handler may call the simulator's own locking methods without deadlock.
            watcher = m_watcher;
            if (refusal) {
                reply = refusal;
            } else if (const auto route = m_routes.find({request.method, request.target}); route != m_routes.end()) {
                Route& r = route->second;
                // Scripted replies are served in order, and the last one repeats once they run
                // out: with replies A and B, the requests get A, B, B, B. setRoute always stores
                // at least one reply, so size() - 1 is valid.
                reply = r.replies[std::min(r.next, r.replies.size() - 1)];
                ++r.next;
            } else {
                handler = m_handler;
            }
        }
        if (watcher)
            watcher(request);
        if (reply)
            return *reply;
        if (handler)
            return handler(request);
        // With no route and no handler, the request gets a plain 404.
        return Reply::text("not found", 404);
    }

    // Counts a new connection; false when it is over the limit and must be closed at once.
    bool admit(Connection& connection)
    {
        std::lock_guard lock(m_mutex);
        // A limit of 0 means no limit. At the limit, the connection is counted as refused and gets
        // no id.
        if (m_connectionLimit != 0 && m_open >= m_connectionLimit) {
            ++m_counts.refused;
            connection.counted = false;
            return false;
        }
        connection.id = ++m_counts.accepted;
        // peak records the most connections open at the same time.
        m_counts.peak = std::max(m_counts.peak, ++m_open);
        return true;
    }

    void closed(Connection& connection)
    {
        std::lock_guard lock(m_mutex);
        if (connection.counted)
            --m_open;
        connection.counted = false;
    }

    KeepAlive keepAlive() const
    {
        std::lock_guard lock(m_mutex);
        return m_keepAlive;
    }

    bool stalled() const
    {
        std::lock_guard lock(m_mutex);
        return m_stalled;
    }

    // How long a kept connection may stay idle and how its idle time then ends; nothing when it
    // may stay idle.
    std::optional<std::pair<IdleEnd, std::chrono::milliseconds>> idleLimit() const
    {
        std::lock_guard lock(m_mutex);
        // Stay means no idle timer is set, and the stored limit is ignored.
        if (m_idleEnd == IdleEnd::Stay)
            return std::nullopt;
        return std::pair{m_idleEnd, m_idleLimit};
    }

    // The end for the idle time of the connection a request now arrives on, if one is due; once.
    std::optional<IdleEnd> takeRace()
    {
        std::lock_guard lock(m_mutex);
        // The race armed by raceNextRequest is consumed by the first session that sees request
        // bytes arrive after an idle wait, and is then cleared.
        return std::exchange(m_race, std::nullopt);
    }

    void idleEnded()
    {
        std::lock_guard lock(m_mutex);
        ++m_idleEnds;
    }

    void replied()
    {
        std::lock_guard lock(m_mutex);
        ++m_replies;
    }

    mutable std::mutex m_mutex; // guards everything below it
    std::optional<Digest> m_digest;
    // One serial feeds both the shared nonce and the strict per-connection nonces, so the nonces
    // made differ until the serial wraps at 10000.
    unsigned m_nonceSerial = 1;
    std::string m_nonce = makeNonce(1);
    struct Route
    {
        std::vector<Reply> replies;
        std::size_t next = 0;
    };
    // Keyed by the exact method and target strings; any query string is part of the target.
    std::map<std::pair<std::string, std::string>, Route> m_routes;
    Handler m_handler;
    Watcher m_watcher;
    bool m_keepLog = true;
    bool m_stalled = false;
    std::vector<Request> m_log;
    KeepAlive m_keepAlive = KeepAlive::On;
    std::size_t m_connectionLimit = 0;
    std::size_t m_open = 0;
    Connections m_counts;
    std::chrono::milliseconds m_slowStep{0};
    std::chrono::steady_clock::time_point m_slowUntil;
    IdleEnd m_idleEnd = IdleEnd::Stay;
    std::chrono::milliseconds m_idleLimit{0};
    std::optional<IdleEnd> m_race; // the end due for the next request on a kept connection
    std::size_t m_idleEnds = 0;
    std::size_t m_replies = 0;
    std::map<std::string, std::uint64_t> m_nonceCounts; // strict Digest: the last count of each nonce

    static std::string makeNonce(unsigned serial)
    {
        // 17 bytes, so the base64 text ends in "=" as a standard server's often does.
        char raw[32];
        std::snprintf(raw, sizeof raw, "kestra-nonce-%04u", serial % 10000);
        return QByteArray(raw).toBase64().toStdString();
    }

    // Builds the WWW-Authenticate value. qop and opaque appear only when configured, algorithm
    // appears unquoted, and stale=true is added when the client's response was right but its nonce
    // was not the current one.
    std::string challenge(const std::string& nonce, bool stale) const
    {
        const Digest& d = *m_digest;
        std::string value = "Digest realm=" + quoted(d.realm);
        if (!d.qop.empty())
            value += ", qop=" + quoted(d.qop);
        value += ", nonce=" + quoted(nonce);
        if (d.opaque)
            value += ", opaque=" + quoted(*d.opaque);
        if (!d.algorithm.empty())
            value += ", algorithm=" + d.algorithm;
        if (stale)
            value += ", stale=true";
        return value;
    }

    // Nothing when the request may pass; otherwise the 401 to send. Caller holds the lock.
    std::optional<Reply> checkDigest(const Request& request, Connection& connection)
    {
        if (!m_digest)
            return std::nullopt;
        const Digest& d = *m_digest;
        // A strict server gives each connection its own nonce on its first request, so a nonce
        // from one connection fails as stale on another.
        if (d.strict && connection.nonce.empty())
            connection.nonce = makeNonce(++m_nonceSerial);
        const std::string& current = d.strict ? connection.nonce : m_nonce;
        bool stale = false;
        if (const auto authorization = request.header("Authorization")) {
            const auto p = parseAuthorization(*authorization);
            // A correct response made with an old nonce gets a 401 marked stale. A wrong response
            // or a broken header gets a plain challenge.
            if (p && verify(*p, request)) {
                if (p->at("nonce") != current)
                    stale = true;
                else if (!d.strict || nextCount(current, *p))
                    return std::nullopt;
            }
        }
        // Any configured earlier challenges come first, each as its own header, so a client must
        // pick the Digest challenge from among several.
        Reply refusal = Reply::text("Unauthorized", 401);
        for (const std::string& other : d.challengesBefore)
            refusal.headers.emplace_back("WWW-Authenticate", other);
        refusal.headers.emplace_back("WWW-Authenticate", challenge(current, stale));
        return refusal;
    }

    // A strict server's replay check: the count must be the one after the nonce's last.
    bool nextCount(const std::string& nonce, const std::map<std::string, std::string>& p)
    {
        if (m_digest->qop.empty())
            return true; // without qop there is no count
        // A nonce never seen starts at 0, so its first request must carry nc=00000001. A repeated
        // or skipped count fails, and the count only advances on success. verify has already
        // checked that nc is eight hex digits, so stoull parses it cleanly.
        std::uint64_t& last = m_nonceCounts[nonce];
        const auto nc = p.find("nc");
        if (nc == p.end() || std::stoull(nc->second, nullptr, 16) != last + 1)
            return false;
        ++last;
        return true;
    }

    // The response hash and every parameter it depends on, except the nonce's freshness.
    bool verify(const std::map<std::string, std::string>& p, const Request& request) const
    {
        const Digest& d = *m_digest;
        const auto get = [&p](const char* name) {
            const auto it = p.find(name);
            return it == p.end() ? std::string() : it->second;
        };
        // The uri parameter must equal the request target exactly, query included.
        if (get("username") != d.username || get("realm") != d.realm || get("uri") != request.target
            || get("nonce").empty())
            return false;
        // As a standard server: the opaque comes back unchanged when one was sent, and not at all
        // (not even empty) when none was.
        if (d.opaque ? (!p.contains("opaque") || p.at("opaque") != *d.opaque) : p.contains("opaque"))
            return false;
        // A missing algorithm means MD5; any other name, including md5 in lowercase, is refused.
        if (!get("algorithm").empty() && get("algorithm") != "MD5")
            return false;
        // HA1 is MD5(username:realm:password) and HA2 is MD5(method:target), using the request's
        // own method.
        const std::string ha1 = md5Hex(d.username + ':' + d.realm + ':' + d.password);
        const std::string ha2 = md5Hex(request.method + ':' + request.target);
        std::string expected;
        // Without a configured qop, the client must not send one, and the response is
        // MD5(HA1:nonce:HA2).
        if (d.qop.empty()) {
            if (!get("qop").empty())
                return false;
            expected = md5Hex(ha1 + ':' + get("nonce") + ':' + ha2);
        } else {
            const std::string nc = get("nc");
            // nc must be exactly eight lowercase hex digits, such as 00000001; uppercase digits
            // are refused.
            const bool ncValid = nc.size() == 8 && nc.find_first_not_of("0123456789abcdef") == std::string::npos;
            if (get("qop") != "auth" || !offers(d.qop, "auth") || !ncValid || get("cnonce").empty())
                return false;
            // With qop=auth, the response is MD5(HA1:nonce:nc:cnonce:auth:HA2). Only auth is
            // accepted, even when the configured list offers more.
            expected = md5Hex(ha1 + ':' + get("nonce") + ':' + nc + ':' + get("cnonce") + ":auth:" + ha2);
        }
        return get("response") == expected;
    }

    class Session;
    void accept();

    // Declared after the mutex and the state, so sessions destroyed along with the io_context can
    // still lock and call closed().
    asio::io_context m_ioc;
    asio::executor_work_guard<asio::io_context::executor_type> m_work = asio::make_work_guard(m_ioc);
    tcp::acceptor m_acceptor;
    // Stalled sockets stay open and are never read, so the client's bytes pile up for stalledBytes
    // to count.
    std::vector<tcp::socket> m_stalledSockets; // server thread only
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

// One connection: read a request, answer as scripted, and read the next one while the connection
// is kept; close when it is not.
class ProcessorSimulator::Impl::Session : public std::enable_shared_from_this<Session>
{
public:
    // The session owns its socket and is kept alive only by the shared_ptr that each pending
    // handler captures.
    Session(tcp::socket socket, ProcessorSimulator::Impl& server, Connection connection)
        : m_socket(std::move(socket))
        , m_server(server)
        , m_timer(m_socket.get_executor())
        , m_connection(std::move(connection))
    {
    }

    // Runs when the last pending handler lets go. closed() ignores a second call, so a session
    // that was already closed is not uncounted twice.
    ~Session() { m_server.closed(m_connection); }

    void start()
    {
        // A fresh parser is used for each request, since a beast parser handles one message. The
        // buffer persists, so bytes the client sent ahead after the previous request are kept. The
        // body limit is lifted so large bodies are read whole.
        m_parser.emplace();
        m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        // A read error, including the client closing, ends the session without a reply.
        http::async_read(m_socket, m_buffer, *m_parser, [self = shared_from_this()](error_code ec, std::size_t) {
            if (!ec)
                self->handle();
            else
                self->close();
        });
    }

private:
    void handle()
    {
        const auto& message = m_parser->get();
        ProcessorSimulator::Request request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        request.body = message.body();
        request.received = std::chrono::steady_clock::now();
        // Kept for answer(): whether the client's request allows the connection to stay open.
        m_clientKeeps = message.keep_alive();
        m_reply = m_server.decide(request, m_connection);

        // A delayed reply waits on the session's timer. If the wait reports an error, end() never
        // runs and the session is dropped unanswered.
        if (m_reply.delay.count() > 0) {
            m_timer.expires_after(m_reply.delay);
            m_timer.async_wait([self = shared_from_this()](error_code ec) {
                if (!ec)
                    self->end();
            });
        } else {
            end();
        }
    }

    void end()
    {
        using Ending = ProcessorSimulator::Ending;
        switch (m_reply.ending) {
        case Ending::Answer:
            answer();
            break;
        case Ending::CloseWithoutAnswer:
            close();
            break;
        case Ending::TruncatedBody:
            truncate();
            break;
        case Ending::NeverAnswer:
            idle();
            break;
        case Ending::Raw:
            // Raw sends the body bytes exactly as given, with no status line or headers added,
            // then closes.
            asio::async_write(m_socket, asio::buffer(m_reply.body), [self = shared_from_this()](error_code, std::size_t) {
                self->close();
            });
            break;
        }
    }

    void answer()
    {
        using KeepAlive = ProcessorSimulator::KeepAlive;
        const KeepAlive keepAlive = m_server.keepAlive();
        // promised means the response says keep-alive, which needs both a server setting other
        // than Off and a client that allows it. kept means the connection really stays open, which
        // only On gives. Any other setting that is not Off promises keep-alive and then closes
        // after the reply.
        const bool promised = keepAlive != KeepAlive::Off && m_clientKeeps;
        const bool kept = promised && keepAlive == KeepAlive::On;
        m_response = {};
        m_response.result(m_reply.status);
        m_response.version(11);
        if (!m_reply.contentType.empty())
            m_response.set(http::field::content_type, m_reply.contentType);
        for (const auto& [name, value] : m_reply.headers)
            m_response.insert(name, value);
        m_response.body() = m_reply.body;
        m_response.keep_alive(promised);
        // Fills in Content-Length from the body and the Connection header from keep_alive.
        m_response.prepare_payload();
        if (promised && !kept)
            holdUntilClose();
        http::async_write(m_socket, m_response, [self = shared_from_this(), kept](error_code ec, std::size_t) {
            // Only a fully written reply counts toward repliesSent.
            if (!ec)
                self->m_server.replied();
            if (!ec && kept)
                self->awaitNext();
            else
                self->close();
        });
    }

    // Holds what is written back until the close, so that the reply and the close leave in one
    // segment: the client sees the connection closed as soon as it has the reply, as one whose
    // idle limit ran out before the next request rather than one whose close races it.
    void holdUntilClose()
    {
        const int on = 1;
        ::setsockopt(m_socket.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    }

    // Waits for the next request on a kept connection, and ends its idle time first when the
    // server is told to: after the idle limit, or as the request arrives.
    void awaitNext()
    {
        // Each idle wait starts unresolved. Whichever of the timer and the readiness wait runs
        // first sets m_idleOver, and the other one returns.
        m_idleOver = false;
        if (const auto limit = m_server.idleLimit()) {
            m_timer.expires_after(limit->second);
            m_timer.async_wait([self = shared_from_this(), end = limit->first](error_code ec) {
                if (!ec)
                    self->idleTimeUp(end);
            });
        }
        // Waits for readiness only and consumes no bytes, so start() can still parse the whole
        // next request.
        m_socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) { self->arriving(ec); });
    }

    void idleTimeUp(ProcessorSimulator::IdleEnd end)
    {
        if (m_idleOver)
            return;
        m_idleOver = true;
        error_code ignored;
        m_socket.cancel(ignored); // the wait for the next request ends unheeded
        endIdle(end);
    }

    // The next request's first bytes (or the client's close) have arrived.
    void arriving(error_code ec)
    {
        if (m_idleOver)
            return;
        m_idleOver = true;
        m_timer.cancel();
        error_code ignored;
        // Available data means a request is coming, and only then is an armed race used. Without
        // data, the readiness came from the client's close or an error, and start() lets the read
        // report it.
        if (!ec && m_socket.available(ignored) > 0) {
            if (const auto race = m_server.takeRace()) {
                endIdle(*race);
                return;
            }
        }
        start();
    }

    void endIdle(ProcessorSimulator::IdleEnd end)
    {
        using IdleEnd = ProcessorSimulator::IdleEnd;
        switch (end) {
        case IdleEnd::Stay:
            start();
            break;
        case IdleEnd::Close:
            close();
            // idleEnded counts every idle end the session carried out, of any kind.
            m_server.idleEnded();
            break;
        case IdleEnd::Timeout408:
            // Content-Length 15 matches the body "Request Timeout". After sending, the write side
            // is shut, and the session keeps reading and dropping the client's bytes until the
            // client closes, instead of closing the socket itself.
            m_raw = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                    "Content-Length: 15\r\n\r\nRequest Timeout";
            asio::async_write(m_socket, asio::buffer(m_raw), [self = shared_from_this()](error_code ec, std::size_t) {
                error_code ignored;
                self->m_socket.shutdown(tcp::socket::shutdown_send, ignored);
                self->m_server.idleEnded();
                if (!ec)
                    self->idle();
            });
            break;
        case IdleEnd::StrayReply: {
            // A reply that follows the stray one goes out when it is written, not held back until
            // the client acknowledges the stray one.
            error_code ignored;
            m_socket.set_option(tcp::no_delay(true), ignored);
            // An unsolicited response sent while no request is waiting; afterwards the session
            // reads requests as usual.
            m_raw = "HTTP/1.1 " + std::to_string(ProcessorSimulator::kStrayStatus) + " No Content\r\n\r\n";
            asio::async_write(m_socket, asio::buffer(m_raw), [self = shared_from_this()](error_code ec, std::size_t) {
                self->m_server.idleEnded();
                if (!ec)
                    self->start();
                else
                    self->close();
            });
            break;
        }
        }
    }

    void truncate()
    {
        // Announces at least 2 bytes and sends half of that, so the body always arrives cut short:
        // a 10-byte body announces 10 and sends 5, and an empty one announces 2 and sends none.
        // The reason phrase is OK whatever the status.
        const std::size_t announced = std::max<std::size_t>(m_reply.body.size(), 2);
        m_raw = "HTTP/1.1 " + std::to_string(m_reply.status) + " OK\r\nContent-Length: " + std::to_string(announced)
                + "\r\nConnection: close\r\n\r\n" + m_reply.body.substr(0, announced / 2);
        asio::async_write(m_socket, asio::buffer(m_raw), [self = shared_from_this()](error_code, std::size_t) {
            self->close();
        });
    }

    // Reads and drops whatever comes until the client closes.
    void idle()
    {
        // Each read re-arms until an error such as end of stream; the session is then released,
        // and its socket closes when it is destroyed.
        m_socket.async_read_some(asio::buffer(m_scratch), [self = shared_from_this()](error_code ec, std::size_t) {
            if (!ec)
                self->idle();
        });
    }

    void close()
    {
        error_code ignored;
        // Shutting the send side before closing ends the stream after any data already written.
        // Errors are ignored because the peer may have gone already.
        m_socket.shutdown(tcp::socket::shutdown_send, ignored);
        m_socket.close(ignored);
        m_server.closed(m_connection);
    }

    tcp::socket m_socket;
    ProcessorSimulator::Impl& m_server;
    asio::steady_timer m_timer;
    Connection m_connection;
    bool m_clientKeeps = false;
    bool m_idleOver = false; // the present idle time has ended, by its limit or by a request
    boost::beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    ProcessorSimulator::Reply m_reply;
    http::response<http::string_body> m_response;
    std::string m_raw;
    std::array<char, 4096> m_scratch{};
};

void ProcessorSimulator::Impl::accept()
{
    // Each accept re-arms itself; any error ends the accept loop.
    m_acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        if (ec)
            return;
        Connection connection;
        // A stalled server accepts the socket and keeps it, but never reads it and never counts it
        // as a connection.
        if (stalled()) {
            m_stalledSockets.push_back(std::move(socket));
        } else if (!admit(connection)) {
            error_code ignored;
            socket.close(ignored);
        } else {
            std::make_shared<Session>(std::move(socket), *this, std::move(connection))->start();
        }
        accept();
    });
}

ProcessorSimulator::ProcessorSimulator()
    : m_impl(std::make_unique<Impl>())
{
}

ProcessorSimulator::~ProcessorSimulator() = default;

std::uint16_t ProcessorSimulator::port() const
{
    return m_impl->port();
}

std::string ProcessorSimulator::address() const
{
    return std::string(host()) + ':' + std::to_string(port());
}

void ProcessorSimulator::requireDigest()
{
    requireDigest(Digest{});
}

void ProcessorSimulator::requireDigest(Digest digest)
{
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_digest = std::move(digest);
}

void ProcessorSimulator::allowAnonymous()
{
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_digest.reset();
}

// Only the shared nonce changes, which is used when Digest is not strict. A client still using the
// old nonce gets a 401 marked stale.
void ProcessorSimulator::rotateNonce()
{
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_nonce = Impl::makeNonce(++m_impl->m_nonceSerial);
}

std::string ProcessorSimulator::nonce() const
{
    std::lock_guard lock(m_impl->m_mutex);
    return m_impl->m_nonce;
}

void ProcessorSimulator::setRoute(std::string method, std::string target, std::vector<Reply> replies)
{
    // An empty list becomes a single 404, which keeps every route's replies non-empty, as
    // chooseReply needs.
    if (replies.empty())
        replies.push_back(Reply::text("not found", 404));
    std::lock_guard lock(m_impl->m_mutex);
    // Replacing a route restarts its sequence at the first reply.
    m_impl->m_routes[{std::move(method), std::move(target)}] = Impl::Route{std::move(replies), 0};
}

void ProcessorSimulator::setRoute(std::string method, std::string target, Reply reply)
{
    setRoute(std::move(method), std::move(target), std::vector<Reply>{std::move(reply)});
}

void ProcessorSimulator::setHandler(Handler handler)
{
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_handler = std::move(handler);
}

void ProcessorSimulator::watchRequests(Watcher watcher, bool keepLog)
{
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_watcher = std::move(watcher);
    // With keepLog false, requests still reach the watcher but are no longer stored, so requests()
    // and accepted() stop growing.
    m_impl->m_keepLog = keepLog;
}

void ProcessorSimulator::setStalled(bool stalled)
{
    std::lock_guard lock(m_impl->m_mutex);
    // Applies only to connections accepted afterwards; existing sessions keep serving.
    m_impl->m_stalled = stalled;
}

void ProcessorSimulator::setKeepAlive(KeepAlive keepAlive)
{
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_keepAlive = keepAlive;
}

void ProcessorSimulator::setConnectionLimit(std::size_t limit)
{
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_connectionLimit = limit;
}

void ProcessorSimulator::setSlow(std::chrono::milliseconds perRequest)
{
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_slowStep = perRequest;
}

ProcessorSimulator::Connections ProcessorSimulator::connections() const
{
    std::lock_guard lock(m_impl->m_mutex);
    return m_impl->m_counts;
}

void ProcessorSimulator::setIdleEnd(IdleEnd end, std::chrono::milliseconds idle)
{
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_idleEnd = end;
    // Read by each session when it starts an idle wait, so a change takes effect from the next
    // idle time.
    m_impl->m_idleLimit = idle;
}

void ProcessorSimulator::raceNextRequest(IdleEnd end)
{
    std::lock_guard lock(m_impl->m_mutex);
    // Armed once, and consumed by the next request that arrives on a kept, idle connection.
    m_impl->m_race = end;
}

std::size_t ProcessorSimulator::idleEnds() const
{
    std::lock_guard lock(m_impl->m_mutex);
    return m_impl->m_idleEnds;
}

std::size_t ProcessorSimulator::repliesSent() const
{
    std::lock_guard lock(m_impl->m_mutex);
    return m_impl->m_replies;
}

std::vector<ProcessorSimulator::Request> ProcessorSimulator::requests() const
{
    std::lock_guard lock(m_impl->m_mutex);
    return m_impl->m_log;
}

// Only requests that passed authentication, matched on the exact method and target.
std::vector<ProcessorSimulator::Request> ProcessorSimulator::accepted(std::string_view method,
                                                                    std::string_view target) const
{
    std::vector<Request> found;
    std::lock_guard lock(m_impl->m_mutex);
    for (const Request& request : m_impl->m_log) {
        if (request.authorized && request.method == method && request.target == target)
            found.push_back(request);
    }
    return found;
}

std::size_t ProcessorSimulator::requestCount() const
{
    std::lock_guard lock(m_impl->m_mutex);
    return m_impl->m_log.size();
}

std::size_t ProcessorSimulator::stalledBytes() const
{
    // The stalled sockets belong to the server thread, so the count is posted there and its result
    // awaited. The promise is shared so the posted task can still set it after this call has given
    // up and returned 0.
    auto total = std::make_shared<std::promise<std::size_t>>();
    std::future<std::size_t> result = total->get_future();
    asio::post(m_impl->m_ioc, [this, total] {
        std::size_t bytes = 0;
        for (tcp::socket& socket : m_impl->m_stalledSockets) {
            error_code ignored;
            bytes += socket.available(ignored);
        }
        total->set_value(bytes);
    });
    if (result.wait_for(kQueryLimit) != std::future_status::ready)
        return 0;
    return result.get();
}
