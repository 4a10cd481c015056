#pragma once

#include <ext/stdio_filebuf.h>

#include <memory>
#include <ostream>
#include <string>

// Writes a file whole or not at all, by the whole-file save policy that the program's own saves
// follow too (docs/ARCHITECTURE.md, "Whole-file saves"). The bytes go to a new temporary file in
// the target's own folder (so the final rename stays on one file system); only commit() puts it
// in the target's place, after every byte was written and synced. Until then, and whenever a step
// fails, the target keeps its old content, and the temporary file is removed at the failure, or
// when this object goes.
//
// The target is a regular file or absent. Anything else in its place (a folder, a device, a pipe,
// a socket, a symbolic link, whatever it names) is refused before anything is written: a link is
// never written through, so a link in a shared folder cannot make a save land on a file it names.
// The rename replaces whatever has the target's name at that moment and never follows it. A
// file that is replaced keeps its permission bits; one without write permission is refused.
// The first failed write's cause is kept: the stream keeps only that it failed, and errno is long
// overwritten when the writer asks.
//
// Writes past the process's file-size limit (RLIMIT_FSIZE, `ulimit -f`) raise SIGXFSZ, whose
// default action ends the process at once, before anything here can remove the temporary file.
// A host that may run under such a limit ignores SIGXFSZ (signal(SIGXFSZ, SIG_IGN)): such a write
// then fails with EFBIG ("File too large"), the save fails with that cause, the old file stays and
// the temporary file is removed.
//
// An object is written, committed and let go on the thread that made it.
class ReplacingFile {
public:
    explicit ReplacingFile(const std::string& target);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // False when the target was refused (see above) or the temporary file could not be made;
    // cause() then tells why.
    bool isOpen() const { return buffer_ != nullptr; }
    // The system error number of the first failed step or write, 0 when none failed; a refused
    // target that has no number of its own (a device, a link) gives EINVAL.
    int error() const;
    // The first failure in words: the system's text for its error number, or what the target is
    // when it was refused for its kind ("Not a regular file", "Is a symbolic link"). Empty when
    // nothing failed.
    std::string cause() const;

    // The stream onto the temporary file; failed when the file is not open.
    std::ostream& stream() { return stream_; }

    // Flushes and syncs the temporary file and renames it over the target. False, with the cause
    // kept, the target untouched and the temporary file removed, when the stream failed or any
    // step does.
    bool commit();

private:
    class Buffer;

    // Looks at the target and makes the temporary file; a failure is kept.
    void open();
    // Takes descriptor, an open file, as the stream's.
    void attach(int descriptor);
    // Keeps the first failure only.
    void fail(int error, const char* refusal = nullptr);
    void discard();

    std::string target_;
    std::string temporary_;
    std::unique_ptr<Buffer> buffer_;
    std::ostream stream_{nullptr};
    int error_ = 0;
    const char* refusal_ = nullptr; // what the target is, when it was refused for its kind
};
