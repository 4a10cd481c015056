#include "common/SettingsFormat.h"

#include "common/OutsideText.h"
#include "common/SettingsText.h"

#include <QCoreApplication>
#include <QFileDevice>

#include <atomic>
#include <cerrno>
#include <unistd.h>

namespace {

// The settings files' own extension, as Qt's native format names them on Unix.
constexpr auto kExtension = "conf";
// Enough of a path to recognise it in the log and the status line.
constexpr qsizetype kShownSettingsPathChars = 1024;

std::atomic<bool> keptOff{false};
QSettings::Format registered = QSettings::InvalidFormat;

// Writes every byte to the descriptor and puts them on the disk; 0, or the system's error number
// of the first step that failed.
int writeWhole(int descriptor, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(descriptor, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (written == 0)
            return EIO; // no progress, and no cause given
        // A write the system took in part is tried again for the rest, so that the system says
        // why it stopped.
        data += written;
        left -= written;
    }
    // EINVAL: a file that cannot be synced, whose bytes are as written.
    if (::fsync(descriptor) != 0 && errno != EINVAL)
        return errno;
    return 0;
}

bool readSettings(QIODevice& device, QSettings::SettingsMap& values)
{
    const QByteArray text = device.readAll();
    if (auto* file = qobject_cast<QFileDevice*>(&device); file && file->error() != QFileDevice::NoError)
        return false;
    values = SettingsText::read(text);
    return true;
}

bool writeSettings(QIODevice& device, const QSettings::SettingsMap& values)
{
    // Qt gives the new file it made beside the settings file, and renames it over them when this
    // writer says it was written.
    auto* file = qobject_cast<QFileDevice*>(&device);
    const QString path = file ? file->fileName() : QString();
    if (keptOff.load())
        return false;
    if (!file || file->handle() < 0) {
        SettingsSaves::instance().noteFailure(path, {});
        return false;
    }
    // Nothing goes through the device's buffer, which Qt would flush when the write had been
    // reported done, a failure there unseen.
    if (const int error = writeWhole(file->handle(), SettingsText::write(values)); error != 0) {
        SettingsSaves::instance().noteFailure(path, qt_error_string(error));
        return false;
    }
    SettingsSaves::instance().noteSuccess(path);
    return true;
}

} // namespace

void SettingsFormat::install()
{
#ifdef Q_OS_WIN
    // The registry keeps the settings there, a value at a time: no file to save whole.
    return;
#endif
    if (registered != QSettings::InvalidFormat)
        return;
    // Made here, on main's thread, so that what it says reaches the controller there.
    SettingsSaves::instance();
    registered = QSettings::registerFormat(QString::fromLatin1(kExtension), readSettings, writeSettings,
                                           Qt::CaseSensitive);
    QSettings::setDefaultFormat(registered);
}

QSettings::Format SettingsFormat::format()
{
    return registered;
}

void SettingsFormat::holdValues()
{
    // Never let go: it lives as long as the process.
    static QSettings* const held = new QSettings;
    Q_UNUSED(held);
}

void SettingsFormat::keepOffTheDisk()
{
    keptOff = true;
    holdValues();
}

bool SettingsFormat::keptOffTheDisk()
{
    return keptOff.load();
}

SettingsSaves& SettingsSaves::instance()
{
    static SettingsSaves saves;
    return saves;
}

void SettingsSaves::store(const QString& key, const QVariant& value)
{
    QSettings settings;
    settings.setValue(key, value);
    settings.sync();
    if (settings.status() != QSettings::NoError && !SettingsFormat::keptOffTheDisk())
        instance().noteFailure(settings.fileName(), {});
}

void SettingsSaves::noteFailure(const QString& file, const QString& cause)
{
    const QString shown = OutsideText::shown(file, kShownSettingsPathChars);
    const QString sentence = cause.isEmpty()
        ? QStringLiteral("The settings could not be saved to %1 (its folder or its lock could not be written); the "
                         "file is as it was, and the change holds until a save succeeds.")
              .arg(shown)
        : QStringLiteral("The settings could not be saved to %1: %2; the file is as it was, and the change holds "
                         "until a save succeeds.")
              .arg(shown, cause);
    {
        const QMutexLocker lock(&m_mutex);
        if (!m_failure.isEmpty())
            return;
        m_failure = sentence;
    }
    qWarning("%s", qUtf8Printable(sentence));
    emit failed(sentence);
}

QString SettingsSaves::failure() const
{
    const QMutexLocker lock(&m_mutex);
    return m_failure;
}

void SettingsSaves::noteSuccess(const QString& file)
{
    {
        const QMutexLocker lock(&m_mutex);
        if (m_failure.isEmpty())
            return;
        m_failure.clear();
    }
    qInfo("The settings were saved to %s again.", qUtf8Printable(OutsideText::shown(file, kShownSettingsPathChars)));
}
