/*
 * Tests for how the controller sets itself up: which devices fresh and stored settings select, how
 * setters clamp and persist values, how switching devices rewires the colorimeter connections and
 * clears a resume step, and how objects on worker threads receive settings. Each test builds the
 * controller through the fixture's build(), and settings written before that call decide what it
 * restores. Values held by objects on other threads are read with onThreadOf, which runs a reader
 * on the owning thread and blocks until it returns. Save failures, a missing HOME and overlong
 * passwords are set up with scoped helpers that change the process environment or its file size
 * limit.
 */
#include "support/ControllerFixture.h"
#include "support/FileSizeLimit.h"
#include "support/MessageCapture.h"
#include "support/QtPrinters.h"

#include "common/Scrambler.h"

#include "display/DisplayBase.h"
#include "display/Kestra.h"
#include "display/SimulatedDisplay.h"
#include "engine/Background.h"
#include "engine/Calibrator.h"
#include "engine/TileGrader.h"
#include "instruments/CameraController.h"
#include "instruments/CineMeterII.h"
#include "instruments/CR100.h"

#include <QDir>
#include <QFile>
#include <QMetaEnum>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

namespace {

// Runs read on the thread that owns object and waits for it to finish. The object must live on a
// different thread from the caller, because a blocking queued call into the caller's own thread
// would never return.
template <typename T>
T onThreadOf(QObject* object, std::function<T()> read)
{
    // Captured by reference. The blocking connection makes sure the lambda has written it before
    // it is returned.
    T value{};
    QMetaObject::invokeMethod(object, [&] { value = read(); }, Qt::BlockingQueuedConnection);
    return value;
}

// HOME unset while it lives, as a service or a cleared environment starts the program.
class WithoutHome
{
public:
    // Records whether HOME was set, as well as its value, so the destructor can tell an unset HOME
    // from one set to an empty string.
    WithoutHome()
        : m_had(qEnvironmentVariableIsSet("HOME"))
        , m_home(qgetenv("HOME"))
    {
        qunsetenv("HOME");
    }
    ~WithoutHome()
    {
        // HOME is restored only if it existed before. If it was unset to begin with, it stays
        // unset.
        if (m_had)
            qputenv("HOME", m_home);
    }
    // Copying is deleted because each copy would restore HOME again when destroyed.
    WithoutHome(const WithoutHome&) = delete;
    WithoutHome& operator=(const WithoutHome&) = delete;

private:
    bool m_had;
    QByteArray m_home;
};

// The background worker runs on its own thread, as the first test checks, so its read delay is
// read there rather than directly.
uint backgroundReadDelay(Velotrimmer& controller)
{
    Background* background = controller.background();
    return onThreadOf<uint>(background, [background] { return background->readDelay(); });
}

} // namespace

using ControllerSetup = ControllerFixture;

TEST_F(ControllerSetup, FreshSettingsSelectTheSerialMeterTheProcessorAndTheCamera)
{
    Velotrimmer& velotrimmer = build();
    EXPECT_EQ(velotrimmer.colorimeter(), static_cast<Colorimeter*>(velotrimmer.cr100()));
    EXPECT_EQ(velotrimmer.display(), static_cast<DisplayBase*>(velotrimmer.kestra()));
    EXPECT_EQ(velotrimmer.imageSource(), static_cast<ImageSource*>(velotrimmer.cameraController()));
    EXPECT_EQ(velotrimmer.mode(), Velotrimmer::Linearity);
    EXPECT_FALSE(velotrimmer.showSimulatedDisplay());
    // Type index 0 matches the serial meter, the processor and the real camera selected just
    // above.
    EXPECT_EQ(velotrimmer.colorimeterType(), 0);
    EXPECT_EQ(velotrimmer.outputType(), 0);
    EXPECT_EQ(velotrimmer.cameraType(), 0);
    EXPECT_DOUBLE_EQ(velotrimmer.progress(), -1.0);
    EXPECT_TRUE(velotrimmer.pollDisplay());

    // Every device exists up front; the workers run on their own threads.
    EXPECT_EQ(velotrimmer.dummyColorimeter()->name(), Colorimeter::DummyName);
    EXPECT_EQ(velotrimmer.simulatedDisplay()->name(), QStringLiteral("Simulated Display"));
    EXPECT_TRUE(velotrimmer.dummyCamera()->isDummy());
    EXPECT_FALSE(velotrimmer.cameraController()->isDummy());
    ASSERT_NE(velotrimmer.calibrator(), nullptr);
    EXPECT_NE(velotrimmer.calibrator()->thread(), velotrimmer.thread());
    EXPECT_NE(velotrimmer.background()->thread(), velotrimmer.thread());
    EXPECT_NE(velotrimmer.calibrator()->thread(), velotrimmer.background()->thread());
    // The grader the controller hands out is the one owned by the background worker, so grader
    // settings go to that thread.
    EXPECT_EQ(velotrimmer.tileGrader(), velotrimmer.background()->grader());
    EXPECT_EQ(velotrimmer.calibrator()->display(), velotrimmer.display());

    // The folder offered for results is the documents folder itself.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // When no documents location is known the path is empty. Otherwise it ends in a slash so that
    // a file name can be appended.
    EXPECT_EQ(velotrimmer.filepath(), documents.isEmpty() ? QString() : documents + "/");
    // With fresh settings the grabber gets the default 1500 ms plus its margin, the same margin
    // the read-delay test expects on every write.
    EXPECT_EQ(backgroundReadDelay(velotrimmer), 1500u + Background::ReadDelayMarginMs);
}

TEST_F(ControllerSetup, StoredChoicesAreRestoredAndAStoredModeOutOfRangeBecomesLinearity)
{
    {
        // Kept in its own scope so this QSettings object is gone before build() reads the same
        // settings.
        QSettings settings;
        // colorMeter false selects the network meter, output true the simulated display, and
        // camera true the dummy camera, as the checks below show.
        settings.setValue("colorMeter", false);
        settings.setValue("output", true);
        settings.setValue("camera", true);
        // Mode 7 lies beyond the modes the controller accepts, so it falls back to Linearity.
        settings.setValue("mode", 7u);
        settings.setValue("targetCCT", 5000u);
        // A stored spacing of 0 and a mesh width of 0 are restored within their lower limits, so
        // later divisions by them do not divide by zero.
        settings.setValue("stepspacing", 0.0);
        settings.setValue("tileMeshWidth", 0u);
    }
    Velotrimmer& velotrimmer = build();
    EXPECT_EQ(velotrimmer.colorimeter(), velotrimmer.cineMeterII());
    EXPECT_EQ(velotrimmer.display(), static_cast<DisplayBase*>(velotrimmer.simulatedDisplay()));
    EXPECT_TRUE(velotrimmer.showSimulatedDisplay());
    EXPECT_EQ(velotrimmer.imageSource(), velotrimmer.dummyCamera());
    EXPECT_EQ(velotrimmer.mode(), Velotrimmer::Linearity);
    EXPECT_EQ(velotrimmer.targetCCT(), 5000u);
    // Stored values that would divide by zero later are restored within their limits.
    EXPECT_GT(velotrimmer.stepSpacing(), 0.0);
    EXPECT_EQ(velotrimmer.tileMeshWidth(), 1u);
}

TEST_F(ControllerSetup, SwitchingIsPersistedAndMovesTheColorimeterConnections)
{
    Velotrimmer& velotrimmer = build();
    Calibrator* calibrator = velotrimmer.calibrator();
    QSignalSpy changed(&velotrimmer, &Velotrimmer::colorimeterChanged);

    velotrimmer.switchInput();
    EXPECT_EQ(velotrimmer.colorimeter(), velotrimmer.cineMeterII());
    EXPECT_FALSE(QSettings().value("colorMeter").toBool());
    EXPECT_EQ(changed.count(), 1);

    // Readings of the new meter reach the calibrator, its requests reach only the new meter.
    // (Disconnecting reports whether a connection was there.)
    Colorimeter* oldMeter = velotrimmer.cr100();
    Colorimeter* newMeter = velotrimmer.cineMeterII();
    // QObject::disconnect returns true only when a matching connection existed. False for the old
    // meter proves it was unhooked, and true for the new one proves it was hooked up; this also
    // removes those connections, which is why the test ends here.
    EXPECT_FALSE(QObject::disconnect(oldMeter, &Colorimeter::dataAvailable, calibrator, &Calibrator::readColorimeterData));
    EXPECT_FALSE(QObject::disconnect(calibrator, &Calibrator::takeReading, oldMeter, &Colorimeter::read));
    EXPECT_TRUE(QObject::disconnect(newMeter, &Colorimeter::dataAvailable, calibrator, &Calibrator::readColorimeterData));
    EXPECT_TRUE(QObject::disconnect(calibrator, &Calibrator::takeReading, newMeter, &Colorimeter::read));
}

TEST_F(ControllerSetup, SwitchingTheOutputTwiceReturnsAndEachDisplayKeepsItsSelectedLdm)
{
    Velotrimmer& velotrimmer = build();
    // The selected LDM is stored under a key that includes each display's address, so each display
    // keeps its own choice.
    QSettings().setValue("selectedLdm" + velotrimmer.kestra()->address(), 3);
    QSettings().setValue("selectedLdm" + velotrimmer.simulatedDisplay()->address(), 5);

    velotrimmer.switchOutput();
    EXPECT_EQ(velotrimmer.display(), static_cast<DisplayBase*>(velotrimmer.simulatedDisplay()));
    EXPECT_TRUE(QSettings().value("output").toBool());
    EXPECT_EQ(velotrimmer.selectedLdm(), 5);
    EXPECT_EQ(velotrimmer.calibrator()->display(), velotrimmer.display());

    velotrimmer.switchOutput();
    EXPECT_EQ(velotrimmer.display(), static_cast<DisplayBase*>(velotrimmer.kestra()));
    EXPECT_FALSE(QSettings().value("output").toBool());
    EXPECT_EQ(velotrimmer.selectedLdm(), 3);

    // The integer forms toggle the same devices and say so.
    QSignalSpy typeChanged(&velotrimmer, &Velotrimmer::outputTypeChanged);
    velotrimmer.setOutputType(1);
    // Setting the same value a second time must not signal again, so the count stays at 1.
    velotrimmer.setOutputType(1);
    EXPECT_EQ(typeChanged.count(), 1);
    EXPECT_TRUE(velotrimmer.showSimulatedDisplay());
}

// Each row gives the property name, the value written, the value expected after clamping, and the
// settings key. The key differs from the property name for stepSpacing ("stepspacing") and
// brightnessLevel ("bright").
struct ClampCase
{
    const char* property;
    QVariant given;
    QVariant stored;
    const char* key;
};

class ControllerClamps : public ControllerFixture, public ::testing::WithParamInterface<ClampCase>
{
};

TEST_P(ControllerClamps, StoresAndPersistsTheClampedValue)
{
    const ClampCase& clamp = GetParam();
    Velotrimmer& velotrimmer = build();
    // setProperty through the meta-object returns true only for a declared property that took the
    // value.
    ASSERT_TRUE(velotrimmer.setProperty(clamp.property, clamp.given));
    // Both sides are compared as doubles so that uint and double properties share one check.
    EXPECT_EQ(velotrimmer.property(clamp.property).toDouble(), clamp.stored.toDouble()) << clamp.property;
    EXPECT_EQ(QSettings().value(clamp.key).toDouble(), clamp.stored.toDouble()) << clamp.key;
}

// The property and the value given, e.g. "targetDuv_minus0_05".
std::string clampName(const ::testing::TestParamInfo<ClampCase>& info)
{
    // For example, gamma given 4.0 turns into the string "4" and the name "gamma_4". The three
    // readDelay rows become readDelay_0, readDelay_100 and readDelay_9000, which keeps every name
    // unique, as gtest requires.
    std::string given = info.param.given.toString().toStdString();
    std::string name = std::string(info.param.property) + "_";
    for (char c : given) {
        if (c == '-')
            name += "minus";
        else if (std::isalnum(static_cast<unsigned char>(c)))
            name += c;
        else
            name += '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ControllerClamps,
    ::testing::Values(ClampCase{"targetCCT", 1000u, 1667u, "targetCCT"}, ClampCase{"targetCCT", 20000u, 10000u, "targetCCT"},
                      ClampCase{"targetDuv", 0.05, 0.01, "targetDuv"}, ClampCase{"targetDuv", -0.05, -0.01, "targetDuv"},
                      ClampCase{"gamma", 0.5, 1.0, "gamma"}, ClampCase{"gamma", 4.0, 3.8, "gamma"},
                      ClampCase{"readCount", 0u, 1u, "readCount"}, ClampCase{"readCount", 500u, 100u, "readCount"},
                      ClampCase{"steps", 0u, 1u, "steps"}, ClampCase{"readDelay", 0u, 500u, "readDelay"},
                      ClampCase{"readDelay", 100u, 500u, "readDelay"}, ClampCase{"readDelay", 9000u, 5000u, "readDelay"},
                      ClampCase{"stepSpacing", 0.0, 0.1, "stepspacing"}, ClampCase{"stepSpacing", -2.0, 0.1, "stepspacing"},
                      ClampCase{"tileMeshWidth", 0u, 1u, "tileMeshWidth"}, ClampCase{"tileMeshHeight", 0u, 1u, "tileMeshHeight"},
                      ClampCase{"btMaxIterations", 0u, 1u, "btMaxIterations"},
                      ClampCase{"brightnessLevel", 20000u, 10000u, "bright"}),
    clampName);

// The margin is added on each write: 500 ms reaches the grabber as 750, and 3000 as 3250.
// Repeating 3000 leaves the value unchanged, so only two change signals are emitted.
TEST_F(ControllerSetup, TheGrabberGetsTheReadDelayOnceWithItsMarginOnEveryWrite)
{
    Velotrimmer& velotrimmer = build();
    QSignalSpy changed(&velotrimmer, &Velotrimmer::readDelayChanged);
    velotrimmer.setReadDelay(500);
    EXPECT_EQ(backgroundReadDelay(velotrimmer), 750u);
    velotrimmer.setReadDelay(3000);
    velotrimmer.setReadDelay(3000);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(backgroundReadDelay(velotrimmer), 3250u);
}

// Selects which setting a ResetCase changes. Each value maps to one call in the switch below.
enum class Change { Gamma, Steps, BalanceRed, Colorimeter, Camera, Display };

struct ResetCase
{
    Change change;
    Velotrimmer::Mode mode;
    bool simulated;
    bool resets;
};

class ControllerResumeReset : public ControllerFixture, public ::testing::WithParamInterface<ResetCase>
{
};

// What changes, in which mode, on which display, e.g. "Gamma_inLinearity_simulated".
std::string resetName(const ::testing::TestParamInfo<ResetCase>& info)
{
    // at() throws if a Change is ever added without a name here.
    static const std::map<Change, std::string> changes{
        {Change::Gamma, "Gamma"},         {Change::Steps, "Steps"},   {Change::BalanceRed, "BalanceRed"},
        {Change::Colorimeter, "Colorimeter"}, {Change::Camera, "Camera"}, {Change::Display, "Display"}};
    const ResetCase& reset = info.param;
    // QMetaEnum turns the mode into its key name, for example "Linearity", so Mode must be
    // registered with Qt's meta-object system.
    const char* mode = QMetaEnum::fromType<Velotrimmer::Mode>().valueToKey(int(reset.mode));
    return changes.at(reset.change) + "_in" + mode + (reset.simulated ? "_simulated" : "_processor");
}

TEST_P(ControllerResumeReset, SettingsInvalidateOnlyTheRunsTheyAffect)
{
    const ResetCase& reset = GetParam();
    if (reset.simulated)
        QSettings().setValue("output", true);
    Velotrimmer& velotrimmer = build();
    velotrimmer.setMode(reset.mode);
    // A nonzero resume step is set first so the test can see whether the change clears it back to
    // 0.
    velotrimmer.setResumeStep(5);
    switch (reset.change) {
    case Change::Gamma:
        velotrimmer.setGamma(2.2);
        break;
    case Change::Steps:
        velotrimmer.setSteps(9);
        break;
    case Change::BalanceRed:
        velotrimmer.setBalanceTargetRed(120.0);
        break;
    case Change::Colorimeter:
        velotrimmer.switchInput();
        break;
    case Change::Camera:
        velotrimmer.switchCamera();
        break;
    case Change::Display:
        velotrimmer.switchOutput();
        break;
    }
    EXPECT_EQ(velotrimmer.resumeStep(), reset.resets ? 0u : 5u);
}

// The rows pair a change with a mode it affects and one it does not. For example, gamma clears the
// step only in Linearity on the simulated display, while switching the display clears it in both
// modes.
INSTANTIATE_TEST_SUITE_P(
    Matrix, ControllerResumeReset,
    ::testing::Values(ResetCase{Change::Gamma, Velotrimmer::Linearity, true, true},
                      ResetCase{Change::Gamma, Velotrimmer::Linearity, false, false},
                      ResetCase{Change::Steps, Velotrimmer::Linearity, false, true},
                      ResetCase{Change::Steps, Velotrimmer::Balance, true, false},
                      ResetCase{Change::BalanceRed, Velotrimmer::Balance, true, true},
                      ResetCase{Change::BalanceRed, Velotrimmer::Linearity, true, false},
                      ResetCase{Change::Colorimeter, Velotrimmer::Linearity, true, true},
                      ResetCase{Change::Colorimeter, Velotrimmer::Balance, true, false},
                      ResetCase{Change::Camera, Velotrimmer::Balance, true, true},
                      ResetCase{Change::Camera, Velotrimmer::Linearity, true, false},
                      ResetCase{Change::Display, Velotrimmer::Linearity, true, true},
                      ResetCase{Change::Display, Velotrimmer::Balance, false, true}),
    resetName);

TEST_F(ControllerSetup, DeveloperOptionsDecideWhoseSrgbChoiceCountsAndLeaveTemplateMode)
{
    Velotrimmer& velotrimmer = build();
    // With developer options off this stored choice is ignored: useSrgb follows the processor's
    // transfer function. It is true at first and false once the function is "sdrPower", even after
    // setUseSrgb(true).
    velotrimmer.setUseSrgb(false);
    // Off: the processor's transfer function decides.
    EXPECT_TRUE(velotrimmer.useSrgb());
    velotrimmer.kestra()->setEotfType("sdrPower");
    EXPECT_FALSE(velotrimmer.useSrgb());
    velotrimmer.setUseSrgb(true);
    EXPECT_FALSE(velotrimmer.useSrgb());

    // On: the stored choice decides.
    velotrimmer.setUseDebugOptions(true);
    EXPECT_TRUE(velotrimmer.useSrgb());
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Developer options are on."));

    // Template mode is left when developer options go off, and the controller falls back to
    // Balance.
    velotrimmer.setMode(Velotrimmer::Template);
    velotrimmer.setUseDebugOptions(false);
    EXPECT_EQ(velotrimmer.mode(), Velotrimmer::Balance);
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Developer options are off."));
    EXPECT_FALSE(QSettings().value("debug").toBool());
}

TEST_F(ControllerSetup, GraderSettingsArriveOnTheGrabbersThread)
{
    Velotrimmer& velotrimmer = build();
    velotrimmer.setLinearGainBoost(5);
    // The controller keeps the 7 it was given, but the grader stores 0, its bilinear fallback.
    velotrimmer.setRawInterpolation(7); // unknown: the grader falls back to bilinear
    velotrimmer.setHighlightRecovery(4);
    velotrimmer.setTileGraderProfiling(true);
    TileGrader* grader = velotrimmer.tileGrader();
    EXPECT_EQ(onThreadOf<uint>(grader, [grader] { return grader->linearGainBoost(); }), 5u);
    EXPECT_EQ(onThreadOf<uint>(grader, [grader] { return grader->rawInterpolation(); }), 0u);
    EXPECT_EQ(onThreadOf<uint>(grader, [grader] { return grader->highlightRecovery(); }), 4u);
    EXPECT_TRUE(onThreadOf<bool>(grader, [grader] { return grader->profiling(); }));
    EXPECT_TRUE(velotrimmer.tileGraderProfiling());
    EXPECT_EQ(velotrimmer.rawInterpolation(), 7u);
}

TEST_F(ControllerSetup, TheFolderAccessorKeepsTheFolderPartOfAPath)
{
    Velotrimmer& velotrimmer = build();
    // Everything up to and including the last slash is kept. "run1.csv" has no slash and gives an
    // empty folder, and so does "/run1.csv", whose folder part is only the root slash.
    velotrimmer.setFilepath("C:/data/run1.csv");
    EXPECT_EQ(velotrimmer.filepath(), QStringLiteral("C:/data/"));
    EXPECT_EQ(QSettings().value("filepath").toString(), QStringLiteral("C:/data/"));
    velotrimmer.setFilepath("run1.csv");
    EXPECT_EQ(velotrimmer.filepath(), QString());
    velotrimmer.setFilepath("/run1.csv");
    EXPECT_EQ(velotrimmer.filepath(), QString());
}

// A setting that cannot be saved (here past a file-size limit) is said once, in the log and on
// the status line as a failure, naming the cause; the settings file stays whole, the value holds
// for the run, and the next save that can be made keeps every change.
TEST_F(ControllerSetup, ASettingThatCannotBeSavedIsSaidOnceAsAFailure)
{
    {
        // The settings of a run that has been going a while.
        QSettings settings;
        // Ten notes, each the text repeated twice, so the settings file is certainly larger than
        // the 256-byte limit asserted below.
        for (int i = 0; i < 10; ++i)
            settings.setValue(QStringLiteral("note%1").arg(i), QStringLiteral("a note kept among the settings").repeated(2));
    }
    Velotrimmer& velotrimmer = build();
    const QString file = QSettings().fileName();
    QFile kept(file);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    const QByteArray before = kept.readAll();
    kept.close();
    // Room for Qt's lock on the settings, not for the settings.
    constexpr rlim_t Limit = 256;
    ASSERT_GT(before.size(), qsizetype(Limit));
    // The system's text for EFBIG is what the status line and the single warning must contain.
    const QString tooLarge = QString::fromLocal8Bit(std::strerror(EFBIG));
    MessageCapture messages;
    {
        // While this limit holds, both setters fail to save, yet only one warning is expected.
        const FileSizeLimit limit(Limit);
        velotrimmer.setGamma(2.2);
        velotrimmer.setTargetCCT(5000);
    }
    EXPECT_EQ(velotrimmer.status(), -1);
    EXPECT_TRUE(velotrimmer.statusString().contains(tooLarge)) << velotrimmer.statusString().toStdString();
    EXPECT_TRUE(velotrimmer.statusString().contains(file)) << velotrimmer.statusString().toStdString();
    EXPECT_EQ(messages.warnings().filter(tooLarge).size(), 1) << messages.warnings().join('\n').toStdString();
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    // The file on disk is byte for byte what it was before the failed saves.
    EXPECT_EQ(kept.readAll(), before);
    kept.close();
    EXPECT_DOUBLE_EQ(velotrimmer.gamma(), 2.2);

    // This save happens after the limit is lifted and must also write the gamma and target CCT
    // that failed earlier.
    velotrimmer.setSteps(9);
    // What is on the disk, read from a copy Qt has not read before.
    QTemporaryDir copyFolder;
    // The copy is read through a new QSettings object, so the values come from the disk and not
    // from any settings already loaded in memory.
    const QString copy = copyFolder.filePath("saved.ini");
    ASSERT_TRUE(QFile::copy(file, copy));
    QSettings stored(copy, QSettings::IniFormat);
    EXPECT_DOUBLE_EQ(stored.value("gamma").toDouble(), 2.2);
    EXPECT_EQ(stored.value("targetCCT").toUInt(), 5000u);
    EXPECT_EQ(stored.value("steps").toUInt(), 9u);
}

// Without HOME (a service, a cleared environment) the folder offered for results is the documents
// folder of the account's own home, as a login shell finds it, not "/Documents" at the root.
TEST_F(ControllerSetup, WithoutHomeTheResultsFolderIsInTheAccountsHome)
{
    // getpwuid reads the home folder from the account database, which does not depend on HOME.
    const passwd* account = ::getpwuid(::geteuid());
    ASSERT_NE(account, nullptr);
    const QString accountHome = QDir::cleanPath(QFile::decodeName(account->pw_dir));
    QString folder;
    {
        const WithoutHome withoutHome;
        // The controller is built while HOME is unset, so the results folder is worked out without
        // it.
        folder = build().filepath();
    }
    EXPECT_EQ(folder, accountHome + "/Documents/");
    EXPECT_FALSE(folder.startsWith("/Documents"));
}

// A password longer than any (more than the scrambler keeps) is refused as it is entered: the one
// in use and the one stored stay, so the next start does not quietly bring back another than the
// operator sees; the log says why.
TEST_F(ControllerSetup, APasswordTooLongToKeepIsRefusedWhenEntered)
{
    Velotrimmer& velotrimmer = build();
    Kestra* kestra = velotrimmer.kestra();
    kestra->setPassword("kept");
    QSignalSpy changed(kestra, &Kestra::passwordChanged);
    MessageCapture messages;
    // One byte more than the scrambler keeps. The password in use and the change signal must both
    // stay unchanged.
    kestra->setPassword(QString(Scrambler::kMaxPlainBytes + 1, QLatin1Char('p')));
    EXPECT_EQ(kestra->password(), "kept");
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(messages.warnings().filter("the password entered is not taken").isEmpty())
        << messages.warnings().join('\n').toStdString();
    // Destroying and rebuilding reads the password back from settings, which proves the stored one
    // also stayed "kept".
    destroy();

    Velotrimmer& again = build();
    EXPECT_EQ(again.kestra()->password(), "kept");
    // The longest that can be kept is taken.
    again.kestra()->setPassword(QString(Scrambler::kMaxPlainBytes, QLatin1Char('p')));
    EXPECT_EQ(again.kestra()->password().size(), Scrambler::kMaxPlainBytes);
}
