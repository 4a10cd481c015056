#pragma once

#include <QString>

// The folder the camera downloads its photos into: the system's temporary folder. A setting names
// the photos an earlier run left there; a setting can be copied from another machine or damaged
// into any path, so only a regular file directly in this folder is ever removed on its word.
class DownloadFolder
{
public:
    static QString path();
    // A regular file (no link, folder or device) whose folder is the download folder itself.
    static bool holds(const QString& file);
    // Removes a photo an earlier run left behind, saying so; any other path is left as it is,
    // and that is said too. An empty path names nothing and is passed over in silence.
    static void removeLeftover(const QString& file);
};
