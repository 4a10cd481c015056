#pragma once

#include <QString>

class QFile;

// The one way the program opens a file it reads from outside (settings, its theme, locks, photos,
// lens images, raw files, correction files, downloaded feeds): without blocking, so that a named
// pipe or a device at the path never holds the caller, and then judged on the open descriptor, so
// that what was checked is exactly what is read. A look at the path before the open (stat, then
// open) would judge whatever stood there at that moment, not what was opened.
namespace OutsideFile {

enum class Links {
    Followed, // a link to a regular file stands for that file (an operator's own arrangement)
    Refused,  // the program made this file itself, never as a link: a link there is refused
};

// Opens path for reading into file (which must be closed) and keeps it open only when the
// descriptor is a regular file. On failure file stays closed and refusal says why, as the end of
// a sentence: "it is a named pipe", "it cannot be opened: No such file or directory". A path
// naming a Qt resource (":/...") is opened as one.
bool open(const QString& path, QFile& file, QString& refusal, Links links = Links::Followed);

// What a file of the given st_mode is when it is no regular file ("a named pipe", "a folder",
// "a device", "a socket"); empty for a regular file.
QString kindOf(unsigned mode);

} // namespace OutsideFile
