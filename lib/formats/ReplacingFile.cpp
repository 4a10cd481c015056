#include "formats/ReplacingFile.h"

#include <ext/stdio_filebuf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

// Attempts at a free temporary name before giving up; names differ by process and counter, so
// only leftovers of an earlier process with the same id can collide.
constexpr int kNameAttempts = 100;
// The longest file name, in bytes, that the usual file systems take.
constexpr std::size_t kLongestName = NAME_MAX;
// New files get what a plain open for writing would give them (the process's umask applies).
constexpr mode_t kNewFileMode = 0666;
// Said of a target refused for its kind, where the system has no error text that fits.
constexpr const char* kSymbolicLink = "Is a symbolic link";
constexpr const char* kNotRegular = "Not a regular file";

std::atomic<unsigned> nameCounter{0};

std::string temporaryNameFor(const std::string& target)
{
    const std::filesystem::path path(target);
    const std::string suffix = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(nameCounter.fetch_add(1));
    // As much of the target's name as leaves the new name within the longest the system takes:
    // a target whose own name is near that length is still saved.
    std::string stem = path.filename().string();
    stem.resize(std::min(stem.size(), kLongestName - suffix.size() - 1));
    return (path.parent_path() / ("." + stem + suffix)).string();
}

int errnoOr(int fallback)
{
    return errno != 0 ? errno : fallback;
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
            failure_ = errnoOr(EIO);
    }

    int failure_ = 0;
};

ReplacingFile::ReplacingFile(const std::string& target, Links links) : target_(target), links_(links)
{
    open();
}

void ReplacingFile::open()
{
    if (target_.empty())
        return fail(ENOENT);
    // The name itself, never what a link there names; a name too long for its folder fails here
    // (ENAMETOOLONG), before anything is written, rather than at the rename.
    struct stat existing{};
    bool exists = ::lstat(target_.c_str(), &existing) == 0;
    if (!exists && errno != ENOENT)
        return fail(errno);
    if (exists && S_ISDIR(existing.st_mode))
        return fail(EISDIR);
    if (exists && S_ISLNK(existing.st_mode)) {
        if (links_ == Links::Refused)
            return fail(EINVAL, kSymbolicLink);
        // The link goes; nothing of what it names is asked or kept.
        exists = false;
    }
    if (exists && !S_ISREG(existing.st_mode))
        return fail(EINVAL, kNotRegular);
    if (exists && ::access(target_.c_str(), W_OK) != 0)
        return fail(errno);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = temporaryNameFor(target_);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return fail(errno);
        }
        if (exists)
            ::fchmod(fd, existing.st_mode & 07777);
        temporary_ = name;
        attach(fd);
        return;
    }
    fail(EEXIST);
}

ReplacingFile::~ReplacingFile() { discard(); }

int ReplacingFile::error() const
{
    if (error_ != 0)
        return error_;
    return buffer_ ? buffer_->failure() : 0;
}

std::string ReplacingFile::cause() const
{
    if (refusal_)
        return refusal_;
    const int number = error();
    return number != 0 ? std::strerror(number) : std::string();
}

bool ReplacingFile::refusedLink() const
{
    return refusal_ == kSymbolicLink;
}

void ReplacingFile::fail(int error, const char* refusal)
{
    if (error_ != 0)
        return;
    error_ = error != 0 ? error : EIO;
    refusal_ = refusal;
}

void ReplacingFile::attach(int descriptor)
{
    errno = 0;
    buffer_ = std::make_unique<Buffer>(descriptor, std::ios::out | std::ios::binary);
    if (!buffer_->is_open()) {
        fail(errnoOr(EIO));
        ::close(descriptor);
        discard();
        return;
    }
    stream_.rdbuf(buffer_.get());
    stream_.clear();
}

bool ReplacingFile::write(const char* bytes, std::size_t count)
{
    stream_.write(bytes, static_cast<std::streamsize>(count));
    return !stream_.bad();
}

bool ReplacingFile::commit()
{
    if (!isOpen())
        return false;
    errno = 0;
    stream_.flush(); // a failed write or flush leaves badbit, and the buffer keeps why
    // The first failed write's cause, kept by the buffer, comes before any later step's.
    if (buffer_->failure() != 0)
        fail(buffer_->failure());
    else if (!stream_)
        fail(errnoOr(EIO));
    else if (::fsync(buffer_->fd()) != 0)
        fail(errnoOr(EIO));
    errno = 0;
    if (buffer_->close() == nullptr)
        fail(errnoOr(EIO));
    buffer_.reset();
    if (error_ != 0) {
        discard();
        return false;
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        fail(errno);
        discard();
        return false;
    }
    temporary_.clear();
    discard();
    return true;
}

void ReplacingFile::discard()
{
    buffer_.reset();
    stream_.rdbuf(nullptr);
    stream_.setstate(std::ios::badbit);
    if (!temporary_.empty())
        ::unlink(temporary_.c_str());
    temporary_.clear();
}
