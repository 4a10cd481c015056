#pragma once

#include <QFile>
#include <QString>
#include <QtGlobal>

#include <memory>

// A photo, raw or lens file's bytes, read once and in order from the file opened the one way
// (OutsideFile: a regular file, never waited on). The decoders read their headers and their pixels
// through it, so that what a header read saw is what the decoding reads, and a file is read only as
// far as its decoder asks: a header that claims too much is refused before the rest is read.
class PhotoBytes
{
public:
    // At least this much is read at a time.
    static constexpr qint64 ReadChunk = 256 * 1024;

    // Opens path; false, with refusal saying why, when it is no regular file, cannot be opened or
    // is larger than limit bytes. What the file holds past its size at the opening is never read.
    bool open(const QString& path, qint64 limit, QString& refusal);

    // The file's size when it was opened.
    qint64 size() const { return m_size; }
    // The bytes read so far, from the file's start.
    const uchar* data() const { return m_bytes.get(); }
    qint64 held() const { return m_held; }
    // Reads on until at least end bytes (at most the size) are held; the bytes held then, fewer
    // only when the file could not be read that far (error() says why).
    qint64 ensure(qint64 end);
    // Reads the whole file; false when it could not be read whole.
    bool readAll();
    // Why a read stopped short of what was asked; empty while none did.
    const QString& error() const { return m_error; }
    // Drops the bytes and closes the file.
    void release();

private:
    QFile m_file;
    qint64 m_size = 0;
    qint64 m_held = 0;
    std::unique_ptr<uchar[]> m_bytes;
    QString m_error;
};
