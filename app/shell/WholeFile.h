#pragma once

#include <QIODevice>
#include <QString>

#include <functional>

// Writes a file whole or not at all, on the library's ReplacingFile (docs/ARCHITECTURE.md,
// "Whole-file saves"): the bytes go to a new file made afresh beside it, which takes the old
// file's place by a rename only after every byte was written, so a save that fails half way (a
// full disk, a folder gone) leaves the file that was there as it was, and no new file behind, and
// no link at the name, whenever it appears there, is ever written through. A failure names its
// real cause, the system's text for the first step that failed ("No space left on device"), and
// whether it was the opening or the writing. The target is a regular file or absent: a path no
// file may take (FileLocations::refusal: a folder, a device, a pipe, a system folder) and a
// symbolic link, whatever it names, are refused before anything is written.
class WholeFile
{
public:
    enum class Failure {
        None,
        Open,  // the path is refused, or the new file could not be made
        Write, // a write, the last flush or the replacement failed: the save was under way
    };

    struct Result
    {
        Failure failure = Failure::None;
        QString error; // the system's text; empty when written
        bool ok() const { return failure == Failure::None; }
    };

    // Replaces the file at path with what fill writes to the device it is given.
    static Result write(const QString& path, const std::function<void(QIODevice&)>& fill);
};
