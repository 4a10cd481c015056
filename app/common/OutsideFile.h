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
// naming a Qt resource (":/...") is opened as one. Where the system refused the open, error (when
// given) holds its error number, else 0.
bool open(const QString& path, QFile& file, QString& refusal, Links links = Links::Followed, int* error = nullptr);

// What stands at the path when it is no regular file: "a named pipe", "a folder", "a device",
// "a socket", and where links are refused "a link", where they are followed "a link to nothing"
// or "a link to a named pipe"; empty when a regular file stands there (or a link to one, where
// followed) or nothing does, or when the path cannot be looked at (the open that follows says
// why). Judged on a descriptor of the thing itself, opened only to be looked at: never read,
// never waited on, a device never opened as one.
QString whatElse(const QString& path, Links links);

// What a file of the given st_mode is when it is no regular file ("a named pipe", "a folder",
// "a device", "a socket"); empty for a regular file.
QString kindOf(unsigned mode);

} // namespace OutsideFile
