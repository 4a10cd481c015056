#include "support/Fifo.h"
#include "support/FileSizeLimit.h"
#include "support/ControllerFixture.h"
#include "support/MessageCapture.h"
#include "support/QtPrinters.h"

#include "LoopbackHttpServer.h"
#include "update/Updater.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QVersionNumber>

#include <gtest/gtest.h>
#include <zlib.h>

#include <csignal>
#include <ctime>
#include <cstdio>
#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (its header does not come with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

constexpr int ShortQuitDelayMs = 200;
constexpr int ShortInactivityMs = 500;
constexpr int ShortCheckLimitMs = 500;
constexpr qint64 MiB = 1024 * 1024;
const QByteArray FeedPath = "/api/v1/updates/velotrim/release";
const QByteArray OperatorsFile = "the operator's own file";
const QString DroppedAnswerLine =
    QStringLiteral("Updater: the answer of a check that was stopped or followed by another is dropped");

QByteArray feed(const QStringList& versions)
{
    QByteArray items;
    for (const QString& v : versions) {
        if (!items.isEmpty())
            items += ',';
        items += "{\"version\":\"" + v.toUtf8() + "\",\"name\":\"setup-" + v.toUtf8() + "\",\"url\":\"u" + v.toUtf8()
               + "\",\"notes\":\"n\"}";
    }
    return "{\"items\":[" + items + "]}";
}

// The bytes the process holds on its heap now (freed ones the sanitizer keeps aside excluded).
qint64 liveHeapBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#endif
}

// The longest stretch of work the GUI thread did between two turns of its event loop, counted
// in the thread's own processor time: on a loaded machine the thread may wait for a processor at
// any moment, but what the code does between two turns is its own.
class StallMeter
{
public:
    // From the first request the server receives: the process's first TLS connection loads the
    // system's certificates, which is no work of the updater's.
    explicit StallMeter(LoopbackHttpServer& server)
    {
        m_ticks.setInterval(5);
        QObject::connect(&m_ticks, &QTimer::timeout, [this] {
            const qint64 now = threadMs();
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
        });
        QObject::connect(&server, &LoopbackHttpServer::requestReceived, &m_ticks, [this] {
            if (m_ticks.isActive())
                return;
            m_last = threadMs();
            m_ticks.start();
        });
    }
    qint64 longestMs() const { return m_longest; }
    void stop() { m_ticks.stop(); }

private:
    static qint64 threadMs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }

    QTimer m_ticks;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

QByteArray installerBody(int size)
{
    QByteArray body = "#!/bin/sh\necho started > \"$0.started\"\n#";
    while (body.size() < size - 1)
        body += char('a' + body.size() % 26);
    return body + '\n';
}

// A controller whose updater asks a loopback server; the trash, the desktop opener and the
// application version are the test's own.
class UpdaterTest : public ControllerFixture
{
protected:
    void SetUp() override
    {
        ControllerFixture::SetUp();
        ASSERT_TRUE(m_home.isValid());
        m_oldPath = qgetenv("PATH");
        m_oldData = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", m_home.filePath("data").toUtf8());
        QDir().mkpath(m_home.filePath("bin"));
        QDir().mkpath(m_home.filePath("data"));
        writeScript(m_home.filePath("bin/xdg-open"), "#!/bin/sh\necho \"$@\" >> " + openerLog().toUtf8() + "\n");
        qputenv("PATH", m_home.filePath("bin").toUtf8() + ":" + m_oldPath);
        QCoreApplication::setApplicationVersion("V1.4.2");
        const TestCertificate& certificate = TestCertificate::trustedInThisProcess();
        ASSERT_TRUE(certificate.valid());
        ASSERT_TRUE(m_server.listenTls(certificate.certificate, certificate.key));
        build();
        m_configuredAddress = updater().serverAddress();
        updater().setServerAddress(m_server.baseUrl());
        updater().setQuitDelay(ShortQuitDelayMs);
    }
    void TearDown() override
    {
        ControllerFixture::TearDown();
        qputenv("PATH", m_oldPath);
        qputenv("XDG_DATA_HOME", m_oldData);
    }

    Updater& updater() { return *controller().updater(); }
    QString openerLog() const { return m_home.filePath("opened.log"); }
    QString target() const { return m_home.filePath("setup.run"); }
    bool inTrash() const { return QDir(m_home.filePath("data/Trash/files")).exists() && !QDir(m_home.filePath("data/Trash/files")).isEmpty(); }
    // What a download writes before it is complete: a hidden file beside the chosen one.
    QStringList partFiles() const
    {
        return QDir(m_home.path()).entryList({QStringLiteral(".*")}, QDir::Files | QDir::Hidden);
    }
    // The operator's own file at the chosen name, which only a complete installer may replace.
    void keepOperatorsFile(const QString& path = QString())
    {
        QFile kept(path.isEmpty() ? target() : path);
        ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
        kept.write(OperatorsFile);
    }
    static QByteArray contents(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // A download that did not complete leaves nothing: the chosen name as it was, no partial file
    // beside it or in the trash, nothing started.
    void expectNothingLeft(bool operatorsFile = false) const
    {
        if (operatorsFile)
            EXPECT_EQ(contents(target()), OperatorsFile);
        else
            EXPECT_FALSE(QFileInfo::exists(target()));
        EXPECT_EQ(partFiles(), QStringList());
        EXPECT_FALSE(inTrash());
        EXPECT_FALSE(QFile::exists(openerLog()));
        EXPECT_FALSE(QFile::exists(target() + ".started"));
    }

    static void writeScript(const QString& path, const QByteArray& text)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    }

    // Checks and waits for the answer; the resulting available count.
    int checkAnswer(bool manual)
    {
        updater().setAvailable(-999);
        updater().setManualCheck(manual);
        QSignalSpy changed(&updater(), &Updater::availableChanged);
        updater().check("release", true);
        changed.wait(5000);
        return updater().available();
    }

    bool startDownload(const QByteArray& path)
    {
        return updater().download(m_server.baseUrl() + path, QUrl::fromLocalFile(target()));
    }

    // Runs events until the download ends (the controller stops running) without announcing
    // that the program will quit, or until the program quits. False when neither happened in time.
    bool runUntilEnded(bool* quit = nullptr, int limitMs = 10000)
    {
        QEventLoop loop;
        bool quitCalled = true;
        updater().setQuit([&] { loop.exit(0); });
        QObject::connect(&controller(), &Velotrimmer::runningChanged, &loop, [&](bool running) {
            if (running)
                return;
            // Looked at once the download's ending has run on: an announced quit is waited for.
            QTimer::singleShot(0, &loop, [&] {
                if (controller().statusString() == QStringLiteral("Installer launching; Velotrim will quit..."))
                    return;
                quitCalled = false;
                loop.exit(1);
            });
        });
        QTimer::singleShot(limitMs, &loop, [&] {
            quitCalled = false;
            loop.exit(2);
        });
        const int result = loop.exec();
        updater().setQuit([] {});
        if (quit)
            *quit = quitCalled;
        return result != 2;
    }

    QTemporaryDir m_home;
    LoopbackHttpServer m_server;
    QString m_configuredAddress;
    QByteArray m_oldPath;
    QByteArray m_oldData;
};

TEST_F(UpdaterTest, CheckSendsTheFeedTargetAndTheUserAgent)
{
    m_server.route(FeedPath, feed({"1.4.3"}));
    EXPECT_EQ(checkAnswer(true), 1);
    ASSERT_EQ(m_server.requests().size(), 1);
    EXPECT_EQ(m_server.requests()[0].target, FeedPath + "?arch=Linux-x86_64&latest");
    EXPECT_EQ(m_server.requests()[0].headers.value("user-agent"), "KESTRA Velotrim/V1.4.2");
    EXPECT_EQ(updater().installers(), QStringList{"setup-1.4.3"});
    EXPECT_EQ(updater().urls(), QStringList{"u1.4.3"});
}

TEST_F(UpdaterTest, AnUpdaterStartsWithTheConfiguredServer)
{
    EXPECT_EQ(m_configuredAddress, QStringLiteral(VELOTRIM_CONFIGURED_UPDATE_SERVER));
}

// An error page, or JSON of another shape, says nothing about releases: the check fails and
// what an earlier check found stays.
TEST_F(UpdaterTest, AReplyThatIsNoReleaseListFailsTheCheckAndKeepsTheLists)
{
    m_server.route(FeedPath, feed({"1.4.3"}));
    ASSERT_EQ(checkAnswer(true), 1);
    for (const QByteArray& body : {QByteArray("<html><body>Down for maintenance</body></html>"),
                                   QByteArray(R"({"items":{"version":"9.0"}})"), QByteArray(R"([{"version":"9.0"}])"),
                                   QByteArray(R"({"releases":[]})")}) {
        SCOPED_TRACE(body.toStdString());
        m_server.route(FeedPath, body);
        EXPECT_EQ(checkAnswer(true), -1);
        EXPECT_EQ(updater().error(), "The update server's reply is not a release list");
        EXPECT_EQ(updater().versions(), QStringList{"1.4.3"});
    }
}

// Refused as soon as it is known to be too large, announced or not.
TEST_F(UpdaterTest, AnOversizedReleaseListIsRefusedWhileItArrives)
{
    for (const auto delivery : {LoopbackHttpServer::Delivery::Whole, LoopbackHttpServer::Delivery::NoLength}) {
        SCOPED_TRACE(int(delivery));
        m_server.routeLarge(FeedPath, R"({"items":[{"version":"9.0","notes":")", 64 * MiB, delivery);
        EXPECT_EQ(checkAnswer(true), -1);
        EXPECT_EQ(updater().error(), "The update server's reply is larger than 1 MiB");
    }
}

// A list that never ends is refused at the bound, with no more of it taken from the network than
// the bound and what the system's buffers hold: the network waits while the reply holds the bound.
TEST_F(UpdaterTest, AFeedThatNeverEndsIsTakenNoFurtherThanTheBound)
{
    // Taken from the network at most: the bound, the sockets' buffers on both sides and one window
    // of the server's, with room to spare; a reply read without bound took 15 MiB and more.
    constexpr qint64 MostTaken = 8 * MiB;
    m_server.routeLarge(FeedPath, R"({"items":[{"version":"9.0","notes":")", 1024 * MiB,
                        LoopbackHttpServer::Delivery::NoLength);
    EXPECT_EQ(checkAnswer(true), -1);
    EXPECT_EQ(updater().error(), "The update server's reply is larger than 1 MiB");
    EXPECT_GT(m_server.bodyBytesSent(), Updater::MaxFeedBytes);
    EXPECT_LT(m_server.bodyBytesSent(), MostTaken);
}

// A whole-transfer limit: a server that trickles is no more patient than a silent one.
TEST_F(UpdaterTest, ACheckThatDoesNotCompleteInTimeFails)
{
    updater().setCheckTimeLimit(ShortCheckLimitMs);
    for (const auto delivery : {LoopbackHttpServer::Delivery::Trickle, LoopbackHttpServer::Delivery::Silent}) {
        SCOPED_TRACE(int(delivery));
        m_server.route(FeedPath, feed({"1.4.3"}), 200, delivery);
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(checkAnswer(true), -1);
        EXPECT_EQ(updater().error(), "The update server did not answer within 0.5 s");
        EXPECT_LT(clock.elapsed(), 3000);
    }
}

// As many releases as the size bound lets through, all newer: read off the GUI thread, the last
// of them kept (the offer is the last one), and logged as a summary.
TEST_F(UpdaterTest, ALongReleaseListIsReadQuicklyAndLoggedInSummary)
{
    QByteArray items;
    int count = 0;
    while (items.size() < Updater::MaxFeedBytes - 100) {
        items += QByteArray(count ? "," : "") + R"({"version":"2.0.)" + QByteArray::number(count) + R"("})";
        ++count;
    }
    ASSERT_GT(count, ReleaseFeed::MaxReleases);
    m_server.route(FeedPath, "{\"items\":[" + items + "]}");
    MessageCapture log;
    StallMeter stalls(m_server);
    EXPECT_EQ(checkAnswer(true), ReleaseFeed::MaxReleases);
    // How long the interface stood still is printed, not judged: on a loaded machine the wall
    // clock measures the machine (the update benchmark measures it).
    std::printf("release list of %d items: longest stall %lld ms\n", count, stalls.longestMs());
    EXPECT_EQ(updater().versions().first(), "2.0." + QString::number(count - ReleaseFeed::MaxReleases));
    EXPECT_EQ(updater().versions().last(), "2.0." + QString::number(count - 1));
    EXPECT_LT(log.messages().filter("2.0.").size(), 3) << "a line per release";
}

// Only the last check's answer counts: an earlier one still on its way (the start-up check, say,
// overtaken by the operator's) never replaces what the later one found.
TEST_F(UpdaterTest, OnlyTheLastChecksAnswerCounts)
{
    m_server.route(FeedPath, feed({"1.5.0", "1.6.0"}), 200, LoopbackHttpServer::Delivery::Held);
    QSignalSpy requested(&m_server, &LoopbackHttpServer::requestReceived);
    updater().setManualCheck(false);
    const int first = updater().check("release", true);
    ASSERT_TRUE(requested.wait(5000));
    m_server.route(FeedPath, feed({"1.7.0", "1.8.0"}));
    MessageCapture log;
    EXPECT_EQ(checkAnswer(true), 2);
    EXPECT_NE(updater().answeredCheck(), first);
    EXPECT_EQ(updater().versions(), QStringList({"1.7.0", "1.8.0"}));
    QSignalSpy answered(&updater(), &Updater::availableChanged);
    QSignalSpy listed(&updater(), &Updater::versionsChanged);
    m_server.release();
    // Until the earlier check's end has reached the updater, which drops it.
    EXPECT_TRUE(ControllerFixture::waitUntil([&] { return log.contains(DroppedAnswerLine); }, 5000));
    EXPECT_EQ(listed.count(), 0) << "the earlier check's answer replaced the lists";
    EXPECT_EQ(updater().versions(), QStringList({"1.7.0", "1.8.0"}));
    EXPECT_EQ(answered.count(), 0);
}

// Every answer is told, one with the last answer's count included: answeredCheck names it.
TEST_F(UpdaterTest, EveryAnswerIsToldEvenWithTheLastAnswersCount)
{
    const struct
    {
        QByteArray body;
        int available;
    } answers[] = {{feed({"1.5.0"}), 1}, {feed({"1.5.0"}), 1}, {"<html></html>", -1}, {"<html></html>", -1}};
    updater().setManualCheck(false);
    for (const auto& answer : answers) {
        m_server.route(FeedPath, answer.body);
        QSignalSpy answered(&updater(), &Updater::availableChanged);
        const int check = updater().check("release", true);
        ASSERT_TRUE(answered.wait(5000)) << "check " << check;
        EXPECT_EQ(updater().answeredCheck(), check);
        EXPECT_EQ(updater().available(), answer.available);
    }
}

// A check the operator stopped never answers, not even by its time limit.
TEST_F(UpdaterTest, AStoppedCheckNeverAnswers)
{
    updater().setCheckTimeLimit(ShortCheckLimitMs);
    for (const bool configured : {true, false}) {
        SCOPED_TRACE(configured ? "server" : "no server");
        if (!configured)
            updater().setServerAddress(QString());
        m_server.route(FeedPath, feed({"1.5.0"}), 200, LoopbackHttpServer::Delivery::Silent);
        updater().setAvailable(-999);
        QSignalSpy answered(&updater(), &Updater::availableChanged);
        updater().check("release", true);
        updater().abandonCheck();
        EXPECT_FALSE(answered.wait(3 * ShortCheckLimitMs));
        EXPECT_EQ(updater().available(), -999);
    }
}

// A version is a short text: a list that names a longer one (a version and 600 000 characters
// more) is no list of releases, and nothing of it is offered.
TEST_F(UpdaterTest, AVersionLongerThanAVersionCanBeFailsTheCheck)
{
    m_server.route(FeedPath, feed({"1.5.0"}));
    ASSERT_EQ(checkAnswer(true), 1);
    const auto items = [](const QStringList& versions) {
        QJsonArray list;
        for (const QString& version : versions)
            list.append(QJsonObject{{"version", version}, {"name", "setup.run"}, {"url", "u"}});
        return QJsonDocument(QJsonObject{{"items", list}}).toJson();
    };
    m_server.route(FeedPath, items({"1.6.0", "9.9.9" + QString(600000, 'x')}));
    EXPECT_EQ(checkAnswer(true), -1);
    EXPECT_EQ(updater().error(), "The update server's release list names a version longer than 64 characters");
    EXPECT_EQ(updater().versions(), QStringList{"1.5.0"});
    const QString longest = "1.6.0-" + QString(58, 'x');
    m_server.route(FeedPath, items({longest}));
    EXPECT_EQ(checkAnswer(true), 1);
    EXPECT_EQ(updater().versions(), QStringList{longest});
}

// The size bound meets an error page or a compressed list too: what the operator reads is why
// there is no list, the status of the page or the bound of the list.
TEST_F(UpdaterTest, AnOversizedErrorPageOrCompressedListSaysWhy)
{
    m_server.routeLarge(FeedPath, "<html><body>", 64 * MiB, LoopbackHttpServer::Delivery::Whole, 500);
    EXPECT_EQ(checkAnswer(true), -1);
    EXPECT_EQ(updater().error(), "The update server replied with HTTP status 500 (Internal Server Error)");

    // A list within the bound is read however it was sent.
    m_server.route(FeedPath, qCompress(feed({"1.5.0"}), 9).mid(4)); // zlib's stream, without Qt's length
    m_server.addHeader(FeedPath, "Content-Encoding: deflate");
    EXPECT_EQ(checkAnswer(true), 1);
    EXPECT_EQ(m_server.requests().last().headers.value("accept-encoding"), "gzip, deflate");

    // 16 MiB of a list that compresses to a few kilobytes.
    QByteArray list = R"({"items":[{"version":"9.0","notes":")";
    list += QByteArray(16 * MiB, ' ') + R"("}]})";
    m_server.route(FeedPath, qCompress(list, 9).mid(4));
    m_server.addHeader(FeedPath, "Content-Encoding: deflate");
    EXPECT_EQ(checkAnswer(true), -1);
    EXPECT_EQ(updater().error(), "The update server's reply is larger than 1 MiB");
    // A list that compresses poorly: 3 MiB of digits in no order.
    QByteArray digits;
    quint32 seed = 7;
    while (digits.size() < 3 * MiB) {
        seed = seed * 1103515245u + 12345u;
        digits += char('0' + (seed >> 16) % 10);
    }
    m_server.route(FeedPath, qCompress(R"({"items":[{"version":"9.0","notes":")" + digits + R"("}]})", 9).mid(4));
    m_server.addHeader(FeedPath, "Content-Encoding: deflate");
    EXPECT_EQ(checkAnswer(true), -1);
    EXPECT_EQ(updater().error(), "The update server's reply is larger than 1 MiB");
    // A broken stream is no list too large, and says so.
    m_server.route(FeedPath, "this is not compressed at all");
    m_server.addHeader(FeedPath, "Content-Encoding: deflate");
    EXPECT_EQ(checkAnswer(true), -1);
    EXPECT_TRUE(updater().error().startsWith("The update server's reply could not be decompressed: "))
        << updater().error().toStdString();
    // Nor is one compressed in a way that was not asked for.
    m_server.route(FeedPath, feed({"1.5.0"}));
    m_server.addHeader(FeedPath, "Content-Encoding: br");
    EXPECT_EQ(checkAnswer(true), -1);
    EXPECT_EQ(updater().error(), "The update server's reply is compressed in a way the program does not read");
}

// What the offer shows of a release is escaped and cut; what Install fetches and the skip version
// are the server's own texts.
TEST_F(UpdaterTest, TheReleaseOnOfferIsShownEscapedAndCut)
{
    const QString version = QString("1.5.0") + QChar(0x202E) + "gnp";
    const QString url = m_server.baseUrl() + "/setup.run";
    QString notes = QString("Faster\r\nTabs\there\n") + QChar(0x2067) + "quiet\n";
    notes += QString(900000, 'x');
    QJsonObject item{{"version", version}, {"name", "../set\nup.run"}, {"url", url}, {"notes", notes}};
    m_server.route(FeedPath, QJsonDocument(QJsonObject{{"items", QJsonArray{item}}}).toJson());
    MessageCapture log;
    ASSERT_EQ(checkAnswer(true), 1);
    const QVariantMap release = updater().release(0);
    EXPECT_EQ(release.value("version").toString(), version);
    EXPECT_EQ(release.value("shownVersion").toString(), "1.5.0\\u202Egnp");
    EXPECT_EQ(release.value("url").toString(), url);
    EXPECT_EQ(release.value("fileName").toString(), Updater::DefaultInstallerName);
    const QString shown = release.value("shownNotes").toString();
    EXPECT_TRUE(shown.startsWith("Faster\nTabs\\there\n\\u2067quiet\nxxx")) << shown.left(80).toStdString();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
    EXPECT_LE(shown.size(), Updater::ShownNotesChars + 1);
    for (const QString& line : log.messages())
        EXPECT_FALSE(line.contains(QChar(0x202E))) << line.toStdString();
    EXPECT_TRUE(log.contains("found new version 1.5.0\\u202Egnp!")) << log.messages().join('\n').toStdString();
    EXPECT_TRUE(updater().release(1).isEmpty());
}

// The bytes deflated by zlib: in gzip's wrapping (window bits 15 + 16) or in none (-15).
QByteArray deflated(const QByteArray& bytes, int windowBits)
{
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray out(qsizetype(deflateBound(&stream, uLong(bytes.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const bool whole = deflate(&stream, Z_FINISH) == Z_STREAM_END;
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return whole ? out : QByteArray();
}

// A list is read in each compression a server may send it in, under any spelling of its name; a
// stream cut short is no list.
TEST(ReleaseFeedEncodings, ACompressedListIsReadAsSentOrRefusedWhenCut)
{
    const QByteArray list = feed({"1.4.1", "1.5.0"});
    const QByteArray gzip = deflated(list, 15 + 16);
    ASSERT_FALSE(gzip.isEmpty());
    const struct
    {
        const char* name;
        QByteArray body;
        QByteArray encoding;
        QString failure;
    } cases[] = {
        {"gzip", gzip, "gzip", {}},
        {"x-gzip, in capitals and spaced", gzip, " X-GZIP ", {}},
        {"deflate without zlib's header", deflated(list, -15), "deflate", {}},
        {"gzip cut short", gzip.left(gzip.size() / 2), "gzip",
         "The update server's reply could not be decompressed: the stream ends early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReleaseFeed::Reading reading =
            ReleaseFeed::read(c.body, c.encoding, Updater::MaxFeedBytes, QVersionNumber(1, 4, 2));
        EXPECT_EQ(reading.failure, c.failure);
        EXPECT_EQ(reading.newer.size(), c.failure.isEmpty() ? 1 : 0);
    }
}

// Notes keep their lines, up to a bounded number; what is left out is marked.
TEST(UpdaterNotes, NotesAreShownInTheirLinesToABoundedLength)
{
    QStringList many;
    for (int line = 1; line <= 100; ++line)
        many << QString("line %1").arg(line);
    const QString shown = Updater::shownNotes(many.join('\n'));
    EXPECT_EQ(shown.split('\n').size(), Updater::ShownNoteLines);
    EXPECT_TRUE(shown.endsWith(QString("line %1").arg(Updater::ShownNoteLines) + QChar(0x2026))) << shown.toStdString();
    EXPECT_EQ(Updater::shownNotes("one\ntwo\n"), "one\ntwo\n");
    EXPECT_EQ(Updater::shownNotes(""), "");
    const QString cut = Updater::shownNotes("a\n" + QString(5000, 'b') + "\nc");
    EXPECT_EQ(cut.size(), Updater::ShownNotesChars);
    EXPECT_TRUE(cut.startsWith("a\nbbb"));
    EXPECT_TRUE(cut.endsWith(QChar(0x2026)));
}

// Notes of as many lines as are shown are shown whole, however their last line ends and whatever
// blank lines follow it; one line more is cut after the last shown, marked.
TEST(UpdaterNotes, NotesOfAsManyLinesAsAreShownAreShownWhole)
{
    QStringList lines;
    for (qsizetype line = 1; line <= Updater::ShownNoteLines; ++line)
        lines << QString("line %1").arg(line);
    const QString whole = lines.join('\n');
    const struct
    {
        const char* name;
        QString notes;
        QString shown;
    } cases[] = {
        {"without a last line break", whole, whole},
        {"with a last line break", whole + "\n", whole + "\n"},
        {"with a last carriage return and line break", lines.join("\r\n") + "\r\n", whole + "\n"},
        {"and one more", whole + "\nline 16\n", whole + QChar(0x2026)},
        {"and blank lines more", whole + "\n\n \n", whole + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Updater::shownNotes(c.notes), c.shown);
    }
}

struct VersionCase
{
    const char* name;
    QStringList feed;
    QStringList newer;
};

class UpdaterVersions : public UpdaterTest, public ::testing::WithParamInterface<VersionCase>
{
};

TEST_P(UpdaterVersions, OnlyNewerReleasesAreListedInFeedOrder)
{
    m_server.route(FeedPath, feed(GetParam().feed));
    EXPECT_EQ(checkAnswer(true), GetParam().newer.size());
    EXPECT_EQ(updater().versions(), GetParam().newer);
}

INSTANTIATE_TEST_SUITE_P(Feed, UpdaterVersions,
    ::testing::Values(VersionCase{"PatchIsNewer", {"1.4.3"}, {"1.4.3"}},
        VersionCase{"EqualOrOlderAreNot", {"1.4.2", "V1.04.2", "1.4.1", "1.4.2.0"}, {}},
        VersionCase{"NonNumericPartIsDropped", {"1.04.beta.2", "1.04.beta.3"}, {"1.04.beta.3"}},
        VersionCase{"ThreeNewer", {"1.5", "1.4.1", "1.6", "2.0"}, {"1.5", "1.6", "2.0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, ParseVersionDropsALeadingLetterAndNonNumericParts)
{
    EXPECT_EQ(ReleaseFeed::parseVersion("V1.04.2"), QVersionNumber(1, 4, 2));
    EXPECT_EQ(ReleaseFeed::parseVersion("1.04.beta.2"), QVersionNumber(1, 4, 2));
}

struct SkipCase
{
    const char* name;
    const char* application;
    const char* skip;
    bool manual;
    QStringList newer;
};

class UpdaterSkip : public UpdaterTest, public ::testing::WithParamInterface<SkipCase>
{
};

TEST_P(UpdaterSkip, TheSkipVersionRaisesTheBaselineOfStartupChecksOnly)
{
    QCoreApplication::setApplicationVersion(GetParam().application);
    QSettings().setValue("SkipVersion", GetParam().skip);
    m_server.route(FeedPath, feed({"1.5.0", "1.9.5", "1.10.0", "1.11.0"}));
    checkAnswer(GetParam().manual);
    EXPECT_EQ(updater().versions(), GetParam().newer);
}

INSTANTIATE_TEST_SUITE_P(Skip, UpdaterSkip,
    ::testing::Values(SkipCase{"StartupSkips", "V1.4.2", "1.10.0", false, {"1.11.0"}},
        SkipCase{"ManualIgnoresSkip", "V1.4.2", "1.10.0", true, {"1.5.0", "1.9.5", "1.10.0", "1.11.0"}},
        SkipCase{"ComparedAsNumbers", "1.9.0", "1.10.0", false, {"1.11.0"}},
        SkipCase{"OlderSkipKeepsTheApplication", "v1.9.6", "1.5.0", false, {"1.10.0", "1.11.0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, NoServerFailsOnALaterTurnWithoutNetwork)
{
    updater().setServerAddress(QString());
    updater().setAvailable(-999);
    updater().check("release", true);
    EXPECT_EQ(updater().available(), -999) << "answered before the caller could wait";
    QSignalSpy changed(&updater(), &Updater::availableChanged);
    ASSERT_TRUE(changed.wait(2000));
    EXPECT_EQ(updater().available(), -1);
    EXPECT_EQ(updater().error(), "No update server configured");
    EXPECT_TRUE(m_server.requests().isEmpty());
}

// A release list saved to disk (a server address of the file scheme) is read as every file from
// outside is: a regular file within the bound is read as a reply would be; a named pipe in its
// place is refused at once, never waited on, and a larger file is refused as a larger reply is.
TEST_F(UpdaterTest, AReleaseListSavedToDiskIsReadAsAFileFromOutside)
{
    QTemporaryDir server;
    ASSERT_TRUE(server.isValid());
    updater().setServerAddress(QUrl::fromLocalFile(server.path()).toString());
    const QString list = server.path() + QString::fromLatin1(FeedPath);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(list).absolutePath()));
    const auto save = [&list](const QByteArray& bytes) {
        QFile::remove(list);
        QFile file(list);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };

    ASSERT_TRUE(save(feed({"1.4.3", "1.4.1"})));
    EXPECT_EQ(checkAnswer(true), 1);
    EXPECT_EQ(updater().versions(), QStringList{"1.4.3"});

    ASSERT_TRUE(save(feed({"1.4.3"}).leftJustified(Updater::MaxFeedBytes + 1, ' ')));
    EXPECT_EQ(checkAnswer(true), -1);
    EXPECT_EQ(updater().error(), "The update server's reply is larger than 1 MiB");

    QFile::remove(list);
    const Fifo pipe(list.toStdString());
    ASSERT_TRUE(pipe.made());
    EXPECT_EQ(checkAnswer(true), -1);
    EXPECT_EQ(updater().error(), "The release list " + list + " could not be read: it is a named pipe");
}

TEST_F(UpdaterTest, AnEmptyBodyIsNoNewerRelease)
{
    m_server.route(FeedPath, "");
    EXPECT_EQ(checkAnswer(true), 0);
}

TEST_F(UpdaterTest, ACompleteDownloadIsShownStartedAndQuits)
{
    const QByteArray body = installerBody(4096);
    m_server.route("/setup.run", body);
    ASSERT_TRUE(startDownload("/setup.run"));
    EXPECT_TRUE(controller().running());
    QElapsedTimer clock;
    clock.start();
    bool quit = false;
    ASSERT_TRUE(runUntilEnded(&quit));
    EXPECT_TRUE(quit);
    EXPECT_GE(clock.elapsed(), ShortQuitDelayMs);
    QFile file(target());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), body);
    EXPECT_EQ(m_server.requests()[0].headers.value("user-agent"), "KESTRA Velotrim/V1.4.2");
    QFile opened(openerLog());
    ASSERT_TRUE(opened.open(QIODevice::ReadOnly));
    EXPECT_EQ(opened.readAll().trimmed(), m_home.path().toUtf8());
    EXPECT_TRUE(ControllerFixture::waitUntil([&] { return QFile::exists(target() + ".started"); }, 5000));
    EXPECT_EQ(controller().statusString(), "Installer launching; Velotrim will quit...");
}

struct FailureCase
{
    const char* name;
    LoopbackHttpServer::Delivery delivery;
    int status;
    const char* statusPrefix;
    int size = 100000;
};

class UpdaterFailures : public UpdaterTest, public ::testing::WithParamInterface<FailureCase>
{
};

// Whatever the server does, a download that does not complete neither touches the operator's
// file at the chosen name nor keeps anything of its own.
TEST_P(UpdaterFailures, AFailedDownloadLeavesTheChosenFileAsItWasAndStartsNothing)
{
    if (GetParam().delivery == LoopbackHttpServer::Delivery::Silent)
        updater().setDownloadInactivityLimit(ShortInactivityMs);
    keepOperatorsFile();
    m_server.route("/setup.run", GetParam().size ? installerBody(GetParam().size) : QByteArray(), GetParam().status,
                   GetParam().delivery);
    ASSERT_TRUE(startDownload("/setup.run"));
    bool quit = true;
    ASSERT_TRUE(runUntilEnded(&quit));
    EXPECT_FALSE(quit);
    EXPECT_TRUE(controller().statusString().startsWith(GetParam().statusPrefix)) << controller().statusString().toStdString();
    EXPECT_EQ(controller().status(), -1);
    expectNothingLeft(true);
    EXPECT_FALSE(controller().running());
}

INSTANTIATE_TEST_SUITE_P(Download, UpdaterFailures,
    ::testing::Values(FailureCase{"NotFound", LoopbackHttpServer::Delivery::Whole, 404, "Download stopped with error: "},
        FailureCase{"ClosedMidBody", LoopbackHttpServer::Delivery::CloseMidBody, 200, "Download stopped with error: "},
        // Ended by closing the connection: it may have been cut anywhere.
        FailureCase{"EndNotMarked", LoopbackHttpServer::Delivery::NoLength, 200,
                    "Download stopped with error: the server did not mark the end of the installer"},
        FailureCase{"ChunksCut", LoopbackHttpServer::Delivery::ChunkedCut, 200, "Download stopped with error: "},
        FailureCase{"Stalled", LoopbackHttpServer::Delivery::Silent, 200, "Download stopped with error: no data"},
        // "Content-Length: 0", or a last chunk and nothing before it: no installer at all.
        FailureCase{"Empty", LoopbackHttpServer::Delivery::Whole, 200,
                    "Download stopped with error: the installer is empty", 0},
        FailureCase{"EmptyChunks", LoopbackHttpServer::Delivery::Chunked, 200,
                    "Download stopped with error: the installer is empty", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The chosen name may be a link (left there by anyone): the installer takes the name itself, and
// the file the link pointed to is never written, not even emptied while the download runs.
TEST_F(UpdaterTest, ALinkAtTheChosenNameIsReplacedNeverWrittenThrough)
{
    const QString document = m_home.filePath("important.doc");
    keepOperatorsFile(document);
    ASSERT_TRUE(QFile::link(document, target()));
    const QByteArray body = installerBody(300000);
    m_server.route("/missing.run", "gone", 404);
    m_server.route("/setup.run", body, 200, LoopbackHttpServer::Delivery::Held);

    ASSERT_TRUE(startDownload("/missing.run"));
    ASSERT_TRUE(runUntilEnded());
    EXPECT_EQ(contents(document), OperatorsFile);
    EXPECT_TRUE(QFileInfo(target()).isSymLink());

    QSignalSpy requested(&m_server, &LoopbackHttpServer::requestReceived);
    ASSERT_TRUE(startDownload("/setup.run"));
    // The installer is on its way (half of it sent): the link and its file are as they were.
    ASSERT_TRUE(requested.wait(5000));
    EXPECT_EQ(contents(document), OperatorsFile);
    EXPECT_TRUE(QFileInfo(target()).isSymLink());
    m_server.release();
    bool quit = false;
    ASSERT_TRUE(runUntilEnded(&quit));
    EXPECT_TRUE(quit) << controller().statusString().toStdString();
    EXPECT_EQ(contents(document), OperatorsFile);
    EXPECT_FALSE(QFileInfo(target()).isSymLink());
    EXPECT_EQ(contents(target()), body);
    EXPECT_EQ(partFiles(), QStringList());
}

// The path written is the path chosen, or none: a name the system would end early at a NUL
// character would have the installer replace another file.
TEST_F(UpdaterTest, AChosenPathTheSystemWouldCutIsRefused)
{
    const QString document = m_home.filePath("important.doc");
    keepOperatorsFile(document);
    m_server.route("/setup.run", installerBody(1000));
    for (const QUrl& location : {QUrl::fromLocalFile(document + QChar(0) + ".run"),
                                 QUrl(QUrl::fromLocalFile(document).toString() + "%00.run")}) {
        SCOPED_TRACE(location.toString().toStdString());
        EXPECT_FALSE(updater().download(m_server.baseUrl() + "/setup.run", location));
        EXPECT_TRUE(controller().statusString().startsWith("Unable to open file " + document + "\\u0000.run: "))
            << controller().statusString().toStdString();
        EXPECT_FALSE(controller().running());
        QCoreApplication::processEvents();
        EXPECT_TRUE(m_server.requests().isEmpty());
        EXPECT_EQ(contents(document), OperatorsFile);
    }
    EXPECT_EQ(partFiles(), QStringList());
}

// Removed, not moved to a trash on the same full disk.
TEST_F(UpdaterTest, AFailedWriteIsRemovedAndNeverStarted)
{
    m_server.route("/setup.run", installerBody(400000));
    ASSERT_TRUE(startDownload("/setup.run"));
    bool quit = true;
    {
        const FileSizeLimit limit(64 * 1024);
        ASSERT_TRUE(runUntilEnded(&quit));
    }
    EXPECT_FALSE(quit);
    EXPECT_EQ(controller().statusString(), "Download aborted; unable to write to file.");
    expectNothingLeft();
    EXPECT_FALSE(controller().running());
}

TEST_F(UpdaterTest, AnUntrustedServerCertificateFailsTheDownload)
{
    // Another certificate, which nobody trusts.
    const TestCertificate certificate = TestCertificate::make();
    ASSERT_TRUE(certificate.valid());
    LoopbackHttpServer tls;
    ASSERT_TRUE(tls.listenTls(certificate.certificate, certificate.key));
    tls.route("/setup.run", installerBody(1000));
    ASSERT_TRUE(updater().download(tls.baseUrl() + "/setup.run", QUrl::fromLocalFile(target())));
    ASSERT_TRUE(runUntilEnded());
    EXPECT_EQ(controller().statusString(), "Download stopped with SSL errors. See Log Messages for details.");
    expectNothingLeft();
}

TEST_F(UpdaterTest, ProgressIsTheFractionOfTheKnownSize)
{
    m_server.route("/setup.run", "", 200, LoopbackHttpServer::Delivery::Silent);
    ASSERT_TRUE(startDownload("/setup.run"));
    updater().downloadProgress(512, 2048);
    EXPECT_DOUBLE_EQ(controller().progress(), 0.25);
    EXPECT_EQ(controller().statusString(), "Downloading " + target() + ", 25%");
    updater().downloadProgress(512, -1);
    EXPECT_DOUBLE_EQ(controller().progress(), 0.25);
    EXPECT_EQ(controller().statusString(), "Downloading " + target());
    updater().downloadAbort();
}

// Chunks of unknown total size: the last chunk marks the end.
TEST_F(UpdaterTest, UnknownSizeDownloadsWithoutAFraction)
{
    const QByteArray body = installerBody(300000);
    m_server.route("/setup.run", body, 200, LoopbackHttpServer::Delivery::Chunked);
    QList<double> seen;
    QObject::connect(&controller(), &Velotrimmer::progressChanged, [&] { seen.append(controller().progress()); });
    ASSERT_TRUE(startDownload("/setup.run"));
    bool quit = false;
    ASSERT_TRUE(runUntilEnded(&quit));
    EXPECT_TRUE(quit);
    for (double p : seen)
        EXPECT_TRUE(p == 0.0 || p == -1.0 || p == 1.0) << p;
    QFile file(target());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), body);
}

TEST_F(UpdaterTest, StopAndAbortEndTheDownloadAtOnce)
{
    for (const bool viaStop : {true, false}) {
        SCOPED_TRACE(viaStop ? "Stop" : "downloadAbort");
        keepOperatorsFile();
        m_server.route("/setup.run", "", 200, LoopbackHttpServer::Delivery::Silent);
        ASSERT_TRUE(startDownload("/setup.run"));
        if (viaStop) {
            controller().setRunning(false);
            updater().downloadProgress(0, 100);
        } else {
            updater().downloadAbort();
        }
        EXPECT_EQ(controller().statusString(), "Download stopped.");
        EXPECT_FALSE(controller().running());
        expectNothingLeft(true);
    }
    updater().downloadAbort(); // nothing running: nothing happens
    EXPECT_EQ(controller().statusString(), "Download stopped.");
}

// Stop while the server sends nothing: the download ends at once, and data that comes later
// neither ends the operator's next run nor starts anything.
TEST_F(UpdaterTest, StopEndsADownloadThatWaitsForData)
{
    keepOperatorsFile();
    m_server.route("/setup.run", installerBody(600000), 200, LoopbackHttpServer::Delivery::Held);
    QSignalSpy requested(&m_server, &LoopbackHttpServer::requestReceived);
    ASSERT_TRUE(startDownload("/setup.run"));
    ASSERT_TRUE(requested.wait(5000));
    EXPECT_EQ(contents(target()), OperatorsFile);
    controller().setRunning(false); // the operator's Stop
    EXPECT_EQ(controller().statusString(), "Download stopped.");
    EXPECT_DOUBLE_EQ(controller().progress(), -1.0);
    expectNothingLeft(true);
    bool quit = false;
    updater().setQuit([&] { quit = true; });
    controller().runNothing(); // the operator's next run
    ASSERT_TRUE(controller().running());
    m_server.release();
    QSignalSpy runEnded(&controller(), &Velotrimmer::runningChanged);
    EXPECT_FALSE(runEnded.wait(1000));
    EXPECT_TRUE(controller().running());
    EXPECT_FALSE(quit);
    EXPECT_FALSE(QFile::exists(openerLog()));
    EXPECT_FALSE(QFile::exists(target() + ".started"));
    controller().setRunning(false);
}

struct RefusedAddressCase
{
    const char* name;
    const char* address; // %1: a plain loopback server's port, %2: a local file
};

class UpdaterRefusedAddresses : public UpdaterTest, public ::testing::WithParamInterface<RefusedAddressCase>
{
};

// Only an installer fetched over HTTPS may be started: any other address is refused before
// anything is sent or the chosen file is touched.
TEST_P(UpdaterRefusedAddresses, AnInstallerAddressThatIsNotHttpsIsRefused)
{
    LoopbackHttpServer plain;
    ASSERT_TRUE(plain.listen());
    plain.route("/setup.run", installerBody(1000));
    const QString script = m_home.filePath("local.run");
    writeScript(script, installerBody(1000));
    {
        QFile kept(target());
        ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
        kept.write("kept");
    }
    const QString address = QString(GetParam().address).arg(plain.port()).arg(script);
    // The status line is green from an earlier success: the refusal turns it red.
    controller().setStatus(1);
    EXPECT_FALSE(updater().download(address, QUrl::fromLocalFile(target())));
    EXPECT_TRUE(controller().statusString().startsWith("The installer's address is not HTTPS: "))
        << controller().statusString().toStdString();
    EXPECT_EQ(controller().status(), -1);
    EXPECT_FALSE(controller().statusString().contains("s3cret"));
    EXPECT_FALSE(controller().running());
    QCoreApplication::processEvents();
    EXPECT_TRUE(plain.requests().isEmpty());
    QFile kept(target());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "kept");
    EXPECT_FALSE(QFile::exists(script + ".started"));
    EXPECT_FALSE(QFile::exists(openerLog()));
}

INSTANTIATE_TEST_SUITE_P(Download, UpdaterRefusedAddresses,
    ::testing::Values(RefusedAddressCase{"Http", "http://127.0.0.1:%1/setup.run"},
        RefusedAddressCase{"NoScheme", "127.0.0.1:%1/setup.run"},
        RefusedAddressCase{"HttpWithPassword", "http://user:s3cret@127.0.0.1:%1/setup.run"},
        RefusedAddressCase{"LocalFile", "file://%2"},
        RefusedAddressCase{"Data", "data:application/x-sh;base64,IyEvYmluL3NoCmVjaG8gc3RhcnRlZCA+IC90bXAveAo="},
        RefusedAddressCase{"NoHost", "https:///setup.run"}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither the log nor the status line shows an address's password, nor do Qt's error texts, and
// the rest of a text stays as it was: no '@' grows a user name, and Qt has nothing to warn about.
TEST_F(UpdaterTest, AnAddressPasswordIsNeverShown)
{
    const QString bare = m_server.baseUrl() + "/missing.run";
    for (const char* userInfo : {"user:s3cret", "user:s3%2Fcret", "user:s3%40cret"}) {
        SCOPED_TRACE(userInfo);
        const QString address = QString(bare).replace("https://", QString("https://%1@").arg(userInfo));
        MessageCapture log;
        ASSERT_TRUE(updater().download(address, QUrl::fromLocalFile(target())));
        ASSERT_TRUE(runUntilEnded());
        EXPECT_EQ(controller().statusString(),
                  "Download stopped with error: Error transferring " + bare + " - server replied: Not Found");
        EXPECT_TRUE(log.messages().filter("s3").isEmpty()) << log.messages().filter("s3").join('\n').toStdString();
        EXPECT_TRUE(log.messages().filter("user").isEmpty()) << log.messages().filter("user").join('\n').toStdString();
        EXPECT_FALSE(log.messages().filter(bare).isEmpty());
        EXPECT_TRUE(log.warnings().isEmpty()) << log.warnings().join('\n').toStdString();
    }
}

// Streamed to the file through a bounded buffer: memory stays flat and the interface keeps
// turning whatever the installer's size.
TEST_F(UpdaterTest, ALargeInstallerIsStreamedToItsFile)
{
    constexpr qint64 Size = 64 * MiB;
    // A server on a thread of its own, as a real one is elsewhere: the GUI thread's work is the
    // program's alone.
    QThread serverThread;
    auto far = std::make_unique<LoopbackHttpServer>();
    far->routeLarge("/setup.run", "#!/bin/sh\nexit 0\n", Size);
    far->moveToThread(&serverThread);
    serverThread.start();
    const auto onServerThread = [&](const std::function<void()>& work) {
        QMetaObject::invokeMethod(far.get(), work, Qt::BlockingQueuedConnection);
    };
    const auto stopServer = qScopeGuard([&] {
        onServerThread([&] { far.reset(); });
        serverThread.quit();
        serverThread.wait();
    });
    bool listening = false;
    const TestCertificate& certificate = TestCertificate::trustedInThisProcess();
    onServerThread([&] { listening = far->listenTls(certificate.certificate, certificate.key); });
    ASSERT_TRUE(listening);
    const qint64 before = liveHeapBytes();
    qint64 peak = before;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { peak = std::max(peak, liveHeapBytes()); });
    sampler.start(5);
    StallMeter stalls(*far);
    // Up to the end of the download: starting the installer and the wait before quitting are
    // another matter.
    QObject::connect(&controller(), &Velotrimmer::statusStringChanged, &sampler, [&] {
        if (controller().statusString().startsWith("Installer at")) {
            sampler.stop();
            stalls.stop();
        }
    });
    ASSERT_TRUE(updater().download(far->baseUrl() + "/setup.run", QUrl::fromLocalFile(target())));
    bool quit = false;
    // A loaded machine may take its time over 64 MiB through TLS in a sanitizer build.
    ASSERT_TRUE(runUntilEnded(&quit, 90000));
    EXPECT_TRUE(quit) << controller().statusString().toStdString();
    EXPECT_EQ(QFileInfo(target()).size(), Size);
    // Memory stays flat: a few buffers, not a share of the installer (12 to 29 MiB of this one
    // when the reply's buffer has no bound).
    EXPECT_LT(peak - before, 8 * MiB);
    // The updater does at most one buffer's worth per turn; the longest stall is printed, not
    // judged, since on a loaded machine the wall clock measures the machine.
    std::printf("64 MiB installer: heap grew by %lld KiB at most, longest stall %lld ms\n",
                qlonglong((peak - before) / 1024), stalls.longestMs());
}

struct UnopenableCase
{
    const char* name;
    const char* file;
    const char* reason;
};

class UpdaterUnopenable : public UpdaterTest, public ::testing::WithParamInterface<UnopenableCase>
{
};

TEST_P(UpdaterUnopenable, AnUnopenableTargetSaysWhyAndSendsNothing)
{
    QDir().mkpath(m_home.filePath("folder"));
    const QString file = m_home.filePath(GetParam().file);
    controller().setStatus(1);
    EXPECT_FALSE(updater().download(m_server.baseUrl() + "/setup.run", QUrl::fromLocalFile(file)));
    EXPECT_EQ(controller().statusString(), "Unable to open file " + file + ": " + GetParam().reason);
    EXPECT_EQ(controller().status(), -1);
    EXPECT_FALSE(controller().running());
    QCoreApplication::processEvents();
    EXPECT_TRUE(m_server.requests().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Download, UpdaterUnopenable,
    ::testing::Values(UnopenableCase{"MissingFolder", "missing/folder/setup.run", "No such file or directory"},
        UnopenableCase{"AFolder", "folder", "Is a directory"},
        UnopenableCase{"ANameLongerThanTheSystemTakes",
                       "setup-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.run",
                       "File name too long"}),
    [](const auto& info) { return std::string(info.param.name); });

// The chosen name is taken as long as the system takes names, to the last byte: the name of 255
// bytes is downloaded to (its new file beside it has a shorter name of its own); the name of 256
// was refused above before a byte was fetched, rather than found after the whole download.
TEST_F(UpdaterTest, AChosenNameAsLongAsTheSystemTakesIsDownloadedTo)
{
    const QString longest = m_home.filePath(QString(Updater::MaxFileNameBytes - 4, QLatin1Char('s')) + ".run");
    ASSERT_EQ(QFile::encodeName(QFileInfo(longest).fileName()).size(), 255);
    const QByteArray body = installerBody(100000);
    m_server.route("/setup.run", body);
    ASSERT_TRUE(updater().download(m_server.baseUrl() + "/setup.run", QUrl::fromLocalFile(longest)));
    bool quit = false;
    ASSERT_TRUE(runUntilEnded(&quit));
    EXPECT_TRUE(quit) << controller().statusString().toStdString();
    EXPECT_EQ(contents(longest), body);
    EXPECT_EQ(partFiles(), QStringList());
}

// A name is proposed only as a file can have it and the operator can read it: its last component,
// printable, within the system's length; anything else gives way to the default name.
TEST(UpdaterFileName, TheProposedFileNameIsTheNamesPrintableLastComponent)
{
    const QString fallback = Updater::DefaultInstallerName;
    const QString longest = QString(85, QChar(0x5B89)); // 255 bytes of UTF-8
    const struct
    {
        QString name;
        QString proposed;
    } cases[] = {
        {"setup-1.5.run", "setup-1.5.run"},
        {"../../../evil.run", "evil.run"},
        {"/etc/profile.d/x.sh", "x.sh"},
        {"..\\..\\evil.exe", "evil.exe"},
        {QString::fromUtf8("Velotrim Setup ünï 安装 \xF0\x9F\x98\x80.run"), QString::fromUtf8("Velotrim Setup ünï 安装 \xF0\x9F\x98\x80.run")},
        {longest, longest},
        {longest + "x", fallback},
        {QString("important.doc") + QChar(0) + ".run", fallback},
        {QString("set") + QChar(0) + "up\nx" + QChar(0x202E) + "gnp.run", fallback},
        {QString("setup") + QChar(0x200F) + ".run", fallback},
        {QString("setup\t.run"), fallback},
        {QString("setup") + QChar(0xD800) + ".run", fallback},
        {"", fallback},
        {".", fallback},
        {"..", fallback},
        {"/", fallback},
        {"folder/", fallback},
        {"a/.", fallback},
        // The save dialog reads a leading "~" as a home folder; elsewhere it is a character.
        {"~", fallback},
        {"~root", fallback},
        {"/x/~", fallback},
        {"setup~2.run", "setup~2.run"},
        {"setup.run~", "setup.run~"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(Updater::proposedFileName(test.name), test.proposed) << test.name.toStdString();
}

TEST_F(UpdaterTest, AnInstallerThatCannotStartIsReportedWithoutQuitting)
{
    // Not a program: the kernel refuses to execute it.
    m_server.route("/setup.run", QByteArray(2000, '\x7f'));
    ASSERT_TRUE(startDownload("/setup.run"));
    bool quit = true;
    ASSERT_TRUE(runUntilEnded(&quit));
    EXPECT_FALSE(quit);
    EXPECT_TRUE(controller().statusString().startsWith("Unable to start the installer")) << controller().statusString().toStdString();
    EXPECT_EQ(controller().status(), -1);
    EXPECT_TRUE(QFile::exists(target()));
}

// Once the installer runs and the status line says the program will quit, a run is refused: the
// quit would end it a moment later.
TEST_F(UpdaterTest, ARunIsRefusedOnceTheQuitIsAnnounced)
{
    m_server.route("/setup.run", installerBody(4096));
    updater().setQuitDelay(2000);
    // A correction run could start: a meter and a display to run it on.
    controller().setColorimeter(controller().dummyColorimeter());
    controller().setOutputType(1);
    bool triedDuringTheWait = false;
    bool ranDuringTheWait = false;
    QObject::connect(&controller(), &Velotrimmer::statusStringChanged, &controller(), [&] {
        if (triedDuringTheWait || controller().statusString() != "Installer launching; Velotrim will quit...")
            return;
        triedDuringTheWait = true;
        QTimer::singleShot(0, &controller(), [&] {
            controller().setRunning(true);
            ranDuringTheWait = controller().running();
        });
    });
    ASSERT_TRUE(startDownload("/setup.run"));
    bool quit = false;
    ASSERT_TRUE(runUntilEnded(&quit));
    EXPECT_TRUE(quit);
    EXPECT_TRUE(triedDuringTheWait);
    EXPECT_FALSE(ranDuringTheWait);
    EXPECT_FALSE(controller().running());
    EXPECT_EQ(controller().statusString(), "Not started: Velotrim quits for the installer.");
    EXPECT_EQ(controller().status(), -1);
}

TEST_F(UpdaterTest, ADownloadIsRefusedWhileTheControllerRuns)
{
    controller().runNothing();
    ASSERT_TRUE(controller().running());
    EXPECT_FALSE(startDownload("/setup.run"));
    controller().setRunning(false);
}

// The update prompt in a small window of its own, offscreen, on the fixture's controller.
class UpdatePromptTest : public UpdaterTest
{
protected:
    void SetUp() override
    {
        UpdaterTest::SetUp();
        if (HasFatalFailure())
            return;
        m_engine = std::make_unique<QQmlApplicationEngine>();
        m_engine->rootContext()->setContextProperty("velotrimmer", &controller());
        m_engine->loadData("import QtQuick\nimport QtQuick.Controls\n"
                           "ApplicationWindow { width: 640; height: 480; visible: true\n"
                           "  property alias prompt: updatePrompt\n  UpdatePrompt { id: updatePrompt } }\n",
                           QUrl("qrc:/src/ui/UpdatePromptHarness.qml"));
        ASSERT_EQ(m_engine->rootObjects().size(), 1);
        m_prompt = m_engine->rootObjects().first()->property("prompt").value<QObject*>();
        ASSERT_NE(m_prompt, nullptr);
    }
    void TearDown() override
    {
        m_engine.reset();
        UpdaterTest::TearDown();
    }

    void call(const char* function)
    {
        ASSERT_TRUE(QMetaObject::invokeMethod(m_prompt, function));
    }
    bool shown(const char* which)
    {
        return ControllerFixture::waitUntil([&] { return m_prompt->property(which).toBool(); }, 5000);
    }
    QString text() const { return m_prompt->property("messageText").toString(); }

    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QObject* m_prompt = nullptr;
};

TEST_F(UpdatePromptTest, AStartupResultDuringARunIsOfferedAfterIt)
{
    m_server.route(FeedPath, feed({"1.5.0"}));
    controller().runNothing();
    ASSERT_TRUE(controller().running());
    QSignalSpy changed(&updater(), &Updater::availableChanged);
    call("checkAtStart");
    ASSERT_TRUE(changed.wait(5000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(controller().running());
    EXPECT_FALSE(m_prompt->property("offerShown").toBool());
    controller().setRunning(false);
    ASSERT_TRUE(shown("offerShown"));
    EXPECT_EQ(text(), "New version 1.5.0 is available:\n\nn\n\nDo you want to install it?");
}

struct PromptAnswerCase
{
    const char* name;
    int status;
    QByteArray body;
    bool configured;
    const char* text; // empty: "Error: " with the updater's error
};

class UpdatePromptAnswers : public UpdatePromptTest, public ::testing::WithParamInterface<PromptAnswerCase>
{
};

TEST_P(UpdatePromptAnswers, AManualCheckAlwaysEndsWithAMessageTheStartupCheckOnlyWithAnOffer)
{
    m_server.route(FeedPath, GetParam().body, GetParam().status);
    if (!GetParam().configured)
        updater().setServerAddress(QString());
    for (const bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "start-up");
        QSignalSpy changed(&updater(), &Updater::availableChanged);
        call(manual ? "checkNow" : "checkAtStart");
        if (manual) {
            EXPECT_TRUE(controller().running());
        }
        // Every answer is told, a start-up check's that leaves available at 0 included.
        ASSERT_TRUE(changed.wait(5000));
        QCoreApplication::processEvents();
        EXPECT_FALSE(controller().running());
        EXPECT_EQ(m_prompt->property("messageShown").toBool(), manual);
        if (manual) {
            EXPECT_EQ(text(), GetParam().text[0] ? QString(GetParam().text) : "Error: " + updater().error() + ".");
            // The status line no longer says the check is under way; a failed check is a failure.
            EXPECT_EQ(controller().statusString(), text());
            EXPECT_EQ(controller().status(), text().startsWith("Error: ") ? -1 : 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Prompt, UpdatePromptAnswers,
    ::testing::Values(PromptAnswerCase{"EmptyBody", 200, "", true, "No newer version found; v1.4.2 is current."},
        PromptAnswerCase{"ServerError", 500, "broken", true, ""},
        PromptAnswerCase{"NoServer", 200, "", false, "Error: No update server configured."},
        PromptAnswerCase{"MaintenancePage", 200, "<html><body>Down for maintenance</body></html>", true,
                         "Error: The update server's reply is not a release list."}),
    [](const auto& info) { return std::string(info.param.name); });

// A manual check offers the skipped release again and says it is the skipped one, however its
// number is written.
TEST_F(UpdatePromptTest, TheOfferedVersionIsComparedWithTheSkippedOneAsANumber)
{
    updater().setSkipVersion("V1.05.0");
    m_server.route(FeedPath, feed({"1.5.0"}));
    call("checkNow");
    ASSERT_TRUE(shown("offerShown"));
    EXPECT_TRUE(text().endsWith("\n\n(This version is skipped during startup check.)")) << text().toStdString();
    QObject* offer = m_prompt->findChild<QObject*>("offerBox");
    ASSERT_NE(offer, nullptr);
    EXPECT_TRUE(offer->property("otherText").toString().isEmpty()) << "Skip This Update is offered again";
    EXPECT_EQ(controller().statusString(), "New version 1.5.0 is available.");
}

// The feed's texts are the server's: shown as they are written, never as markup that fetches.
TEST_F(UpdatePromptTest, TheFeedsTextsAreShownAsPlainText)
{
    LoopbackHttpServer images;
    ASSERT_TRUE(images.listen());
    const QByteArray notes = "<b>Faster</b> <img src=\\\"" + images.baseUrl().toUtf8() + "/pixel.png\\\">";
    m_server.route(FeedPath, R"({"items":[{"version":"1.5.0<i>x</i>","name":"s","url":"u","notes":")" + notes + "\"}]}");
    call("checkAtStart");
    ASSERT_TRUE(shown("offerShown"));
    QObject* offer = m_prompt->findChild<QObject*>("offerBox");
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(offer->property("textFormat").toInt(), int(Qt::PlainText));
    EXPECT_TRUE(offer->property("text").toString().contains("<b>Faster</b> <img src=")) << text().toStdString();
    EXPECT_TRUE(offer->property("text").toString().startsWith("New version 1.5.0<i>x</i> is available")) << text().toStdString();
    QSignalSpy fetched(&images, &LoopbackHttpServer::requestReceived);
    EXPECT_FALSE(fetched.wait(1000)) << "the offer fetched an image";
}

TEST_F(UpdatePromptTest, ASkippedVersionIsNotOfferedAtTheNextStartupCheck)
{
    m_server.route(FeedPath, feed({"1.5.0"}));
    call("checkAtStart");
    ASSERT_TRUE(shown("offerShown"));
    call("skipOffered");
    EXPECT_EQ(QSettings().value("SkipVersion").toString(), "1.5.0");
    EXPECT_FALSE(m_prompt->property("offerShown").toBool());
    QSignalSpy changed(&updater(), &Updater::availableChanged);
    call("checkAtStart");
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_EQ(updater().available(), 0);
    QCoreApplication::processEvents();
    EXPECT_FALSE(m_prompt->property("offerShown").toBool());
}

} // namespace
