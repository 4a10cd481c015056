#pragma once

#include <QLockFile>
#include <QString>

// One velotrim at a time per account: two would share the settings file and drive the one
// processor. The first start holds a lock file in the settings folder for its whole run; a later
// start finds it held and stays out. Only a velotrim of this account that is running holds it: a
// lock left by a process that has died (a crash, a kill), one naming another program, and one
// whose holder cannot be read at all (empty after a power cut, cut short, garbled) is taken over,
// and the log says so, whichever way it was taken. A lock made on another computer sharing the
// settings folder is left alone (whether it still runs there cannot be seen from here), and the
// start says which computer holds it and how to free it. Something other than a regular file in
// the lock's place (a named pipe or a device, which a read would wait on; a link, which the lock
// would follow to make a file elsewhere) is never read, followed or removed: the start ends,
// naming it.
class InstanceLock
{
public:
    enum class Outcome {
        Taken,         // this start holds the lock
        Held,          // a running velotrim of this account, on this computer, holds it
        HeldElsewhere, // a velotrim on another computer made it: holderHost() names that computer
        Failed,        // the lock could not be made at all: error() says what failed
    };

    // A lock file in the given folder, not yet taken.
    explicit InstanceLock(const QString& folder);

    // Takes the lock, taking over a stale one.
    Outcome tryLock();
    QString path() const { return m_path; }
    // What failed when the lock could not be made (the folder, the permission, the disk, what
    // stands in the lock's place).
    QString error() const { return m_error; }
    // The computer a lock made elsewhere names, and the process it names there, as the lock file
    // says (control characters escaped).
    QString holderHost() const { return m_holderHost; }
    qint64 holderProcess() const { return m_holderProcess; }

    // The folder the settings live in: that of the settings file; on Windows, where the settings
    // are in the registry, the application's configuration folder.
    static QString settingsFolder();

private:
    // What the lock file found stands for.
    struct Verdict
    {
        Outcome held = Outcome::Taken; // Held, HeldElsewhere, or Taken when it stands for no velotrim running
        QString reason;                // why it stands for none
    };
    Verdict judge();
    bool lockFileExists() const;
    void sayTakenOver(const QString& reason) const;
    Outcome failure();

    QString m_path;
    QLockFile m_lock;
    QString m_error;
    QString m_holderHost;
    qint64 m_holderProcess = 0;
};
