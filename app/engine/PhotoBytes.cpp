/*
 * Holds one file's bytes in a single buffer sized at opening and filled front to back on demand.
 * open checks the file through OutsideFile and its size against a limit, ensure reads forward in
 * chunks, and release resets everything. m_held only grows, and once a read fails, m_error stops
 * any further reading.
 */
#include "engine/PhotoBytes.h"

#include "common/OutsideFile.h"

#include <algorithm>
#include <new>

bool PhotoBytes::open(const QString& path, qint64 limit, QString& refusal)
{
    // Reopening first drops the previous file's bytes and error.
    release();
    if (!OutsideFile::open(path, m_file, refusal))
        return false;
    m_size = m_file.size();
    if (m_size > limit) {
        refusal = QStringLiteral("its %1 bytes are more than the largest photo holds").arg(m_size);
        release();
        return false;
    }
    // Room for the whole file, touched only as it is read.
    m_bytes.reset(new (std::nothrow) uchar[size_t(std::max<qint64>(m_size, 1))]);
    if (!m_bytes) {
        refusal = QStringLiteral("there is not enough memory to read its %1 bytes").arg(m_size);
        release();
        return false;
    }
    return true;
}

qint64 PhotoBytes::ensure(qint64 end)
{
    end = std::min(end, m_size);
    if (end <= m_held || !m_error.isEmpty())
        return m_held;
    // For example, with nothing held, asking for 8 bytes reads 256 KiB, or the whole file if it is
    // smaller.
    const qint64 want = std::min(std::max(end, m_held + ReadChunk), m_size);
    while (m_held < want) {
        const qint64 read = m_file.read(reinterpret_cast<char*>(m_bytes.get()) + m_held, want - m_held);
        // A read of 0 means the file ended sooner than its size at opening said.
        if (read <= 0) {
            m_error = read < 0 ? QStringLiteral("it cannot be read: %1").arg(m_file.errorString())
                               : QStringLiteral("it ended at %1 bytes while it was read, short of its %2")
                                     .arg(m_held)
                                     .arg(m_size);
            break;
        }
        m_held += read;
    }
    return m_held;
}

bool PhotoBytes::readAll()
{
    return ensure(m_size) == m_size;
}

void PhotoBytes::release()
{
    m_file.close();
    m_bytes.reset();
    m_size = 0;
    m_held = 0;
    m_error.clear();
}
