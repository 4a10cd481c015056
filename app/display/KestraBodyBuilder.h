#pragma once

#include <boost/asio/io_context.hpp>

#include <QThreadPool>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <string>

// Writes request bodies that grow with the wall (a whole wall's LDM gains is megabytes of text)
// on a thread of its own, so that the display's thread keeps drawing frames meanwhile.
//
// Order: the bodies are written one at a time in the order asked for, and each waiting coroutine
// is resumed on the I/O context in that same order, so requests started right on resumption go
// out in the order their bodies were asked for, even when a second one is asked for while the
// first is being written (the waits nest).
//
// A body's function runs on the builder's thread: it must use only what it owns (copies; Qt's
// implicitly shared values are safe to read there). Written bodies end in bounded time, so
// waiting for them needs no cancellation; the builder waits for the body being written when it
// goes.
class KestraBodyBuilder
{
public:
    using Write = std::function<std::string()>;

    explicit KestraBodyBuilder(boost::asio::io_context& ioContext);
    ~KestraBodyBuilder();

    KestraBodyBuilder(const KestraBodyBuilder&) = delete;
    KestraBodyBuilder& operator=(const KestraBodyBuilder&) = delete;

    class Awaiter
    {
    public:
        Awaiter(KestraBodyBuilder& builder, Write write);
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiting);
        // The body; what its function threw is thrown here.
        std::string await_resume();

    private:
        struct Outcome
        {
            std::string body;
            std::exception_ptr failure;
        };
        KestraBodyBuilder& m_builder;
        Write m_write;
        std::shared_ptr<Outcome> m_outcome = std::make_shared<Outcome>();
    };

    // co_await build(write): the body that write returns, written on the builder's thread; the
    // coroutine goes on inside the I/O context's run.
    Awaiter build(Write write) { return Awaiter(*this, std::move(write)); }

private:
    boost::asio::io_context& m_ioContext;
    QThreadPool m_thread; // one thread, so bodies are written in the order asked
};
