#include "StartupRig.h"

#include "support/StartedProgram.h"

#include <QUrl>
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSettings>
#include <QStringList>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <functional>

// The files around the real program's start: its settings file and Qt's lock beside it, its
// instance lock, the camera's download folder, and the files it saves, each damaged, replaced or
// limited on purpose in a settings folder and a temporary folder of the test's own.

// A lock that cannot be made at all is no velotrim already running: the start says what failed
// and ends with status 1.
TEST(StartupFiles, ALockThatCannotBeMadeIsReportedAsWhatFailed)
{
    struct Case
    {
        const char* name;
        const char* said;
        bool diskFull; // files of the program may not grow at all
    };
    for (const Case& c : {Case{"settings folder in a system folder", "the settings folder", false},
                          Case{"disk full", "cannot be written", true}}) {
        SCOPED_TRACE(c.name);
        QTemporaryDir config;
        QProcessEnvironment env = withoutLeakCheck(programEnvironment(config));
        if (!c.diskFull)
            env.insert("XDG_CONFIG_HOME", "/proc/velotrim-settings");
        const RefusedStart refused = startRefused(env, c.diskFull ? std::function<void()>([] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit none{0, RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &none);
        })
                                                                  : std::function<void()>());
        EXPECT_TRUE(refused.endedByItself);
        EXPECT_EQ(refused.exitCode, 1) << refused.output.constData();
        EXPECT_TRUE(refused.output.contains("Velotrim cannot start: ")) << refused.output.constData();
        EXPECT_TRUE(refused.output.contains(c.said)) << refused.output.constData();
        EXPECT_FALSE(refused.output.contains("already running")) << refused.output.constData();
    }
}


// The remembered photos name files; at start only a photo in the camera's own download folder
// goes. A copied or damaged setting naming anything else leaves it, and says so: an operator's
// table beside the settings, another program's file straight in the shared temporary folder, and
// a path that is in the download folder as text but, once the system has followed a link in it
// and then "..", names a file elsewhere.
TEST(StartupFiles, AStartDeletesOnlyPhotosLeftInTheDownloadFolder)
{
    PreparedStart start;
    const QString downloads = start.downloads();
    const QString table = start.config.path() + "/wall-calibration.csv";
    const QString photo = downloads + "/DSC00001.JPG";
    const QString otherProgramsFile = start.temp.path() + "/other-program.lock";
    QTemporaryDir elsewhere;
    const QString besideTheLinkTarget = elsewhere.path() + "/e.csv";
    ASSERT_TRUE(start.write(elsewhere.path() + "/inner/kept.txt", "kept"));
    ASSERT_TRUE(QFile::link(elsewhere.path() + "/inner", downloads + "/lnk"));
    const QString throughTheLink = downloads + "/lnk/../e.csv";
    struct Case
    {
        QString lastImage;
        QString savedImage;
        QString deleted; // the one file the start deletes, if any
        QStringList left; // the files it leaves, and says so
    };
    const QList<Case> cases{{table, photo, photo, {table}},
                            {throughTheLink, otherProgramsFile, {}, {throughTheLink, otherProgramsFile}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lastImage.toStdString());
        for (const QString& file : {table, photo, otherProgramsFile, besideTheLinkTarget})
            ASSERT_TRUE(start.write(file, "kept"));
        {
            QSettings stored(start.settingsFile(), QSettings::IniFormat);
            stored.setValue("lastImage", c.lastImage);
            stored.setValue("savedImage", c.savedImage);
        }
        RootFile root(reportingRoot("0"));
        StartedProgram program(VELOTRIM_BINARY, start.environment(root.url()), "root ready");
        ASSERT_TRUE(program.loaded()) << program.output().constData();
        const QByteArray& output = program.output();
        for (const QString& file : {table, otherProgramsFile, besideTheLinkTarget, elsewhere.path() + "/inner/kept.txt"})
            EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
        for (const QString& file : c.left)
            EXPECT_EQ(linesContaining(output, "Left " + file.toUtf8() + " alone"), 1) << output.constData();
        if (!c.deleted.isEmpty()) {
            EXPECT_FALSE(QFile::exists(c.deleted));
            EXPECT_TRUE(output.contains("Deleted the photo " + c.deleted.toUtf8())) << output.constData();
        } else {
            EXPECT_FALSE(output.contains("Deleted the photo")) << output.constData();
        }
        ASSERT_TRUE(program.stop(SIGTERM));
        EXPECT_EQ(program.exitCode(), 0) << program.output().constData();
    }
}

// A lock whose holder cannot be read (empty after a power cut, cut short, garbled) or that names
// a process which is no velotrim (dead, or another program) stands for nothing running: the start
// takes it over, says so once, whichever way it was taken, and runs; only a running velotrim's
// lock refuses a start (ASecondStartIsRefusedWhileTheFirstRuns).
TEST(StartupFiles, ALockNamingNoRunningVelotrimIsTakenOver)
{
    QByteArray garbled(5000, '\0');
    for (char& byte : garbled)
        byte = char(QRandomGenerator::global()->generate() & 0xff);
    struct Case
    {
        const char* name;
        QByteArray lock;
    };
    const QByteArray host = QSysInfo::machineHostName().toUtf8();
    const QByteArray otherProgram = QByteArray::number(QCoreApplication::applicationPid()) + "\nVelotrim\n" + host + "\n";
    QProcess ended;
    ended.start("true");
    ASSERT_TRUE(ended.waitForFinished(10000));
    const QByteArray deadProcess = QByteArray::number(ended.processId()) + "\nvelotrim\n" + host + "\n";
    for (const Case& c : {Case{"empty", ""}, Case{"cut short", "4"}, Case{"a number alone", "4\n"},
                          Case{"garbled", garbled}, Case{"another program", otherProgram},
                          Case{"a dead process", deadProcess}}) {
        SCOPED_TRACE(c.name);
        PreparedStart start;
        ASSERT_TRUE(start.write(start.lockFile(), c.lock));
        RootFile root(reportingRoot("0"));
        StartedProgram program(VELOTRIM_BINARY, start.environment(root.url()), "root ready");
        ASSERT_TRUE(program.loaded()) << program.output().constData();
        EXPECT_FALSE(program.output().contains("already running")) << program.output().constData();
        EXPECT_EQ(linesContaining(program.output(), "Took over the lock file " + start.lockFile().toUtf8()), 1)
            << program.output().constData();
        EXPECT_TRUE(fileBytes(start.lockFile()).startsWith(QByteArray::number(program.processId()) + "\n"));
        ASSERT_TRUE(program.stop(SIGTERM));
        EXPECT_EQ(program.exitCode(), 0) << program.output().constData();
    }
}

// A stored value that does not convert to its type, or is no finite number, is read as absent:
// the default stands, one line names the key and the value, and nothing of it is written back. A
// number that converts keeps the silent clamp.
TEST(StartupFiles, SettingsThatCannotBeReadAreTakenAsAbsent)
{
    PreparedStart start;
    ASSERT_TRUE(start.write(start.settingsFile(), "[General]\n"
                                                  "targetCCT=abc\ngamma=nan\nsteps=-3\noutput=abc\ndebug=abc\n"
                                                  "stepspacing=inf\nreadCount=99999999999\nbright=\n"
                                                  "targetTime=a, b\nhiGainLimit=1e999\nloGainLimit=0.5\n"
                                                  "targetDuv=0.05\nsavedShutter=abc\nlitTiles=abc\n"
                                                  "ambientBlack=1\\nwarning|default|A forged line\n"
                                                  "[Colorimetry%20Research]\nmatrix=abc\n"));
    RootFile root(reportingRoot("velotrimmer.targetCCT, velotrimmer.gamma, velotrimmer.steps, velotrimmer.outputType, "
                                "velotrimmer.useDebugOptions, velotrimmer.stepSpacing, velotrimmer.readCount, "
                                "velotrimmer.brightnessLevel, JSON.stringify(velotrimmer.targetTime), "
                                "velotrimmer.highGainLimit, velotrimmer.lowGainLimit, velotrimmer.targetDuv"));
    StartedProgram program(VELOTRIM_BINARY, start.environment(root.url()), "root ready");
    ASSERT_TRUE(program.loaded()) << program.output().constData();
    const QByteArray& output = program.output();
    EXPECT_TRUE(output.contains("values: 6500 2.4 17 0 false 2 4 100 \"\" 0.5 0.5 0.01")) << output.constData();
    for (const char* refused : {"targetCCT=abc", "gamma=nan", "steps=-3", "output=abc", "debug=abc", "stepspacing=inf",
                                "readCount=99999999999", "bright= ", "targetTime=a, b", "hiGainLimit=1e999",
                                "Colorimetry Research/matrix=abc", "savedShutter=abc", "litTiles=abc",
                                "ambientBlack=1\\nwarning|default|A forged line"}) {
        EXPECT_EQ(linesContaining(output, QByteArray("The setting ") + refused), 1)
            << refused << "\n" << output.constData();
    }
    EXPECT_EQ(linesContaining(output, "cannot be read; its default"), 14) << output.constData();
    EXPECT_FALSE(output.contains("\nwarning|default|A forged line")) << output.constData();
    ASSERT_TRUE(program.stop(SIGTERM));
    EXPECT_EQ(program.exitCode(), 0) << program.output().constData();

    QSettings kept(start.settingsFile(), QSettings::IniFormat);
    EXPECT_EQ(kept.value("readDelay").toUInt(), 1234u);
    for (const char* key : {"targetCCT", "gamma", "steps", "output", "debug"})
        EXPECT_NE(kept.value(key).toString(), QString()) << key; // not overwritten with a bound or a default
    EXPECT_EQ(kept.value("gamma").toString(), "nan");
    EXPECT_EQ(kept.value("steps").toString(), "-3");
}

namespace {

// Makes a file that not even root may write: read-only, and where the test runs as root also
// immutable. Whether that could be done.
bool makeUnwritable(const QString& path)
{
    if (!QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther))
        return false;
    if (::geteuid() != 0)
        return true;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return false;
    int flags = 0;
    const bool made = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0
        && (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    ::close(fd);
    return made;
}

void makeWritable(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd >= 0) {
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

} // namespace

// A settings file that cannot be read (a folder in its place, no permission), cannot be read as it
// stands (a damaged section header would move the later keys into a stray section) or cannot be
// saved: said once, by name and why, in the log and the status line; the program runs (on what
// could be read), and the file is never written over, however the run changes its settings.
TEST(StartupFiles, SettingsFileThatCannotBeReadOrSavedIsSaidAndLeftAsItIs)
{
    const QByteArray damaged = "[General]\ngamma=2.2\n[Main Window\ntargetCCT=5000\n";
    struct Case
    {
        const char* name;
        QByteArray said;
        QByteArray values; // the gamma and target colour temperature the run works with
    };
    for (const Case& c : {Case{"a folder in its place", "could not be read: it is not a regular file (a folder stands in its place)",
                               "2.4 6500"},
                          Case{"no permission to read", "could not be read: ", "2.4 6500"},
                          Case{"a damaged section header", "could not be read as it stands", "2.2 6500"},
                          Case{"read-only", "cannot be saved: ", "2.2 5000"}}) {
        SCOPED_TRACE(c.name);
        PreparedStart start;
        const QString file = start.settingsFile();
        const QByteArray name(c.name);
        if (name == "a folder in its place") {
            ASSERT_TRUE(QDir().mkpath(file));
        } else if (name == "no permission to read") {
            if (::geteuid() == 0) {
                SCOPED_TRACE("root reads any file: case skipped");
                continue;
            }
            ASSERT_TRUE(start.write(file, "[General]\ngamma=2.2\n"));
            ASSERT_TRUE(QFile::setPermissions(file, QFile::WriteOwner));
        } else if (name == "a damaged section header") {
            ASSERT_TRUE(start.write(file, damaged));
        } else {
            ASSERT_TRUE(start.write(file, "[General]\ngamma=2.2\ntargetCCT=5000\n"));
            if (!makeUnwritable(file)) {
                makeWritable(file);
                SCOPED_TRACE("no file here can be made unwritable: case skipped");
                continue;
            }
        }
        const QByteArray before = fileBytes(file);
        RootFile root(reportingRoot("velotrimmer.gamma, velotrimmer.targetCCT"));
        StartedProgram program(VELOTRIM_BINARY, start.environment(root.url()), "root ready");
        ASSERT_TRUE(program.loaded()) << program.output().constData();
        const QByteArray& output = program.output();
        const QByteArray sentence = "The settings file " + file.toUtf8() + " " + c.said;
        EXPECT_EQ(linesContaining(output, "warning|default|" + sentence), 1) << output.constData();
        EXPECT_TRUE(output.contains("status line: " + sentence)) << output.constData();
        EXPECT_TRUE(output.contains("values: " + c.values)) << output.constData();
        ASSERT_TRUE(program.stop(SIGTERM));
        EXPECT_EQ(program.exitCode(), 0) << program.output().constData();

        if (QFileInfo(file).isDir()) {
            EXPECT_TRUE(QDir(file).isEmpty());
        } else {
            makeWritable(file);
            EXPECT_EQ(fileBytes(file).toStdString(), before.toStdString());
        }
    }
}

// A crafted password value that would expand to far more than any password (1 GiB in the issue,
// 16 MiB here, from a value of some 20 KiB) is refused as damaged, with today's message, and the
// start goes on at once.
TEST(StartupFiles, AStoredPasswordMadeToExpandIsRefusedAsDamaged)
{
    constexpr quint64 kKey = 0x4d17b2e90c5a3f6ULL;
    const QByteArray data = qCompress(QByteArray(16 << 20, 'a'), 9);
    QByteArray payload = QByteArray(1, '\x21') + QByteArray(2, '\0') + data;
    qToBigEndian(qChecksum(QByteArrayView(data), Qt::ChecksumIso3309), payload.data() + 1);
    char prev = 0;
    for (qsizetype i = 0; i < payload.size(); ++i) {
        payload[i] = char(payload[i] ^ char((kKey >> (8 * (i % 8))) & 0xff) ^ prev);
        prev = payload[i];
    }
    const QByteArray stored = (QByteArray(1, 3) + QByteArray(1, 1 | 2) + payload).toBase64();

    PreparedStart start;
    ASSERT_TRUE(start.write(start.settingsFile(), "[General]\nKestraP=" + stored + "\n"));
    RootFile root(reportingRoot("velotrimmer.kestra.password.length"));
    StartedProgram program(VELOTRIM_BINARY, start.environment(root.url()), "root ready");
    ASSERT_TRUE(program.loaded()) << program.output().left(4000).constData();
    EXPECT_TRUE(program.output().contains("the stored processor password is damaged and cannot be read"))
        << program.output().left(4000).constData();
    EXPECT_TRUE(program.output().contains("values: 0")) << program.output().left(4000).constData();
    ASSERT_TRUE(program.stop(SIGTERM));
    EXPECT_EQ(program.exitCode(), 0);
}

// A line Qt's reader would drop from a section without a word (and leave out of the next save):
// said once, by file and line, in the log and the status line; the run works on what could be
// read, and the file is left as it is, however the run changes its settings.
TEST(StartupFiles, ALineThatCannotBeKeptIsSaidByLineAndTheFileLeftAsItIs)
{
    QByteArray noText(64 * 1024, '\0');
    for (char& byte : noText)
        byte = char(QRandomGenerator::global()->bounded(128, 256));
    struct Case
    {
        const char* name;
        QByteArray damaged; // the third line of the file
        QByteArray said;
    };
    for (const Case& c : {Case{"no \"=\"", "a note without an equals sign", "line 3 cannot be kept (no \"=\" in it)"},
                          Case{"a # comment", "# the wall in hall B", "line 3 cannot be kept (a comment)"},
                          Case{"a ; comment", "; the wall in hall B", "line 3 cannot be kept (a comment)"},
                          Case{"bytes that are no text", "note=" + noText,
                               "line 3 cannot be kept (bytes that are no text)"}}) {
        SCOPED_TRACE(c.name);
        PreparedStart start;
        const QByteArray before = "[General]\ngamma=2.2\n" + c.damaged + "\ntargetCCT=5000\n";
        ASSERT_TRUE(start.write(start.settingsFile(), before));
        RootFile root(reportingRoot("velotrimmer.gamma, velotrimmer.targetCCT"));
        StartedProgram program(VELOTRIM_BINARY, start.environment(root.url()), "root ready");
        ASSERT_TRUE(program.loaded()) << program.output().left(4000).constData();
        const QByteArray output = program.output();
        const QByteArray sentence =
            "The settings file " + start.settingsFile().toUtf8() + " could not be read as it stands: " + c.said;
        EXPECT_EQ(linesContaining(output, "warning|default|" + sentence), 1) << output.left(4000).constData();
        EXPECT_TRUE(output.contains("status line: " + sentence)) << output.left(4000).constData();
        EXPECT_TRUE(output.contains("values: 2.2 5000")) << output.left(4000).constData();
        ASSERT_TRUE(program.stop(SIGTERM));
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_EQ(fileBytes(start.settingsFile()).size(), before.size());
        EXPECT_TRUE(fileBytes(start.settingsFile()) == before);
    }
}

namespace {

// A named pipe at the path: a read of it waits for a writer for good.
bool makeNamedPipe(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

// A device node like /dev/zero at the path (a read never ends); only root may make one.
bool makeDevice(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return ::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0600, makedev(1, 5)) == 0;
}

// A link to a file that does not exist: a write through it makes that file.
bool makeDanglingLink(const QString& path, const QString& target)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return QFile::link(target, path);
}

enum class Thing { NamedPipe, Device, DanglingLink, Folder };

// Makes the thing at the path; whether it could be made here.
bool make(Thing thing, const QString& path, const QString& linkTarget)
{
    switch (thing) {
    case Thing::NamedPipe:
        return makeNamedPipe(path);
    case Thing::Device:
        return makeDevice(path);
    case Thing::DanglingLink:
        return makeDanglingLink(path, linkTarget);
    case Thing::Folder:
        return QDir().mkpath(path);
    }
    return false;
}

// Whether the thing is still there as it was made.
bool stillThere(Thing thing, const QString& path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    switch (thing) {
    case Thing::NamedPipe:
        return S_ISFIFO(status.st_mode);
    case Thing::Device:
        return S_ISCHR(status.st_mode);
    case Thing::DanglingLink:
        return S_ISLNK(status.st_mode);
    case Thing::Folder:
        return S_ISDIR(status.st_mode);
    }
    return false;
}

struct NotAFileCase
{
    const char* name;
    Thing thing;
    const char* file; // in the settings folder
    const char* said;
    const char* staleLock = nullptr; // a lock naming a dead process, which Qt removes under the thing
};

// A lock file's text as Qt writes it, naming a process that has ended on this computer.
QByteArray deadProcessLock()
{
    QProcess ended;
    ended.start("true");
    ended.waitForFinished(10000);
    return QByteArray::number(ended.processId()) + "\nvelotrim\n" + QSysInfo::machineHostName().toUtf8() + "\n";
}

// Runs the check of each case on a fresh start, the case's thing made at its place in the settings
// folder (under a lock naming a dead process where the case names one); a case whose thing this
// account cannot make is skipped. After each check the thing is still there as it was made and
// nothing was made through a link. A fatal failure ends the cases.
void checkEachThing(const QList<NotAFileCase>& cases,
                    const std::function<void(const NotAFileCase&, const PreparedStart&, const QString& path)>& check)
{
    for (const NotAFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        PreparedStart start;
        const QString path = start.config.path() + "/" + c.file;
        const QString linkTarget = start.temp.path() + "/made-through-the-link";
        if (!make(c.thing, path, linkTarget)) {
            SCOPED_TRACE("cannot be made by this account: case skipped");
            continue;
        }
        if (c.staleLock) {
            ASSERT_TRUE(start.write(start.config.path() + "/" + c.staleLock, deadProcessLock()));
        }
        ASSERT_NO_FATAL_FAILURE(check(c, start, path));
        EXPECT_TRUE(stillThere(c.thing, path));
        EXPECT_FALSE(QFileInfo::exists(linkTarget));
    }
}

} // namespace

// Something other than a regular file where the settings or Qt's lock on them belong (a named pipe
// or a device, which a read waits on for good, a link to nothing, which a save would follow to
// make a file elsewhere): never opened, never followed, said by name; the start goes on with
// private settings and ends in order, the thing left as it is.
TEST(StartupFiles, ASettingsFileThatIsNoRegularFileIsSaidAndNeverOpened)
{
    const QList<NotAFileCase> cases{
        {"a named pipe for the settings", Thing::NamedPipe, "Corvane/Velotrim.conf",
         "could not be read: it is not a regular file (a named pipe stands in its place)"},
        {"a device for the settings", Thing::Device, "Corvane/Velotrim.conf",
         "could not be read: it is not a regular file (a device stands in its place)"},
        {"a link to nothing for the settings", Thing::DanglingLink, "Corvane/Velotrim.conf",
         "could not be read: it is not a regular file (a link to nothing stands in its place)"},
        {"a named pipe for their lock", Thing::NamedPipe, "Corvane/Velotrim.conf.lock",
         "is not a regular file (a named pipe stands in its place)"},
        {"a link to nothing for their lock", Thing::DanglingLink, "Corvane/Velotrim.conf.lock",
         "is not a regular file (a link stands in its place)"},
        {"a named pipe for the organisation's settings", Thing::NamedPipe, "Corvane.conf",
         "could not be read: it is not a regular file (a named pipe stands in its place)"},
        {"a named pipe for the lock Qt takes to remove a stale one", Thing::NamedPipe,
         "Corvane/Velotrim.conf.lock.rmlock", "is not a regular file (a named pipe stands in its place)",
         "Corvane/Velotrim.conf.lock"},
    };
    checkEachThing(cases, [](const NotAFileCase& c, const PreparedStart& start, const QString&) {
        RootFile root(reportingRoot("velotrimmer.gamma"));
        StartedProgram program(VELOTRIM_BINARY, start.environment(root.url()), "root ready");
        ASSERT_TRUE(program.loaded()) << "the start hung or failed:\n" << program.output().constData();
        const QByteArray& output = program.output();
        EXPECT_EQ(linesContaining(output, "warning|default|The settings file "), 1) << output.constData();
        EXPECT_EQ(linesContaining(output, c.said), 2) << output.constData(); // the log and the status line
        EXPECT_TRUE(output.contains("status line: The settings file ")) << output.constData();
        ASSERT_TRUE(program.stop(SIGTERM));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << program.output().constData();
        EXPECT_EQ(program.exitCode(), 0) << program.output().constData();
    });
}

// Something other than a regular file in the instance lock's place (which Velotrim never makes):
// never read, followed or removed; the start ends at once with status 1, naming it. A link to
// nothing used to pass for a running velotrim and to make an empty file where it pointed.
TEST(StartupFiles, ALockFileThatIsNoRegularFileEndsTheStartNamingIt)
{
    const QList<NotAFileCase> cases{
        {"a named pipe", Thing::NamedPipe, "Corvane/Velotrim.lock", "(a named pipe stands in its place)"},
        {"a device", Thing::Device, "Corvane/Velotrim.lock", "(a device stands in its place)"},
        {"a link to nothing", Thing::DanglingLink, "Corvane/Velotrim.lock", "(a link stands in its place)"},
        {"a folder", Thing::Folder, "Corvane/Velotrim.lock", "(a folder stands in its place)"},
        {"a named pipe for the lock Qt takes to remove a stale one", Thing::NamedPipe, "Corvane/Velotrim.lock.rmlock",
         "(a named pipe stands in its place)", "Corvane/Velotrim.lock"},
    };
    checkEachThing(cases, [](const NotAFileCase& c, const PreparedStart& start, const QString& path) {
        const RefusedStart refused = startRefused(withoutLeakCheck(programEnvironment(start.config)));
        EXPECT_TRUE(refused.endedByItself) << refused.output.constData();
        EXPECT_EQ(refused.exitStatus, QProcess::NormalExit);
        EXPECT_EQ(refused.exitCode, 1) << refused.output.constData();
        EXPECT_TRUE(refused.output.contains("Velotrim cannot start: the lock file " + path.toUtf8()
                                            + " is not a regular file " + c.said))
            << refused.output.constData();
        EXPECT_FALSE(refused.output.contains("already running")) << refused.output.constData();
        EXPECT_FALSE(QFileInfo::exists(start.settingsFile()));
    });
}

// The theme's file in the settings folder, read before the interface: something other than a
// regular file there (a named pipe, which used to hold the start in its open for good, a device,
// a folder) is never opened as one, and only said; the start goes on in the light theme.
TEST(StartupFiles, AThemeFileThatIsNoRegularFileNeverHoldsTheStart)
{
    const QList<NotAFileCase> cases{
        {"a named pipe", Thing::NamedPipe, "Corvane/Personalize.ini", "is not read: it is a named pipe"},
        {"a device", Thing::Device, "Corvane/Personalize.ini", "is not read: it is a device"},
        {"a folder", Thing::Folder, "Corvane/Personalize.ini", "is not read: it is a folder"},
    };
    checkEachThing(cases, [](const NotAFileCase& c, const PreparedStart& start, const QString& path) {
        RootFile root(reportingRoot("velotrimmer.gamma"));
        StartedProgram program(VELOTRIM_BINARY, start.environment(root.url()), "root ready");
        ASSERT_TRUE(program.loaded()) << "the start hung or failed:\n" << program.output().constData();
        const QByteArray& output = program.output();
        EXPECT_EQ(linesContaining(output, "The theme file " + path.toUtf8() + " " + c.said), 1) << output.constData();
        ASSERT_TRUE(program.stop(SIGTERM));
        EXPECT_EQ(program.exitCode(), 0) << program.output().constData();
    });
}

// A damaged settings file is left as it is whatever the temporary folder is: missing, a file, or
// closed to the program. No copy of the settings is made anywhere: the run's changes stay in
// memory. (They used to go to a private copy in the temporary folder, and where none could be
// made the damaged file was saved over, its damaged line dropped, while the log said it was left.)
TEST(StartupFiles, ADamagedSettingsFileIsLeftAsItIsWhateverTheTemporaryFolder)
{
    const QByteArray before = "[General]\ngamma=2.2\na note without an equals sign\ntargetCCT=5000\n";
    struct Case
    {
        const char* name;
        std::function<QString(const PreparedStart&)> temporaryFolder; // empty: not here
    };
    const QList<Case> cases{
        {"missing", [](const PreparedStart& start) { return start.temp.path() + "/missing"; }},
        {"a file",
         [](const PreparedStart& start) {
             const QString file = start.temp.path() + "/a-file";
             return start.write(file, "x") ? file : QString();
         }},
        {"closed to the program",
         [](const PreparedStart& start) {
             const QString closed = start.temp.path() + "/closed";
             const bool made = ::geteuid() != 0 && QDir().mkpath(closed)
                 && QFile::setPermissions(closed, QFile::ReadOwner | QFile::ExeOwner);
             return made ? closed : QString();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreparedStart start;
        const QString temporary = c.temporaryFolder(start);
        if (temporary.isEmpty()) {
            SCOPED_TRACE("cannot be made for this account: case skipped");
            continue;
        }
        ASSERT_TRUE(start.write(start.settingsFile(), before));
        RootFile root(reportingRoot("velotrimmer.gamma, velotrimmer.targetCCT, velotrimmer.readDelay"));
        QProcessEnvironment env = start.environment(root.url());
        env.insert("TMPDIR", temporary);
        StartedProgram program(VELOTRIM_BINARY, env, "root ready");
        ASSERT_TRUE(program.loaded()) << program.output().left(4000).constData();
        const QByteArray output = program.output();
        EXPECT_TRUE(output.contains("values: 2.2 5000")) << output.left(4000).constData();
        EXPECT_EQ(linesContaining(output, "line 3 cannot be kept"), 2) << output.left(4000).constData();
        ASSERT_TRUE(program.stop(SIGTERM));
        EXPECT_EQ(program.exitCode(), 0) << program.output().left(4000).constData();
        EXPECT_TRUE(fileBytes(start.settingsFile()) == before) << fileBytes(start.settingsFile()).constData();
        QFile::setPermissions(temporary, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

namespace {

// The program on the root, run to its end as a shell with "ulimit -f" starts it: the limit set,
// the signal at its default.
RefusedStart startUnderFileSizeLimit(const PreparedStart& start, const RootFile& root, rlim_t limit)
{
    return startRefused(withoutLeakCheck(start.environment(root.url())), [limit] {
        std::signal(SIGXFSZ, SIG_DFL);
        const rlimit limited{limit, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limited);
    });
}

} // namespace

// Under a file-size limit smaller than the settings, as a site's "ulimit -f" sets it, the run's
// saves of its settings fail: the file stays byte for byte (it used to be cut to the limit, every
// key past the cut lost, without a word), and the failure is said once, in the log and on the
// status line, with its cause, however many settings the run changes.
TEST(StartupFiles, SettingsThatCannotBeSavedAreSaidOnceAndTheFileKeptWhole)
{
    constexpr rlim_t kLimitBytes = 4096;
    PreparedStart start;
    QByteArray before = "[General]\ngamma=2.2\n";
    for (int i = 0; before.size() < 6000; ++i)
        before += "note" + QByteArray::number(i) + "=a note of the operator's, kept among the settings of the wall\n";
    ASSERT_TRUE(start.write(start.settingsFile(), before));
    RootFile root("import QtQuick\nimport QtQuick.Controls\n"
                  "ApplicationWindow { visible: true\n"
                  "  Component.onCompleted: {\n"
                  "    velotrimmer.readDelay = 1234\n"
                  "    velotrimmer.targetCCT = 5000\n"
                  "    console.log(\"status line: \" + velotrimmer.statusString)\n"
                  "    console.log(\"values: \" + [velotrimmer.gamma, velotrimmer.readDelay, velotrimmer.targetCCT].join(\" \"))\n"
                  "    Qt.quit() } }\n");
    const RefusedStart run = startUnderFileSizeLimit(start, root, kLimitBytes);
    EXPECT_TRUE(run.endedByItself);
    EXPECT_EQ(run.exitCode, 0) << run.output.right(4000).constData();
    const QByteArray sentence =
        "The settings could not be saved to " + start.settingsFile().toUtf8() + ": File too large";
    // Once in the log, once on the status line.
    EXPECT_EQ(linesContaining(run.output, sentence), 2) << run.output.right(4000).constData();
    EXPECT_TRUE(run.output.contains("status line: " + sentence)) << run.output.right(4000).constData();
    EXPECT_TRUE(run.output.contains("values: 2.2 1234 5000")) << run.output.right(4000).constData();
    EXPECT_TRUE(fileBytes(start.settingsFile()) == before);
}

// A lock made on another computer that shares the settings folder is left alone, as whether
// Velotrim still runs there cannot be seen from here; the start names that computer and how to
// free the lock, and does not claim that Velotrim runs here.
TEST(StartupFiles, ALockMadeOnAnotherComputerNamesItAndHowToFreeIt)
{
    PreparedStart start;
    const QByteArray lock = "4242\nvelotrim\nhall-b-workstation\n";
    ASSERT_TRUE(start.write(start.lockFile(), lock));
    const RefusedStart refused = startRefused(withoutLeakCheck(programEnvironment(start.config)));
    EXPECT_TRUE(refused.endedByItself);
    EXPECT_EQ(refused.exitCode, 1) << refused.output.constData();
    const QByteArray path = start.lockFile().toUtf8();
    EXPECT_TRUE(refused.output.contains("The lock file " + path
                                        + " is held by a Velotrim on the computer \"hall-b-workstation\" (process 4242)"))
        << refused.output.constData();
    EXPECT_TRUE(refused.output.contains("If no Velotrim runs there, remove the file " + path + " and start again."))
        << refused.output.constData();
    EXPECT_FALSE(refused.output.contains("already running")) << refused.output.constData();
    EXPECT_EQ(fileBytes(start.lockFile()), lock);
}

// Under a file-size limit (ulimit -f, which some sites set) a save that grows a file past it fails
// with its cause and leaves the old file whole: the program ignores the signal that would
// otherwise end it on the spot. Here the log, saved as the operator saves it, is larger than the
// limit.
TEST(StartupFiles, ASavePastTheFileSizeLimitFailsWithItsCauseAndKeepsTheOldFile)
{
    constexpr rlim_t kLimitBytes = 256 * 1024;
    PreparedStart start;
    const QString saved = start.temp.path() + "/run.log";
    const QByteArray old = "the log saved before\n";
    ASSERT_TRUE(start.write(saved, old));
    RootFile root("import QtQuick\nimport QtQuick.Controls\n"
                  "ApplicationWindow { visible: true\n"
                  "  Component.onCompleted: {\n"
                  "    for (let i = 0; i < 4000; ++i) appLog.appendEntry(new Date(), \"test\", 0, \"fill\", \"x\".repeat(100))\n"
                  "    velotrimmer.saveLog(\"" + QUrl::fromLocalFile(saved).toEncoded() + "\")\n"
                  "    console.log(\"saved: [\" + velotrimmer.statusString + \"]\")\n"
                  "    Qt.quit() } }\n");
    const RefusedStart run = startUnderFileSizeLimit(start, root, kLimitBytes);
    EXPECT_TRUE(run.endedByItself);
    EXPECT_EQ(run.exitStatus, QProcess::NormalExit) << "ended by a signal:\n" << run.output.right(4000).constData();
    EXPECT_EQ(run.exitCode, 0) << run.output.right(4000).constData();
    EXPECT_TRUE(run.output.contains("saved: [Unable to write file " + saved.toUtf8() + ": File too large]"))
        << run.output.right(4000).constData();
    EXPECT_EQ(fileBytes(saved), old);
}
