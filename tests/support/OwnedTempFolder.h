#pragma once

#include <QFile>
#include <QString>
#include <QTemporaryDir>

// A folder of a test program's own in the temporary folder, removed when it goes, and, should
// the program be killed first, by the next test program that starts (removeAbandoned, called by
// the tests' main): the folder holds a lock file that its process keeps locked while it lives,
// and the system lets go of the lock however the process ends.
class OwnedTempFolder
{
public:
    // A fresh folder "velotrim-test-<kind>-XXXXXX" in the temporary folder.
    explicit OwnedTempFolder(const QString& kind);

    OwnedTempFolder(const OwnedTempFolder&) = delete;
    OwnedTempFolder& operator=(const OwnedTempFolder&) = delete;

    // Empty when the folder is made and locked; else what failed.
    QString error() const { return m_error; }
    QString path() const { return m_folder.path(); }

    // Removes every such folder in the temporary folder whose lock nobody holds. A folder still
    // being made has no lock file yet and is left alone, as is anything without one.
    static void removeAbandoned();

private:
    QTemporaryDir m_folder;
    QFile m_ownerLock; // declared after the folder: let go before the folder is removed
    QString m_error;
};
