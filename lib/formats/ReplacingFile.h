#pragma once

#include "TessellaExport.h"

#include <cstddef>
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
// A writer whose target the operator chose by name may instead have a link at the name replaced
// by the new file (Links::Replaced), the file it names left as it is. Either way the safety does
// not rest on that look: the new file is made afresh (never through a link, never another's
// file), and the rename replaces whatever has the target's name at that moment and never follows
// it. A file that is replaced keeps its permission bits; one without write permission is refused.
// A name the system cannot hold (a component longer than it takes) is refused before anything is
// written, with the system's own cause.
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
class TESSELLA_EXPORT ReplacingFile {
public:
    // What a symbolic link at the target's name means.
    enum class Links {
        Refused,  // the save is refused, and the link and what it names stay as they are
        Replaced, // the new file takes the link's place; what it names stays as it is
    };

    explicit ReplacingFile(const std::string& target, Links links = Links::Refused);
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
    // Whether the target was refused for being a symbolic link (Links::Refused).
    bool refusedLink() const;

    // The stream onto the temporary file; failed when the file is not open.
    std::ostream& stream() { return stream_; }
    // Writes the bytes through the stream; false once the stream failed (cause() tells why).
    bool write(const char* bytes, std::size_t count);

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
    Links links_;
    std::string temporary_;
    std::unique_ptr<Buffer> buffer_;
    std::ostream stream_{nullptr};
    int error_ = 0;
    const char* refusal_ = nullptr; // what the target is, when it was refused for its kind
};
