#include "display/KestraBodyBuilder.h"

#include <boost/asio/post.hpp>

KestraBodyBuilder::KestraBodyBuilder(boost::asio::io_context& ioContext)
    : m_ioContext(ioContext)
{
    m_thread.setMaxThreadCount(1);
    m_thread.setObjectName(QStringLiteral("KestraBodyBuilder"));
}

KestraBodyBuilder::~KestraBodyBuilder()
{
    m_thread.waitForDone();
}

KestraBodyBuilder::Awaiter::Awaiter(KestraBodyBuilder& builder, Write write)
    : m_builder(builder)
    , m_write(std::move(write))
{
}

void KestraBodyBuilder::Awaiter::await_suspend(std::coroutine_handle<> waiting)
{
    // One thread takes the bodies first come, first written, and posts each resumption when its
    // body is done: the I/O context runs posted handlers in the order posted.
    boost::asio::io_context& ioContext = m_builder.m_ioContext;
    m_builder.m_thread.start([write = std::move(m_write), outcome = m_outcome, waiting, &ioContext] {
        try {
            outcome->body = write();
        } catch (...) {
            outcome->failure = std::current_exception();
        }
        boost::asio::post(ioContext, [waiting] { waiting.resume(); });
    });
}

std::string KestraBodyBuilder::Awaiter::await_resume()
{
    if (m_outcome->failure)
        std::rethrow_exception(m_outcome->failure);
    return std::move(m_outcome->body);
}
