#pragma once

#include <QString>

#include <memory>

class ReplacingFile;

// The file a downloaded installer is written to, on the library's ReplacingFile, the one save
// mechanism of the program and the library: the bytes go to a new file made afresh beside the
// chosen name, in the same folder (never a link, never another's file); only a complete
// installer takes the chosen name, by a rename that replaces whatever the name was, a link
// included, never the file a link points to. Until then, and whenever a download fails or is
// stopped, the chosen name keeps what it had, and the new file is removed. A name the system
// cannot hold (too long, a folder's) is refused when the file is opened, before any byte is
// fetched.
class InstallerFile
{
public:
    InstallerFile();
    ~InstallerFile();

    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;

    // Makes the new file beside path; false with the system's reason when it cannot be made, when
    // the name cannot stand there (a folder's, one longer than the system takes) or when it holds
    // a NUL character (the system would end the name there, and the rename would replace another
    // file).
    bool open(const QString& path, QString* error);
    bool isOpen() const { return m_file != nullptr; }
    // The chosen path.
    QString path() const { return m_path; }

    qint64 write(const char* data, qint64 size);
    // What is written is handed to the system; false with the reason in errorString() when not.
    bool flush();
    QString errorString() const;

    // Puts the written file on the disk and in the chosen name's place; false with the reason,
    // the new file removed.
    bool commit(QString* error);
    // Removes the new file; the chosen name is left as it was.
    void discard();

private:
    QString m_path;
    std::unique_ptr<ReplacingFile> m_file;
};
