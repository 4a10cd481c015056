/*
 * Builds the environments, files and runs that the start-up tests share. Each environment starts
 * from the system's, with the offscreen platform and XDG_CONFIG_HOME on the test's temporary
 * folder; onRoot and PreparedStart::environment add their variables on top of it. RootFile writes
 * QML to a temporary file and gives its file URL, which onRoot passes to the program. startRefused
 * runs the binary to its end, stepping up from SIGTERM to a kill, and returns its merged output
 * and exit state.
 */
#include "StartupRig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

QProcessEnvironment programEnvironment(const QTemporaryDir& config)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", config.path());
    return env;
}

QProcessEnvironment onRoot(const QTemporaryDir& config, const QString& rootUrl)
{
    QProcessEnvironment env = programEnvironment(config);
    env.insert("VELOTRIM_TEST_ROOT_URL", rootUrl);
    return env;
}

QProcessEnvironment withoutLeakCheck(QProcessEnvironment env)
{
    const QString sanitizer = env.value("ASAN_OPTIONS");
    // Appends to any existing options with a colon, e.g. "halt_on_error=1" becomes
    // "halt_on_error=1:detect_leaks=0"; with none set, just "detect_leaks=0".
    env.insert("ASAN_OPTIONS", (sanitizer.isEmpty() ? "" : sanitizer + ":") + "detect_leaks=0");
    return env;
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int linesContaining(const QByteArray& output, const QByteArray& text)
{
    int count = 0;
    // A line counts once however often it holds the text.
    for (const QByteArray& line : output.split('\n'))
        count += line.contains(text) ? 1 : 0;
    return count;
}

RootFile::RootFile(const QByteArray& qml)
    : m_file(QDir::tempPath() + "/rootXXXXXX.qml")
{
    // Closing keeps the file on disk; QTemporaryFile removes it only when m_file is destroyed.
    if (m_file.open()) {
        m_file.write(qml);
        m_file.close();
    }
}

QString RootFile::url() const
{
    return QUrl::fromLocalFile(m_file.fileName()).toString();
}

QByteArray reportingRoot(const QByteArray& values)
{
    return "import QtQuick\nimport QtQuick.Controls\n"
           "ApplicationWindow { visible: true\n"
           "  Component.onCompleted: {\n"
           "    console.log(\"status line: \" + velotrimmer.statusString)\n"
           "    console.log(\"values: \" + [" + values + "].join(\" \"))\n"
           "    velotrimmer.readDelay = 1234\n"
           "    console.log(\"root ready\") } }\n";
}

QString PreparedStart::downloads() const
{
    // The name carries the effective user id, e.g. uid 1000 gives velotrim-photos-1000, and the
    // folder is made owner-only.
    const QString folder = temp.path() + "/velotrim-photos-" + QString::number(::geteuid());
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return folder;
}

bool PreparedStart::write(const QString& path, const QByteArray& bytes) const
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QProcessEnvironment PreparedStart::environment(const QString& rootUrl) const
{
    QProcessEnvironment env = onRoot(config, rootUrl);
    env.insert("TMPDIR", temp.path());
    return env;
}

RefusedStart startRefused(const QProcessEnvironment& env, const std::function<void()>& inChild)
{
    constexpr int kEndLimitMs = 30000;
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    if (inChild)
        program.setChildProcessModifier(inChild);
    program.start(VELOTRIM_BINARY);
    RefusedStart refused;
    // A program that never starts leaves the defaults: exit code -1, CrashExit, empty output,
    // endedByItself false.
    if (!program.waitForStarted(10000))
        return refused;
    refused.endedByItself = program.waitForFinished(kEndLimitMs);
    if (!refused.endedByItself) {
        ::kill(pid_t(program.processId()), SIGTERM);
        if (!program.waitForFinished(kEndLimitMs)) {
            program.kill();
            program.waitForFinished(kEndLimitMs);
        }
    }
    // Read only after the end; stderr is merged in, so both streams are here.
    refused.output = program.readAll();
    refused.exitCode = program.exitCode();
    refused.exitStatus = program.exitStatus();
    return refused;
}
