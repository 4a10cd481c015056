// The update prompt in the real interface, against an update server on loopback (TLS, a
// certificate this process alone trusts) that misbehaves on purpose: what the operator is
// offered, what the save dialog proposes, what Stop does to a check, and which installer Install
// fetches.
#include "support/InterfaceFixture.h"
#include "support/QtPrinters.h"
#include "support/ScopedTempFolder.h"

#include "LoopbackHttpServer.h"
#include "shell/Velotrimmer.h"
#include "update/Updater.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <string>

namespace {

const QByteArray UpdateFeedPath = "/api/v1/updates/velotrim/release";
const QByteArray OperatorsDocument = "the operator's own document";
const QString DroppedAnswerLine =
    QStringLiteral("Updater: the answer of a check that was stopped or followed by another is dropped");
constexpr int ShortQuitMs = 100;

struct FeedRelease
{
    QString version;
    QString name;
    QString url;
    QString notes;
};

QByteArray feedOf(const QList<FeedRelease>& releases)
{
    QJsonArray items;
    for (const FeedRelease& release : releases)
        items.append(QJsonObject{{"version", release.version}, {"name", release.name}, {"url", release.url},
                                 {"notes", release.notes}});
    return QJsonDocument(QJsonObject{{"items", items}}).toJson();
}

// A shell script that marks that it ran.
QByteArray installerScript()
{
    return "#!/bin/sh\necho started > \"$0.started\"\n";
}

QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The interface on a fresh account, its updater asking the loopback server; the desktop's opener
// and trash are the test's own, and the program's quit after starting an installer only noted.
class InterfaceUpdate : public InterfaceFixture
{
protected:
    void SetUp() override
    {
        InterfaceFixture::SetUp();
        ASSERT_TRUE(m_tools.isValid());
        m_oldPath = qgetenv("PATH");
        m_oldData = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", m_tools.filePath("data").toUtf8());
        QFile opener(m_tools.filePath("xdg-open"));
        ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
        opener.write("#!/bin/sh\nexit 0\n");
        opener.close();
        opener.setPermissions(opener.permissions() | QFileDevice::ExeOwner);
        qputenv("PATH", m_tools.path().toUtf8() + ":" + m_oldPath);
        const TestCertificate& certificate = TestCertificate::trustedInThisProcess();
        ASSERT_TRUE(certificate.valid());
        ASSERT_TRUE(m_server.listenTls(certificate.certificate, certificate.key));
        loadBench();
        // The start-up check has gone to the configured server (none in the tests) and answered.
        ASSERT_TRUE(waitUntil([&] { return updater().answeredCheck() > 0; }, 5000));
        updater().setServerAddress(m_server.baseUrl());
        updater().setQuitDelay(ShortQuitMs);
        updater().setQuit([this] { m_quit = true; });
        m_folder = controller().offeredFolder(QString());
    }
    void TearDown() override
    {
        InterfaceFixture::TearDown();
        qputenv("PATH", m_oldPath);
        qputenv("XDG_DATA_HOME", m_oldData);
    }

    Updater& updater() { return *controller().updater(); }
    QObject* prompt() { return find("updatePrompt"); }
    bool promptSays(const char* property) const
    {
        QObject* shown = find("updatePrompt");
        return shown && shown->property(property).toBool();
    }
    QString offerText() { return find("offerBox")->property("text").toString(); }
    QString url(const char* path) const { return m_server.baseUrl() + path; }

    // "Check for Update..." from the Help menu, until the offer shows.
    void checkUntilOffered()
    {
        clickMenuItem("checkUpdateItem");
        ASSERT_TRUE(waitUntil([&] { return promptSays("offerShown"); }, 10000)) << controller().statusString().toStdString();
    }
    // Install Update on the offer, until the save dialog shows.
    QFileDialog* install()
    {
        click(item("messageAccept", find("offerBox")));
        return shownFileDialog();
    }
    // Save in the dialog as proposed, until the download has ended.
    void saveAsProposed(QFileDialog* dialog)
    {
        QTest::keyClick(nameField(dialog), Qt::Key_Return);
        EXPECT_TRUE(waitUntil([&] { return !dialog->isVisible(); }, 5000));
        EXPECT_TRUE(waitUntil([&] { return !controller().running(); }, 10000));
    }

    QTemporaryDir m_tools;
    ScopedTempFolder m_home{"HOME"};
    LoopbackHttpServer m_server;
    QString m_folder;
    bool m_quit = false;
    QByteArray m_oldPath;
    QByteArray m_oldData;
};

struct NameCase
{
    const char* name;
    QString feedName;
    bool install; // saved and started, or only looked at
};

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.name;
}

class FeedNames : public InterfaceUpdate, public ::testing::WithParamInterface<NameCase>
{
};

// A release's name that the system would end early, or that names no file, is proposed as the
// default name: the installer lands exactly where the dialog said, and the operator's document
// whose name the feed began with is never touched.
TEST_P(FeedNames, ANameNoFileCanHaveIsProposedAsTheDefault)
{
    const NameCase& c = GetParam();
    for (const char* name : {"important.doc", "set"}) {
        QFile document(m_folder + name);
        ASSERT_TRUE(document.open(QIODevice::WriteOnly));
        document.write(OperatorsDocument);
    }
    m_server.route(UpdateFeedPath, feedOf({{"99.0.0", c.feedName, url("/setup.run"), "Faster."}}));
    m_server.route("/setup.run", installerScript());

    checkUntilOffered();
    QFileDialog* dialog = install();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(proposedName(dialog), Updater::DefaultInstallerName);
    EXPECT_EQ(QDir(dialog->directory()), QDir(m_folder));
    if (!c.install) {
        dialog->reject();
        expectNoWarnings();
        return;
    }
    saveAsProposed(dialog);
    const QString installer = m_folder + Updater::DefaultInstallerName;
    EXPECT_EQ(contentsOf(installer), installerScript()) << controller().statusString().toStdString();
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(installer + ".started"); }, 5000));
    EXPECT_TRUE(m_quit);
    EXPECT_EQ(contentsOf(m_folder + "important.doc"), OperatorsDocument);
    EXPECT_EQ(contentsOf(m_folder + "set"), OperatorsDocument);
    expectNoWarnings();
}

INSTANTIATE_TEST_SUITE_P(
    Update, FeedNames,
    ::testing::Values(NameCase{"NulInTheName", QString("important.doc") + QChar(0) + ".run", true},
                      NameCase{"NulLineBreakAndReversal",
                               QString("set") + QChar(0) + "up\nx" + QChar(0x202E) + "gnp.run", true},
                      NameCase{"Empty", "", false}, NameCase{"Dot", ".", false}, NameCase{"DotDot", "..", false},
                      NameCase{"Slash", "/", false}, NameCase{"Folder", "dir/", false}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// Stop during a manual check gives the check up: the status line says so at once, and the
// check's end (here its time limit) neither ends the operator's next run nor says anything.
TEST_F(InterfaceUpdate, StopGivesUpACheckWhoseLateAnswerEndsNoLaterRun)
{
    constexpr int CheckLimitMs = 1000;
    updater().setCheckTimeLimit(CheckLimitMs);
    m_server.route(UpdateFeedPath, "", 200, LoopbackHttpServer::Delivery::Silent);
    QSignalSpy requested(&m_server, &LoopbackHttpServer::requestReceived);
    clickMenuItem("checkUpdateItem");
    ASSERT_TRUE(requested.wait(5000));
    EXPECT_TRUE(controller().running());
    EXPECT_EQ(controller().statusString(), "Checking for updates...");

    click(item("runButton")); // "Stop"
    ASSERT_TRUE(waitUntil([&] { return !controller().running(); }, 5000));
    EXPECT_EQ(controller().statusString(), "Update check stopped.");

    controller().runNothing(); // the operator's next run
    ASSERT_TRUE(controller().running());
    EXPECT_FALSE(waitUntil([&] { return !controller().running() || promptSays("messageShown"); }, 3 * CheckLimitMs))
        << "the stopped check ended the next run: " << controller().statusString().toStdString();
    EXPECT_EQ(controller().statusString(), "Update check stopped.");
    controller().setRunning(false);
    expectNoWarnings();
}

// The start-up check answers late, after the operator's own check was offered: the offer and
// Install stay with the release offered. So does an answer that arrives while the offer is open.
TEST_F(InterfaceUpdate, InstallFetchesTheReleaseTheOfferShows)
{
    m_server.route(UpdateFeedPath, feedOf({{"99.1.0", "setup-A.run", url("/A.run"), "Notes of A."}}), 200,
                   LoopbackHttpServer::Delivery::Held);
    QSignalSpy requested(&m_server, &LoopbackHttpServer::requestReceived);
    ASSERT_TRUE(QMetaObject::invokeMethod(prompt(), "checkAtStart"));
    ASSERT_TRUE(requested.wait(5000));

    m_server.route(UpdateFeedPath, feedOf({{"99.2.0", "setup-B.run", url("/B.run"), "Notes of B."}}));
    checkUntilOffered();
    EXPECT_TRUE(offerText().contains("Notes of B.")) << offerText().toStdString();
    // The start-up check's answer, let go now, changes nothing: the updater drops that check's
    // end (it gave the check up when the operator's started).
    m_server.release();
    ASSERT_TRUE(waitUntil([&] { return m_capture->contains(DroppedAnswerLine); }, 5000));
    EXPECT_EQ(updater().installers(), QStringList{"setup-B.run"});
    // Another answer while the offer is open: a list of as many releases, another one's. The
    // prompt hears of it and keeps its offer.
    m_server.route(UpdateFeedPath, feedOf({{"99.3.0", "setup-C.run", url("/C.run"), "Notes of C."}}));
    ASSERT_TRUE(QMetaObject::invokeMethod(prompt(), "checkAtStart"));
    ASSERT_TRUE(waitUntil([&] { return updater().installers() == QStringList{"setup-C.run"}; }, 5000));
    EXPECT_TRUE(m_capture->contains("An update check answered while a release is on offer; the offer stays."));
    EXPECT_TRUE(offerText().contains("Notes of B.")) << offerText().toStdString();

    m_server.route("/B.run", "", 404);
    QFileDialog* dialog = install();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(proposedName(dialog), "setup-B.run");
    saveAsProposed(dialog);
    ASSERT_FALSE(m_server.requests().isEmpty());
    EXPECT_EQ(m_server.requests().last().target, "/B.run");
    expectNoWarnings();
}

// What the feed says reaches the status line, the offer and the log escaped and cut: no
// character that reorders or breaks the text, no megabyte of notes laid out whole.
TEST_F(InterfaceUpdate, TheFeedsTextsAreShownEscapedAndCut)
{
    const QString version = QString("99.0.0") + QChar(0x202E) + "gnp";
    const QString notes = QString("Faster.\n") + QChar(0x2067) + "Quieter.\r\n" + QString(900000, 'x');
    m_server.route(UpdateFeedPath, feedOf({{version, "setup.run", url("/setup.run"), notes}}));
    checkUntilOffered();
    const QString offered = offerText();
    EXPECT_TRUE(offered.startsWith("New version 99.0.0\\u202Egnp is available:\n\nFaster.\n\\u2067Quieter.\nxxx"))
        << offered.left(120).toStdString();
    EXPECT_LT(offered.size(), Updater::ShownNotesChars + 200);
    EXPECT_TRUE(offered.contains(QChar(0x2026)));
    EXPECT_EQ(controller().statusString(), "New version 99.0.0\\u202Egnp is available.");
    for (const QString& message : m_capture->messages()) {
        EXPECT_FALSE(message.contains(QChar(0x202E)) || message.contains(QChar(0x2067))) << message.toStdString();
    }
    click(item("messageReject", find("offerBox"))); // Remind Me Later
    ASSERT_TRUE(waitUntil([&] { return !promptSays("offerShown"); }, 5000));

    // A version longer than any version: no release, and the operator is told why.
    m_server.route(UpdateFeedPath, feedOf({{"9.9.9" + QString(600000, '9'), "setup.run", url("/setup.run"), ""}}));
    clickMenuItem("checkUpdateItem");
    ASSERT_TRUE(waitUntil([&] { return promptSays("messageShown"); }, 10000));
    EXPECT_EQ(controller().statusString(),
              "Error: The update server's release list names a version longer than 64 characters.");
    EXPECT_FALSE(controller().running());
    expectNoWarnings();
}

} // namespace
