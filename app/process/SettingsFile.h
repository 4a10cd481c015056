#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

// The program's settings file, looked at once at start before anything else reads it (Qt keeps
// what it read, and a second look would not see a damaged file again). A file that cannot be read
// as it stands (no permission, a folder in its place, a damaged line that would move the later
// keys into another section) is never written over, and one that cannot be saved is not taken to
// be kept: once the instance lock is held, the program's settings move for this run to a private
// copy of what could be read (nothing, when nothing could), removed at the end. What happened,
// with the file's name and why, is one sentence for the log and the status line.
class SettingsFile
{
public:
    SettingsFile();
    ~SettingsFile();

    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    // Empty when the file is sound (or not made yet) and is used as it is.
    QString problem() const { return m_problem; }
    // Points every settings store of the program at the private copy when the file may not be
    // used as it is; called once the lock is held, so that no other start writes the file meanwhile.
    void keepOffWhenUnusable();

private:
    QString m_file;
    QString m_problem;
    bool m_copyBytes = false; // what could be read of the file goes into the copy
    std::unique_ptr<QTemporaryDir> m_private;
};
