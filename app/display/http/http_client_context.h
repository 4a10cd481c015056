#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

namespace http_client {

class cancel_registration;

// The operations in flight that cancel_all can reach. The owner of a context keeps the set.
using cancel_set = std::set<cancel_registration*>;

// How long an exchange may take, from the moment it was asked for to the end of its response
// (connecting, writing, a Digest challenge and its answer, reading), before it fails with
// boost::beast::error::timeout. A processor that accepts and then stays silent must not hang its
// caller. An exchange that waited for a lane while the server kept answering has the limit from
// the answer that freed its lane (see lane_pool).
inline constexpr std::chrono::seconds kExchangeTimeLimit{10};

// The largest response body read, but for an error page's (kErrorBodyKept). A larger declared
// Content-Length is refused before any of the body is read or reserved; chunked and
// close-delimited bodies are counted as they arrive.
inline constexpr std::uint64_t kResponseBodyLimit = 8 * 1024 * 1024;

// The most of an error page (a status of 400 or more, a Digest challenge among them) that is read,
// whatever size it announces: callers show only its beginning, and a failing server, or a proxy
// before it, may send an error page of megabytes on every request. The rest is never read, and
// its connection is closed.
inline constexpr std::size_t kErrorBodyKept = 16 * 1024;

// The client state of one processor: where its I/O runs, what can be cancelled, the Digest
// credentials and the limits. The challenges are held per lane (http_client_lanes.h). Only ever
// touched on the thread that runs ioc.
struct context
{
    explicit context(boost::asio::io_context& ioContext, cancel_set* registrations = nullptr)
        : ioc(ioContext)
        , cancellables(registrations)
    {
    }

    boost::asio::io_context& ioc;
    cancel_set* cancellables = nullptr;

    std::string username;
    std::string password;

    std::chrono::steady_clock::duration time_limit = kExchangeTimeLimit;
    std::uint64_t body_limit = kResponseBodyLimit;
};

} // namespace http_client
