#include "shell/WholeFile.h"

#include "formats/ReplacingFile.h"
#include "shell/FileLocations.h"

#include <QFile>

namespace {

// Said when the system gave no text of its own.
const QString UnknownWriteError = QStringLiteral("write error");
// Said of a link in the target's place.
const QString LinkRefused = QStringLiteral("that is a link, and a save never writes through one");

// The writer's device: every byte goes to the replacing file's new file, whose first failure
// keeps its cause; the device fails from then on.
class ReplacingDevice : public QIODevice
{
public:
    explicit ReplacingDevice(ReplacingFile& file)
        : m_file(file)
    {
        // Unbuffered: the replacing file buffers, and keeps the cause of the write that failed.
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 length) override
    {
        return m_file.write(data, std::size_t(length)) ? length : -1;
    }

private:
    ReplacingFile& m_file;
};

QString causeOf(const ReplacingFile& file)
{
    if (file.refusedLink())
        return LinkRefused;
    const std::string cause = file.cause();
    return cause.empty() ? UnknownWriteError : QString::fromLocal8Bit(cause.c_str());
}

} // namespace

WholeFile::Result WholeFile::write(const QString& path, const std::function<void(QIODevice&)>& fill)
{
    // The new file would take the place of whatever has the name: never of a folder or a device.
    if (const QString refused = FileLocations::refusal(path); !refused.isEmpty())
        return {Failure::Open, refused};
    // A link at the name is refused whatever it names; the new file is made afresh beside the name
    // and renamed onto it, so nothing standing at the name, a link swapped in at any moment
    // included, is ever written through.
    ReplacingFile file(QFile::encodeName(path).toStdString());
    if (!file.isOpen())
        return {Failure::Open, causeOf(file)};
    ReplacingDevice device(file);
    fill(device);
    if (!file.commit())
        return {Failure::Write, causeOf(file)};
    return {};
}
