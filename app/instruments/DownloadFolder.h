#pragma once

#include <QString>

// The folder the camera downloads its photos into: a folder of the program's own in the system's
// temporary folder, one per account, made for that account alone; none when the temporary folder
// does not exist (TMPDIR naming a missing folder), rather than one in the root folder. The
// temporary folder is shared: any account may put links and files there, so the photos never land
// in it directly, and a setting (copied from another machine, damaged) that names a path is never
// taken at its word. Only a regular file directly in this folder is ever removed: the folder is
// opened as itself (never through a link) and judged on that descriptor, the path's folder, as the
// system resolves it (every link, then every ".."), must be that very folder, and the file is
// looked at and removed through the descriptor, so a link swapped into the folder's place meanwhile
// leads nowhere else.
class DownloadFolder
{
public:
    // The folder, named here alone: everything that saves or deletes a photo asks for it. Empty
    // when there is no temporary folder.
    static QString path();
    // Makes the folder when it is missing and checks that it is this account's own: a folder, no
    // link, owned by this account, closed to others (a folder of its own that others could enter
    // is closed). Empty when it is, else a sentence saying why photos cannot be downloaded (there
    // is no temporary folder, among others).
    static QString prepare();

    // The path in the download folder of a regular file (no link, folder or device) directly in
    // it, while that folder is this account's own: what may be deleted. Empty when the path names
    // anything else.
    static QString deletablePath(const QString& file);
    // Whether the path names a photo that may be deleted (deletablePath is not empty).
    static bool holds(const QString& file);
    // Deletes a photo in the download folder, through the folder as it was checked; any other
    // path is left. Whether a file was deleted.
    static bool removePhoto(const QString& file);
    // Removes a photo an earlier run left behind, saying so; any other path is left as it is,
    // and that is said too. An empty path names nothing and is passed over in silence.
    static void removeLeftover(const QString& file);
};
