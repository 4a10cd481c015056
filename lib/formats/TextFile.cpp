/*
 * Reports open and write failures in one wording and replaces files through ReplacingFile. The
 * writer callback fills the temporary file's stream, and then the stream's state decides the
 * outcome: report a failure, return quietly, or commit.
 */
#include "formats/TextFile.h"

#include "formats/ReplacingFile.h"

#include <cerrno>
#include <cstring>
#include <iostream>

namespace TextFile {

namespace {

void report(const char* what, const std::string& path, const std::string& cause)
{
    std::cerr << what << path << ": " << cause << std::endl;
}

} // namespace

bool openFailed(const std::ios& stream, const std::string& path)
{
    if (stream)
        return false;
    // The caller clears errno before opening, so strerror here names the open's own failure.
    report("Can't open file ", path, std::strerror(errno));
    return true;
}

bool replace(const std::string& path, const std::function<void(std::ostream&)>& write)
{
    ReplacingFile file(path);
    std::ostream& out = file.stream();
    if (!out) {
        report("Can't open file ", path, file.cause());
        return false;
    }
    write(out);
    // The file keeps the first failed write's cause; errno now may tell of anything since.
    if (out.bad()) {
        report("Can't write file ", path, file.cause().empty() ? std::strerror(EIO) : file.cause());
        return false;
    }
    // Failbit alone means the writer refused its data and has already said why. Returning before
    // commit leaves the old file in place with no further message.
    if (out.fail())
        return false;
    // A final flush or rename failure, such as a full disk, only shows up here.
    if (!file.commit()) {
        report("Can't write file ", path, file.cause());
        return false;
    }
    return true;
}

} // namespace TextFile
