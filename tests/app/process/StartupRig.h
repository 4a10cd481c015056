#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <functional>

// What the tests of the real program's start share: its environment on a settings folder of the
// test's own, a root QML file in place of its interface, and a start that is refused.

// The program offscreen, its settings in the given folder.
QProcessEnvironment programEnvironment(const QTemporaryDir& config);
// The environment of a run on a root QML file of the test's own in place of the interface.
QProcessEnvironment onRoot(const QTemporaryDir& config, const QString& rootUrl);
// The environment of a run of the real interface whose exit status is checked: Qt's raster scene
// graph keeps blocks at exit on the offscreen platform, so the program's leak check is left to
// its runs on a real display (RealDisplayTest) and to the runs on a minimal root.
QProcessEnvironment withoutLeakCheck(QProcessEnvironment env);
// The file's bytes; empty when it cannot be read.
QByteArray fileBytes(const QString& path);
// How many lines of the output hold the text.
int linesContaining(const QByteArray& output, const QByteArray& text);

// Writes a root QML file for the real program to load in place of its interface.
class RootFile
{
public:
    explicit RootFile(const QByteArray& qml);
    QString url() const;

private:
    QTemporaryFile m_file;
};

// A root that tells the controller's status line and the values given, then changes a setting
// (so that the run has something to keep) and says "root ready".
QByteArray reportingRoot(const QByteArray& values);

// A settings folder prepared for one start, with the temporary folder (TMPDIR, where the camera's
// download folder is) beside it.
struct PreparedStart
{
    QTemporaryDir config;
    QTemporaryDir temp;
    QString settingsFolder() const { return config.path() + "/Corvane"; }
    QString settingsFile() const { return settingsFolder() + "/Velotrim.conf"; }
    QString lockFile() const { return settingsFolder() + "/Velotrim.lock"; }
    // The camera's download folder in that temporary folder, made as the program makes it.
    QString downloads() const;

    // Writes the file, making its folder.
    bool write(const QString& path, const QByteArray& bytes) const;
    QProcessEnvironment environment(const QString& rootUrl) const;
};

// A start refused before it touches anything: run to its end (or signalled) and read.
struct RefusedStart
{
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QByteArray output;
    bool endedByItself = false;
};

// Starts the program and waits for its own end, for at most the limit; a program still running
// then is stopped by SIGTERM (as an operator's Ctrl+C would), and then killed.
RefusedStart startRefused(const QProcessEnvironment& env, const std::function<void()>& inChild = {});
