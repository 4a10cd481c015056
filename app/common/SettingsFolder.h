#pragma once

#include "common/OutsideFile.h"

#include <QString>

// The files of the program's settings folder, and the organisation's beside it, in one list:
// where each is, and whether a link in its place may stand for it. Every reader looks at its
// file through the list (whatElse, on a descriptor, never waiting) before anything opens it, and
// the start does so before it opens any: the settings and Qt's locks on them (SettingsFile), the
// instance lock (InstanceLock) and the theme (ThemeSetting). A file of the list that is no regular
// file cannot stop the start: it is named, and not opened.
class SettingsFolder
{
public:
    enum class File {
        Settings,            // the program's settings
        SettingsLock,        // Qt's lock on them, taken at each save
        SettingsLockRemoval, // the lock Qt takes beside that one while it removes a stale one
        Organisation,        // the organisation's settings, which Qt reads as a fallback
        InstanceLock,        // one velotrim per account
        InstanceLockRemoval, // the lock Qt takes beside the instance lock to remove a stale one
        Theme,               // the desktop's dark-theme choice, outside Windows
    };
    static constexpr File AllFiles[] = {File::Settings,     File::SettingsLock,        File::SettingsLockRemoval,
                                        File::Organisation, File::InstanceLock,        File::InstanceLockRemoval,
                                        File::Theme};

    // The folder Qt keeps a user's settings in, as it is found without a settings object (which
    // would read the settings file at once); needs the application's organisation and name.
    static QString configFolder();
    // The program's own folder in it, where the settings file is.
    static QString folder();
    static QString path(File file);
    // The instance lock of a velotrim whose settings are in the given folder.
    static QString instanceLockIn(const QString& folder);

    // Whether a link in the file's place stands for the file (an operator's own arrangement), or
    // is refused (the program makes the file itself, never as a link).
    static OutsideFile::Links links(File file);
    // What stands in the file's place when it is no regular file, as OutsideFile::whatElse says
    // it; empty when the file is there or absent.
    static QString whatElse(File file);
};
