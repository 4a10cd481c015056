#pragma once

#include <QString>

// What stands where the program keeps a file of its own beside its settings (the settings, Qt's
// lock on them, the instance lock): a regular file, or nothing yet. Anything else is in the way:
// a read of a named pipe or a device waits for good (or never ends), a folder or a socket cannot
// be read at all, and a link to nothing is followed by the write that makes the file, which then
// lands wherever the link points. It is named, so that the start can say what stands there.
class RegularFile
{
public:
    enum class Links {
        Followed, // a link to a regular file stands for that file (an operator's own arrangement)
        Refused,  // the program made this file itself, never as a link
    };

    // Empty when nothing or a regular file stands at the path (or it cannot be looked at, which
    // the read that follows reports); else what stands there, as "a named pipe".
    static QString whatElse(const QString& path, Links links);
};
