#pragma once

#include <QString>

// The program's settings file, looked at once at start before anything else reads it (Qt keeps
// what it read, and a second look would not see a damaged file again). A file that cannot be read
// as it stands (no permission; something other than a regular file in its place, or in the place
// of Qt's lock beside it, which a read or a save would wait on for good; a line that the reader
// would drop, say nothing of and leave out of its next save) is never written over, and one that
// cannot be saved is not taken to be kept: once the instance lock is held, no save of this run
// reaches the disk (SettingsFormat::keepOffTheDisk), the run working on what could be read
// (nothing, when something other than a regular file stands in a settings file's place), with
// its changes in memory. Nothing of this needs a folder of its own, the temporary folder
// included. What happened, with the file's name (and the line) and why, is one sentence for the
// log and the status line.
class SettingsFile
{
public:
    SettingsFile();

    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    // Where the program's settings file is, found without opening it (Qt reads the file as soon as
    // a settings object is made, and a named pipe there would hold the start for good). Needs the
    // application's organisation and name.
    static QString path();

    // Empty when the file is sound (or not made yet) and is used as it is.
    QString problem() const { return m_problem; }
    // Keeps every save of this run off the disk when the file may not be used as it is; called
    // once the lock is held, so that no other start writes the file meanwhile.
    void keepOffWhenUnusable();

private:
    // The problem of something other than a regular file at one of the settings' paths; empty
    // when there is none.
    QString notRegular() const;
    // The problem of a file that can be opened but not read as it stands, or not saved.
    QString unreadableOrUnsaved() const;

    QString m_file;
    QString m_problem;
    // Something other than a regular file stands in a settings file's place: nothing may open it.
    bool m_notRegular = false;
};
