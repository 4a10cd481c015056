#include "shell/WholeFile.h"

#include "shell/FileLocations.h"

#include <QFileInfo>
#include <QSaveFile>

namespace {

// Said when the system gave no text of its own.
const QString UnknownWriteError = QStringLiteral("write error");
// Said of a link in the target's place.
const QString LinkRefused = QStringLiteral("that is a link, and a save never writes through one");

// A write the system took only in part (the disk filled up, or the file reached its limit) is
// tried again for the rest, so that the system says why it stopped, and fails: without this the
// part would pass for the whole, with no error to read.
class WholeWritesSaveFile : public QSaveFile
{
public:
    using QSaveFile::QSaveFile;

protected:
    qint64 writeData(const char* data, qint64 length) override
    {
        qint64 written = 0;
        while (written < length) {
            const qint64 part = QSaveFile::writeData(data + written, length - written);
            if (part <= 0)
                return -1;
            written += part;
        }
        return written;
    }
};

QString errorOf(const QSaveFile& file)
{
    return file.errorString().isEmpty() ? UnknownWriteError : file.errorString();
}

} // namespace

WholeFile::Result WholeFile::write(const QString& path, const std::function<void(QIODevice&)>& fill)
{
    // A link is refused whatever it names (a regular file elsewhere, or nothing yet): the save
    // file would follow it and replace, or make, the file it names.
    if (QFileInfo(path).isSymLink())
        return {Failure::Open, LinkRefused};
    // The new file would take the place of whatever has the name: never of a folder or a device.
    if (const QString refused = FileLocations::refusal(path); !refused.isEmpty())
        return {Failure::Open, refused};
    WholeWritesSaveFile file(path);
    // Unbuffered, so that every write meets the disk while the cause can still be read; the
    // writers hand over their bytes in large pieces.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return {Failure::Open, errorOf(file)};
    // A link made in the name's place since the look above may have been followed by the open.
    if (QFileInfo(path).isSymLink()) {
        file.cancelWriting();
        return {Failure::Open, LinkRefused};
    }
    fill(file);
    // The cause is taken before cancelling: cancelling puts its own text in the cause's place.
    if (file.error() != QFileDevice::NoError) {
        const QString error = errorOf(file);
        file.cancelWriting();
        return {Failure::Write, error};
    }
    // A full disk may only show when the last bytes are flushed on commit.
    if (!file.commit())
        return {Failure::Write, errorOf(file)};
    return {};
}
