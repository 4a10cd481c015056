/*
 * Tests the camera controller against an installed fake camera: how a connection ends, capture and
 * replacement of photos, a grab from another thread, teardown on the camera's worker thread, and
 * start-up cleanup of the download folder. Each test gets a fresh temporary folder and cleared
 * settings, then builds the controller and a StatusLog that listens to the controller's camera.
 * QTest::qWaitFor spins the test thread's event loop while it waits, which is how queued reports
 * from the camera's thread arrive. Parameterised connection cases script the fake before any
 * controller exists.
 */
#include "instruments/CameraController.h"
#include "instruments/DownloadFolder.h"
#include "instruments/SonyCamera.h"
#include "instruments/camera/CameraSdk.h"
#include "support/FakeCamera.h"
#include "support/MessageCapture.h"
#include "support/QtPrinters.h"
#include "support/ScopedTempFolder.h"
#include "support/TestSettings.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

namespace {

constexpr int ConnectTimeoutMs = 5000;
constexpr int CaptureTimeoutMs = 5000;

// One status report. The tests treat kind 0 as ready, 1 as the reconnect warning and 2 as a
// failure.
struct Status
{
    int kind = 0;
    QString message;
};

// The camera's status reports, in order, as they reach the test's thread.
class StatusLog : public QObject
{
public:
    // The log itself is the context object, so reports emitted on the camera's thread are queued
    // to this object's thread and appended there, with no lock.
    explicit StatusLog(SonyCamera* camera)
    {
        QObject::connect(camera, &SonyCamera::status, this,
                         [this](const ErrorType& error, const QString& message) {
                             m_statuses.append({error.kind, message});
                         });
    }

    const QList<Status>& statuses() const { return m_statuses; }
    // Returns false on timeout. The waiting keeps the event loop running, without which no queued
    // report could arrive.
    bool waitFor(const QString& message, int timeoutMs = ConnectTimeoutMs)
    {
        return QTest::qWaitFor([&] { return contains(message); }, timeoutMs);
    }
    bool contains(const QString& message) const
    {
        return std::any_of(m_statuses.begin(), m_statuses.end(), [&](const Status& s) { return s.message == message; });
    }
    // The first report after the search began: the outcome of a connection.
    Status outcome() const
    {
        // Skips the search reports. While none has come it returns an empty Status, so callers
        // wait for a non-empty message.
        for (const Status& status : m_statuses) {
            if (status.message != QStringLiteral("Looking for camera..."))
                return status;
        }
        return {};
    }

private:
    QList<Status> m_statuses;
};

// Draws the photo the fake camera downloads: a dark frame with a lit square.
QImage wallPhoto()
{
    // A 64 by 48 frame with a 16 by 16 square at x 24 to 39 and y 16 to 31. The capture test
    // compares only this size with the downloaded file.
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::black);
    for (int y = 16; y < 32; ++y) {
        for (int x = 24; x < 40; ++x)
            image.setPixel(x, y, qRgb(200, 190, 180));
    }
    return image;
}

void waitPastStatusDelay()
{
    // Three status delays, long enough that any report still held back by the delay would have
    // been shown.
    QTest::qWait(ImageSource::StatusDelayMs * 3);
}

class CameraControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The connection test expects the fake's save folder inside this temporary folder, so it
        // must exist first.
        ASSERT_TRUE(temp.isValid());
        TestSettings::clearSettings();
        // Set before any controller is made, so every download in a test uses this drawing.
        fake->setShotDrawer(&wallPhoto);
    }

    void TearDown() override
    {
        // The controller goes before the settings are cleared, so anything it does while shutting
        // down happens first.
        controller.reset();
        TestSettings::clearSettings();
    }

    void makeController()
    {
        controller = std::make_unique<CameraController>();
        // The log is tied to this controller's camera, so it is remade with every controller, and
        // it exists before connect() so no report is missed.
        log = std::make_unique<StatusLog>(controller->camera());
    }

    void connectReady()
    {
        makeController();
        controller->connect();
        // An ASSERT in a void helper returns only from the helper, so the calling test keeps
        // running after a failure here.
        ASSERT_TRUE(QTest::qWaitFor([&] { return fake->setUpDone(*controller); }, ConnectTimeoutMs));
    }

    // Takes one photo and returns its path as the controller reports it, once the camera has
    // reported itself ready again (the report comes after the path and the readiness).
    QString capture()
    {
        // Only reports after this point count. Otherwise an earlier "Camera ready" would end the
        // wait at once.
        const qsizetype before = log->statuses().size();
        const auto readyAgain = [&] {
            const QList<Status>& statuses = log->statuses();
            return std::any_of(statuses.begin() + before, statuses.end(),
                               [](const Status& s) { return s.message == QStringLiteral("Camera ready"); });
        };
        controller->grab();
        // grab() empties the path before it returns, so a stale path can never be taken for the
        // new photo.
        EXPECT_TRUE(controller->imagePath().isEmpty());
        const bool done = QTest::qWaitFor(
            [&] { return !controller->imagePath().isEmpty() && controller->cameraReady() && readyAgain(); },
            CaptureTimeoutMs);
        EXPECT_TRUE(done);
        return controller->imagePath();
    }

    // Returns once the camera's thread has handled every request sent to it so far.
    void settleCamera() { QMetaObject::invokeMethod(controller->camera(), [] {}, Qt::BlockingQueuedConnection); }

    // All downloads land under this folder. Its path is part of the expected save folder.
    ScopedTempFolder temp;
    // Declared before the controller, so it outlives it.
    InstalledFakeCamera fake;
    // Declared after the fake: the camera is gone before the fake is taken out.
    std::unique_ptr<CameraController> controller;
    // Reset before the controller in the lifetime test.
    std::unique_ptr<StatusLog> log;
};

// ---- Connection --------------------------------------------------------------------------------

struct ConnectionCase
{
    const char* name;
    // Prepares the fake before the controller is built.
    std::function<void(FakeCamera&)> script;
    // Whether the connection should end ready. It chooses which wait and which checks apply.
    bool ready;
    const char* message; // the status of a failed connection
    // How many Connect calls the fake should have seen: 2 when the first is refused, 0 when
    // discovery fails.
    int connectCalls;
};

// Lets gtest print the case by its name rather than as raw bytes.
void PrintTo(const ConnectionCase& c, std::ostream* os)
{
    *os << c.name;
}

class CameraConnectionTest : public CameraControllerTest, public ::testing::WithParamInterface<ConnectionCase>
{
};

TEST_P(CameraConnectionTest, ReportsTheOutcome)
{
    const ConnectionCase& c = GetParam();
    c.script(*fake);
    makeController();
    controller->connect();
    // Waits for the first report after "Looking for camera...", which is the connection's outcome.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log->outcome().message.size() > 0; }, ConnectTimeoutMs));
    // A connected camera goes on to its set-up; a failure is shown once the status delay has
    // passed without a success.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return c.ready ? fake->setUpDone(*controller) : controller->errorType().kind != 0; },
        ConnectTimeoutMs));

    const Status outcome = log->outcome();
    // For example, refuseNextConnect gives one refused call and one accepted call, so 2.
    EXPECT_EQ(fake->callCount(QStringLiteral("Connect")), c.connectCalls);
    EXPECT_FALSE(controller->cameraBusy());
    EXPECT_EQ(controller->cameraReady(), c.ready);
    if (c.ready) {
        EXPECT_EQ(outcome.kind, 0);
        EXPECT_EQ(outcome.message, QStringLiteral("Camera ready"));
        EXPECT_EQ(controller->errorType().kind, 0);
        EXPECT_EQ(controller->statusMessage(), QString());
        EXPECT_EQ(controller->cameraName(), QString::fromLatin1(FakeCamera::Model));
        // Canonical paths are compared because the temporary folder may be reached through links.
        EXPECT_EQ(QFileInfo(fake->saveFolder()).canonicalFilePath(),
                  QFileInfo(temp.path() + "/velotrim-photos-" + QString::number(::geteuid())).canonicalFilePath());
    } else {
        const QString message = QString::fromLatin1(c.message);
        // Every failure case reports kind 2, in both the report and the controller's error.
        EXPECT_EQ(outcome.kind, 2);
        EXPECT_EQ(outcome.message, message);
        EXPECT_EQ(controller->errorType().kind, 2);
        EXPECT_EQ(controller->errorType().message, message);
        EXPECT_EQ(controller->statusMessage(), message);
        EXPECT_TRUE(controller->cameraName().isEmpty());
    }
}

// Uses each case's name as the test name, so a failure names its scenario.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, CameraConnectionTest,
    ::testing::Values(
        ConnectionCase{"NoList", [](FakeCamera& f) { f.setDiscovery(FakeCamera::Discovery::NoList); }, false,
                       "No camera detected", 0},
        ConnectionCase{"LibrariesMissing",
                       [](FakeCamera& f) { f.setDiscovery(FakeCamera::Discovery::OneCamera, 0x8703); }, false,
                       "Camera discovery error 0x8703; are SDK libraries not installed?", 0},
        ConnectionCase{"DiscoveryError",
                       [](FakeCamera& f) { f.setDiscovery(FakeCamera::Discovery::OneCamera, 0x8A01); }, false,
                       "Camera discovery error 0x8A01", 0},
        ConnectionCase{"EmptyList", [](FakeCamera& f) { f.setDiscovery(FakeCamera::Discovery::EmptyList); }, false,
                       "Camera connection error", 0},
        ConnectionCase{"RefusedOnceThenConnected", [](FakeCamera& f) { f.refuseNextConnect(); }, true, "", 2},
        ConnectionCase{"Connected", [](FakeCamera&) {}, true, "", 1}),
    [](const ::testing::TestParamInfo<ConnectionCase>& info) { return std::string(info.param.name); });

TEST_F(CameraControllerTest, IsNoDummyAndOwnsItsCamera)
{
    makeController();
    EXPECT_FALSE(controller->isDummy());
    ASSERT_NE(controller->camera(), nullptr);
    // The camera runs on a separate thread that is already running before any connect().
    EXPECT_NE(controller->camera()->thread(), QThread::currentThread());
    EXPECT_TRUE(controller->camera()->thread()->isRunning());
}

TEST_F(CameraControllerTest, ReconnectionWarningsEndReady)
{
    connectReady();
    fake->fireWarning(SCRSDK::Warning::Reconnecting);
    ASSERT_TRUE(log->waitFor(
        QStringLiteral("SonyCamera disconnected (turned off or unplugged?); trying to reconnect...")));
    // The reconnecting report has kind 1, between ready and failure.
    EXPECT_EQ(log->statuses().last().kind, 1);
    fake->fireWarning(SCRSDK::Warning::Reconnected);
    ASSERT_TRUE(QTest::qWaitFor([&] { return log->statuses().last().message == QStringLiteral("Camera ready"); },
                                ConnectTimeoutMs));
    // Waiting past the delay shows that no held-back error lands after the "Camera ready" report.
    waitPastStatusDelay();
    EXPECT_EQ(controller->errorType().kind, 0);
    EXPECT_TRUE(controller->cameraReady());
}

// ---- Capture -----------------------------------------------------------------------------------

TEST_F(CameraControllerTest, CaptureDeliversThePhotoAndKeepsOnlyTheSavedOne)
{
    connectReady();
    const QString first = capture();
    ASSERT_FALSE(first.isEmpty());
    EXPECT_TRUE(QFile::exists(first));
    // The photo is written straight into the download folder.
    EXPECT_EQ(QFileInfo(first).absolutePath(), QFileInfo(DownloadFolder::path()).absoluteFilePath());
    // Made for this account alone.
    EXPECT_EQ(QFileInfo(DownloadFolder::path()).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Only the size is compared, because the downloaded file need not match the drawing pixel for
    // pixel.
    EXPECT_EQ(QImage(first).size(), wallPhoto().size());
    EXPECT_EQ(log->statuses().last().message, QStringLiteral("Camera ready"));
    EXPECT_EQ(log->statuses().last().kind, 0);
    EXPECT_FALSE(controller->cameraBusy());

    // A new photo replaces the last one on disk.
    const QString second = capture();
    settleCamera(); // the camera's thread removes the replaced photo once it has told the new one
    // Each capture gets a new path, so a replaced photo can be told apart from its successor.
    EXPECT_NE(second, first);
    EXPECT_FALSE(QFile::exists(first));
    EXPECT_TRUE(QFile::exists(second));

    // A saved photo survives the next ones, even when saved twice.
    controller->saveLastImage();
    // A second save of the same photo must be harmless; the checks below still find it kept.
    controller->saveLastImage();
    // Saving empties the controller's path, which shows the save has been handled.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->imagePath().isEmpty(); }, CaptureTimeoutMs));
    settleCamera();
    EXPECT_TRUE(QFile::exists(second));
    const QString third = capture();
    const QString fourth = capture();
    settleCamera();
    EXPECT_TRUE(QFile::exists(second));
    // Photos taken after a save are still replaced, while the saved one stays.
    EXPECT_FALSE(QFile::exists(third));
    EXPECT_TRUE(QFile::exists(fourth));
    // The setting holds the saved photo's path, which the next start uses.
    EXPECT_EQ(QSettings().value(QStringLiteral("savedImage")).toString(), second);
    // Four grabs here. The single-grab test expects "010", and this string is that pattern
    // repeated once per grab.
    EXPECT_EQ(fake->releaseCommands(), QStringLiteral("010010010010"));
}

TEST_F(CameraControllerTest, CaptureWithoutDownloadEndsAfterTheShutterTimeout)
{
    connectReady();
    // With downloads skipped, only the shutter timeout can end the capture.
    fake->skipDownloads(true);
    QElapsedTimer elapsed;
    elapsed.start();
    controller->grab();
    ASSERT_TRUE(log->waitFor(QStringLiteral("Camera capturing image")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return log->statuses().last().message == QStringLiteral("Camera ready"); },
                                SonyCamera::ShutterTimeoutMs + 2000));
    // The 100 ms allows for timer slack, while still showing the end came from the timeout and not
    // from a download.
    EXPECT_GE(elapsed.elapsed(), SonyCamera::ShutterTimeoutMs - 100);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->cameraReady(); }, 1000));
    EXPECT_FALSE(controller->cameraBusy());
    EXPECT_TRUE(controller->imagePath().isEmpty());
    // One grab, one repeat of the pattern.
    EXPECT_EQ(fake->releaseCommands(), QStringLiteral("010"));
}

TEST_F(CameraControllerTest, GrabFromAnotherThreadEmptiesThePathAtOnce)
{
    connectReady();
    const QString first = capture();
    ASSERT_FALSE(first.isEmpty());

    QMutex mutex;
    QList<QThread*> announcedOn;
    // A direct connection runs the slot on whichever thread emits, so the recorded threads show
    // where each announcement came from. The mutex guards the list because that thread could be
    // another one.
    QObject::connect(controller.get(), &ImageSource::imagePathChanged, controller.get(), [&] {
        const QMutexLocker lock(&mutex);
        announcedOn.append(QThread::currentThread());
    }, Qt::DirectConnection);

    // A sentinel that tells "the thread never ran" apart from an empty path.
    QString pathWhenReturned = QStringLiteral("unset");
    std::unique_ptr<QThread> grabber(QThread::create([&] {
        controller->grab();
        pathWhenReturned = controller->imagePath();
    }));
    grabber->start();
    ASSERT_TRUE(grabber->wait(5000));
    // The path is already empty when grab() returns on the other thread.
    EXPECT_TRUE(pathWhenReturned.isEmpty());

    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->imagePath().isEmpty(); }, CaptureTimeoutMs));
    EXPECT_NE(controller->imagePath(), first);
    EXPECT_TRUE(QFile::exists(controller->imagePath()));
    const QMutexLocker lock(&mutex);
    // Both announcements come on the test thread, even though grab() was called elsewhere.
    ASSERT_EQ(announcedOn.size(), 2); // emptied, then the new path
    for (QThread* thread : announcedOn)
        EXPECT_EQ(thread, QThread::currentThread());
}

// ---- Lifetime ----------------------------------------------------------------------------------

TEST_F(CameraControllerTest, DestructionCleansUpOnTheWorkerThreadAndFreesTheCameraOnce)
{
    connectReady();
    const QString saved = capture();
    controller->saveLastImage();
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->imagePath().isEmpty(); }, CaptureTimeoutMs));
    const QString last = capture();
    ASSERT_TRUE(QFile::exists(saved));
    ASSERT_TRUE(QFile::exists(last));

    // Kept before the reset, because the camera object is gone afterwards.
    QThread* worker = controller->camera()->thread();
    std::atomic<int> freed{0};
    // No context object, so the lambda runs on whichever thread destroys the camera. The counter
    // is atomic for that reason.
    QObject::connect(controller->camera(), &QObject::destroyed, [&freed] { ++freed; });
    // Created before the reset so it records the cleanup's message.
    MessageCapture messages;
    // The log is dropped before the controller that owns the camera it listens to.
    log.reset();
    controller.reset();

    // The camera object is destroyed exactly once.
    EXPECT_EQ(freed.load(), 1);
    EXPECT_TRUE(messages.contains(QStringLiteral("SonyCamera::cleanup()")));
    const QList<QThread*> disconnects = fake->callThreads(QStringLiteral("Disconnect"));
    ASSERT_FALSE(disconnects.isEmpty());
    // The last Disconnect ran on the camera's worker thread.
    EXPECT_EQ(disconnects.last(), worker);
    EXPECT_FALSE(fake->connected());
    // Destruction removes both the saved photo and the last one.
    EXPECT_FALSE(QFile::exists(saved));
    EXPECT_FALSE(QFile::exists(last));
    // Every Init of the fake is matched by a Release.
    EXPECT_EQ(fake->callCount(QStringLiteral("Release")), fake->callCount(QStringLiteral("Init")));
}

// The photos an earlier run left in the download folder go at the next start; whatever else the
// two settings name stays, and the log says which was which: a table beside them or elsewhere, a
// file in a subfolder, a link, a folder, another program's file in the shared temporary folder,
// and paths that are in the download folder as text but not once the system has followed their
// links and then their ".." (which delete a file elsewhere when judged by their text).
TEST_F(CameraControllerTest, ConstructionDeletesOnlyPhotosLeftInTheDownloadFolder)
{
    const QString downloads = DownloadFolder::path();
    // prepare() returns an empty string on success.
    ASSERT_TRUE(DownloadFolder::prepare().isEmpty());
    // An operator's folder (here inside the download folder, which makes it no nearer).
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const auto writeFile = [](const QString& path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write("kept") == 4;
    };
    const QString operatorTable = elsewhere.path() + QStringLiteral("/wall-calibration.csv");
    ASSERT_TRUE(writeFile(operatorTable));
    const QString inSubfolder = downloads + QStringLiteral("/sub/photo.jpg");
    ASSERT_TRUE(writeFile(inSubfolder));
    const QString link = downloads + QStringLiteral("/link.jpg");
    // A link inside the download folder pointing at the operator's table. Deleting through it must
    // not touch the table.
    ASSERT_TRUE(QFile::link(operatorTable, link));
    const QString folder = downloads + QStringLiteral("/folder.jpg");
    // A folder with a photo-like name. Names alone never decide deletion.
    ASSERT_TRUE(QDir(downloads).mkdir(QStringLiteral("folder.jpg")));
    const QString photo = downloads + QStringLiteral("/left-last.jpg");
    // Another program's file straight in the shared temporary folder.
    const QString otherProgramsFile = temp.path() + QStringLiteral("/other-program.lock");
    ASSERT_TRUE(writeFile(otherProgramsFile));
    // A link in the download folder to a folder elsewhere: "lnk/.." is where that folder stands.
    ASSERT_TRUE(writeFile(elsewhere.path() + QStringLiteral("/inner/kept.txt")));
    // downloads/lnk points into elsewhere/inner, so downloads/lnk/../e.csv is really
    // elsewhere/e.csv, although the text reads like a file in the download folder.
    ASSERT_TRUE(QFile::link(elsewhere.path() + QStringLiteral("/inner"), downloads + QStringLiteral("/lnk")));
    const QString besideTheLinkTarget = elsewhere.path() + QStringLiteral("/e.csv");
    ASSERT_TRUE(writeFile(besideTheLinkTarget));
    const QString sameNameInDownloads = downloads + QStringLiteral("/e.csv");
    // A file of the same name really in the download folder. It must survive too, because the
    // named path resolves elsewhere.
    ASSERT_TRUE(writeFile(sameNameInDownloads));
    // A link outside it whose "../.." leads into another folder of the download folder's name.
    const QString deep = temp.path() + QStringLiteral("/x/y/z");
    ASSERT_TRUE(QDir().mkpath(deep));
    ASSERT_TRUE(QDir().mkpath(temp.path() + QStringLiteral("/outside")));
    // outside/lnk points at x/y/z, so outside/lnk/../../<download folder name>/f.csv resolves to
    // x/<name>/f.csv, not to the real download folder.
    ASSERT_TRUE(QFile::link(deep, temp.path() + QStringLiteral("/outside/lnk")));
    const QString downloadsName = QFileInfo(downloads).fileName();
    const QString inAnotherDownloads = temp.path() + QStringLiteral("/x/") + downloadsName + QStringLiteral("/f.csv");
    ASSERT_TRUE(writeFile(inAnotherDownloads));
    ASSERT_TRUE(writeFile(downloads + QStringLiteral("/f.csv")));

    struct Case
    {
        QString named;    // what "lastImage" names
        QString existing; // the file that must (or must not) be there afterwards
        bool deleted;
        QString said;
    };
    const QString throughInnerLink = downloads + QStringLiteral("/lnk/../e.csv");
    const QString throughOuterLink = temp.path() + QStringLiteral("/outside/lnk/../../") + downloadsName + QStringLiteral("/f.csv");
    // Only the first case is deleted. The last, a relative name, is left with no log line
    // expected.
    const QList<Case> cases{
        {photo, photo, true, QStringLiteral("Deleted the photo %1 left by an earlier run").arg(photo)},
        {operatorTable, operatorTable, false, QStringLiteral("Left %1 alone").arg(operatorTable)},
        {inSubfolder, inSubfolder, false, QStringLiteral("Left %1 alone").arg(inSubfolder)},
        {link, operatorTable, false, QStringLiteral("Left %1 alone").arg(link)},
        {folder, folder, false, QStringLiteral("Left %1 alone").arg(folder)},
        {otherProgramsFile, otherProgramsFile, false, QStringLiteral("Left %1 alone").arg(otherProgramsFile)},
        {throughInnerLink, besideTheLinkTarget, false, QStringLiteral("Left %1 alone").arg(throughInnerLink)},
        {throughOuterLink, inAnotherDownloads, false, QStringLiteral("Left %1 alone").arg(throughOuterLink)},
        {QStringLiteral("left-last.jpg"), photo, false, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named.toStdString());
        // Recreates the photo, since the first case deletes it.
        ASSERT_TRUE(QFileInfo::exists(photo) || writeFile(photo));
        {
            // The scope ends the QSettings object before the controller is built and reads the
            // values.
            QSettings settings;
            settings.setValue(QStringLiteral("lastImage"), c.named);
            settings.setValue(QStringLiteral("savedImage"), c.named);
        }
        MessageCapture messages;
        makeController();
        // Start-up cleanup runs on the camera's thread, so the test waits for it to finish before
        // checking.
        settleCamera();
        EXPECT_EQ(QFileInfo::exists(c.existing), !c.deleted);
        // The link must survive. isSymLink covers the case where its target is gone and exists()
        // is false.
        EXPECT_TRUE(QFileInfo::exists(link) || QFileInfo(link).isSymLink());
        for (const QString& kept : {operatorTable, besideTheLinkTarget, sameNameInDownloads, inAnotherDownloads,
                                    otherProgramsFile, elsewhere.path() + QStringLiteral("/inner/kept.txt")})
            EXPECT_TRUE(QFileInfo::exists(kept)) << kept.toStdString();
        if (!c.said.isEmpty()) {
            // filter() matches substrings, so the log line may carry more text around the expected
            // words.
            const QStringList said = messages.messages().filter(c.said);
            EXPECT_FALSE(said.isEmpty()) << messages.messages().join('\n').toStdString();
        }
        // Each case starts from a new controller, because cleanup happens at construction.
        controller.reset();
    }
}

// The download folder in the shared temporary folder is the program's only when this account
// made it: one that is a link, or another account's, is neither downloaded into nor emptied, and
// the camera says why; a folder of this account's own that others could enter is closed to them.
TEST_F(CameraControllerTest, ADownloadFolderNotThisAccountsOwnIsNeitherUsedNorEmptied)
{
    const QString downloads = DownloadFolder::path();
    QTemporaryDir target;
    ASSERT_TRUE(target.isValid());
    const QString photo = target.path() + QStringLiteral("/left.jpg");
    struct Case
    {
        const char* name;
        std::function<bool()> make; // whether the case could be made here
        const char* said;
    };
    const QList<Case> cases{
        {"a link to a folder", [&] { return QFile::link(target.path(), downloads); }, "it is a link"},
        {"another account's folder",
         [&] {
             // Only root may hand the folder to another account id, so for any other user the case
             // reports it cannot be made.
             return ::geteuid() == 0 && QDir().mkdir(downloads)
                 && ::chown(QFile::encodeName(downloads).constData(), 65534, 65534) == 0;
         },
         "it belongs to another account"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes both forms, a link and a folder, left by the previous case.
        QFile::remove(downloads);
        QDir(downloads).removeRecursively();
        if (!c.make()) {
            SCOPED_TRACE("this account cannot make it here: case skipped");
            // A case this account cannot make is skipped, not failed.
            continue;
        }
        const QString named = downloads + QStringLiteral("/left.jpg");
        // With a link, the file is written at the link's target, so the test can check that
        // nothing deleted it through the link.
        QFile file(QFileInfo(downloads).isSymLink() ? photo : named);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        QSettings().setValue(QStringLiteral("lastImage"), named);

        makeController();
        settleCamera();
        // The left photo stays, because a folder that is not this account's own is not emptied.
        EXPECT_TRUE(QFileInfo::exists(file.fileName()));
        controller->connect();
        ASSERT_TRUE(QTest::qWaitFor([&] { return controller->errorType().kind != 0; }, ConnectTimeoutMs));
        EXPECT_TRUE(controller->errorType().message.contains(c.said)) << controller->errorType().message.toStdString();
        // The error names the folder, as well as the reason.
        EXPECT_TRUE(controller->errorType().message.contains(downloads));
        // No save folder is ever given to the camera.
        EXPECT_EQ(fake->callCount(QStringLiteral("SetSaveInfo")), 0);
        controller.reset();
        QFile::remove(downloads);
        QDir(downloads).removeRecursively();
    }

    // Ours, but opened to everyone: closed again, then used.
    ASSERT_TRUE(QDir().mkdir(downloads));
    // Sets every permission flag in Qt's set, as the comment above calls opened to everyone.
    ASSERT_TRUE(QFile::setPermissions(downloads, QFileDevice::Permissions(0x7777)));
    connectReady();
    // After connecting, group and others have no access left, and the folder is used.
    EXPECT_EQ(QFileInfo(downloads).permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ExeOther |
                                                     QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup),
              QFileDevice::Permissions());
    EXPECT_TRUE(controller->cameraReady());
}

} // namespace
