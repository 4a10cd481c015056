#include "formats/ReplacingFile.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

// Attempts at a free temporary name before giving up; names differ by process and counter, so
// only leftovers of an earlier process with the same id can collide.
constexpr int kNameAttempts = 100;
// New files get what a plain open for writing would give them (the process's umask applies).
constexpr mode_t kNewFileMode = 0666;

std::atomic<unsigned> nameCounter{0};

std::string temporaryNameFor(const std::string& target)
{
    const std::filesystem::path path(target);
    const std::string name = "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-"
                             + std::to_string(nameCounter.fetch_add(1));
    return (path.parent_path() / name).string();
}

// Opens a target that is no regular file for writing without waiting: open() would wait on a
// FIFO until some process opens it for reading, for ever when none does; without O_NONBLOCK it
// fails at once instead (ENXIO). Once open, writes wait as usual, so that a slow reader is
// given every byte. -1 with errno set when it cannot be opened.
int openInPlace(const std::string& target)
{
    const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// True when bytes the pipe took are still unread and no process holds it open for reading any
// more: they will never be read. Asked without waiting.
bool pipeReaderLeftUnread(int descriptor)
{
    struct stat status{};
    if (::fstat(descriptor, &status) != 0 || !S_ISFIFO(status.st_mode))
        return false;
    int unread = 0;
    if (::ioctl(descriptor, FIONREAD, &unread) != 0 || unread <= 0)
        return false;
    pollfd pipe{descriptor, 0, 0};
    return ::poll(&pipe, 1, 0) == 1 && (pipe.revents & POLLERR) != 0;
}

} // namespace

// The stream's file buffer, which keeps the cause of its first failed write: the stream itself
// keeps only that it failed, and errno is long overwritten when the writer asks.
class ReplacingFile::Buffer : public __gnu_cxx::stdio_filebuf<char> {
public:
    using stdio_filebuf::stdio_filebuf;

    // The system error number of the first failed write or flush, 0 when none failed.
    int failure() const { return failure_; }

protected:
    int_type overflow(int_type c) override
    {
        errno = 0;
        const int_type result = stdio_filebuf::overflow(c);
        if (traits_type::eq_int_type(result, traits_type::eof()))
            failed();
        return result;
    }

    std::streamsize xsputn(const char* bytes, std::streamsize count) override
    {
        errno = 0;
        const std::streamsize written = stdio_filebuf::xsputn(bytes, count);
        if (written < count)
            failed();
        return written;
    }

    int sync() override
    {
        errno = 0;
        const int result = stdio_filebuf::sync();
        if (result != 0)
            failed();
        return result;
    }

private:
    void failed()
    {
        if (failure_ == 0)
            failure_ = errno != 0 ? errno : EIO;
    }

    int failure_ = 0;
};

// Holds SIGPIPE back from the calling thread while it lives, so that a write to a pipe whose
// reader has left fails with EPIPE instead of ending the process. A SIGPIPE such a write raised
// meanwhile is taken before the thread's signal mask is put back; one pending before stays.
class ReplacingFile::PipeSignalBlock {
public:
    PipeSignalBlock()
    {
        ::sigemptyset(&pipe_);
        ::sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
        pendingBefore_ = pending();
    }

    ~PipeSignalBlock()
    {
        const int savedErrno = errno;
        if (!pendingBefore_ && pending()) {
            const timespec now{0, 0};
            while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        errno = savedErrno;
    }

    PipeSignalBlock(const PipeSignalBlock&) = delete;
    PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

private:
    static bool pending()
    {
        sigset_t set;
        return ::sigpending(&set) == 0 && ::sigismember(&set, SIGPIPE) == 1;
    }

    sigset_t pipe_{};
    sigset_t previous_{};
    bool pendingBefore_ = false;
};

ReplacingFile::ReplacingFile(const std::string& target) : target_(target)
{
    std::error_code ec;
    if (std::filesystem::is_symlink(target_, ec)) {
        const auto resolved = std::filesystem::weakly_canonical(target_, ec);
        if (!ec)
            target_ = resolved.string();
    }
    struct stat existing{};
    const bool exists = ::stat(target_.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
        error_ = EISDIR;
        return;
    }
    if (exists && ::access(target_.c_str(), W_OK) != 0) {
        error_ = errno;
        return;
    }
    if (exists && !S_ISREG(existing.st_mode)) {
        const int fd = openInPlace(target_);
        if (fd < 0) {
            error_ = errno;
            return;
        }
        pipeSignal_ = std::make_unique<PipeSignalBlock>();
        inPlace_ = true;
        attach(fd);
        return;
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = temporaryNameFor(target_);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
        if (fd < 0) {
            error_ = errno;
            if (error_ == EEXIST)
                continue;
            return;
        }
        if (exists)
            ::fchmod(fd, existing.st_mode & 07777);
        temporary_ = name;
        error_ = 0;
        attach(fd);
        return;
    }
}

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::attach(int descriptor)
{
    buffer_ = std::make_unique<Buffer>(descriptor, std::ios::out | std::ios::binary);
    if (!buffer_->is_open()) {
        error_ = errno != 0 ? errno : EIO;
        ::close(descriptor);
        buffer_.reset();
        discard();
        return;
    }
    stream_.rdbuf(buffer_.get());
    stream_.clear();
}

bool ReplacingFile::commit()
{
    if (!isOpen())
        return false;
    errno = 0;
    stream_.flush(); // a failed write or flush leaves badbit, and the buffer keeps why
    bool written = bool(stream_);
    if (!written)
        error_ = buffer_->failure() != 0 ? buffer_->failure() : (errno ? errno : EIO);
    if (written && inPlace_ && pipeReaderLeftUnread(buffer_->fd())) {
        written = false;
        error_ = EPIPE;
    }
    const bool synced = written && (inPlace_ || ::fsync(buffer_->fd()) == 0);
    if (written && !synced)
        error_ = errno;
    const bool closed = buffer_->close() != nullptr;
    if (synced && !closed)
        error_ = errno ? errno : EIO;
    buffer_.reset();
    pipeSignal_.reset();
    stream_.rdbuf(nullptr);
    stream_.setstate(std::ios::badbit);
    if (!synced || !closed) {
        discard();
        return false;
    }
    if (!inPlace_ && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
        error_ = errno;
        discard();
        return false;
    }
    temporary_.clear();
    return true;
}

void ReplacingFile::discard()
{
    buffer_.reset(); // a flush of what is left may still meet a pipe without its reader
    pipeSignal_.reset();
    stream_.rdbuf(nullptr);
    stream_.setstate(std::ios::badbit);
    if (!temporary_.empty())
        ::unlink(temporary_.c_str());
    temporary_.clear();
}
