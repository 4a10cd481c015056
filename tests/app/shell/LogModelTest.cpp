#include "shell/LogModel.h"

#include "support/FileSizeLimit.h"
#include "support/MessageCapture.h"
#include "support/TinyFileSystem.h"

#include <cstddef>
#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of the bytes its allocator holds for the program.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// The bytes the heap holds for the program, as its allocator counts them.
std::size_t heapBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Finds the newest application-log entry whose message contains the text, or -1.
int findMessage(const LogModel& model, const QString& text)
{
    for (int row = model.rowCount() - 1; row >= 0; --row) {
        if (model.data(model.index(row), LogModel::MessageRole).toString().contains(text))
            return row;
    }
    return -1;
}

// What appendEntry was given, to compare with what the model gives back.
struct Given
{
    QDateTime time;
    QString category;
    LogModel::Severity severity;
    QString function;
    QString msg;
};

void append(LogModel& model, const Given& line)
{
    model.appendEntry(line.time, line.category, line.severity, line.function, line.msg);
}

// Every role of the row gives back exactly what was given: the time in its own zone, the names,
// the severity and the text.
void expectRow(const LogModel& model, int row, const Given& line)
{
    SCOPED_TRACE(row);
    const QModelIndex index = model.index(row);
    const QDateTime time = model.data(index, LogModel::TimeRole).toDateTime();
    EXPECT_EQ(time, line.time);
    EXPECT_EQ(time.timeSpec(), line.time.timeSpec());
    EXPECT_EQ(time.timeZone(), line.time.timeZone());
    EXPECT_EQ(time.offsetFromUtc(), line.time.offsetFromUtc());
    EXPECT_EQ(model.data(index, Qt::DisplayRole).toString(),
              line.time.toString(Qt::ISODateWithMs) + QStringLiteral(": ") + line.msg);
    EXPECT_EQ(model.data(index, LogModel::CategoryRole).toString(), line.category);
    EXPECT_EQ(model.data(index, LogModel::SeverityRole).toInt(), int(line.severity));
    EXPECT_EQ(model.data(index, LogModel::FunctionRole).toString(), line.function);
    EXPECT_EQ(model.data(index, LogModel::MessageRole).toString(), line.msg);
}

// The file saveTo writes for these lines: each text as UTF-8 and a line feed.
QByteArray savedForm(const std::vector<Given>& lines)
{
    QByteArray bytes;
    for (const Given& line : lines)
        bytes += line.msg.toUtf8() + '\n';
    return bytes;
}

} // namespace

TEST(LogModel, RolesAndDisplayText)
{
    LogModel model;
    const QDateTime time(QDate(2025, 7, 1), QTime(12, 34, 56, 789));
    model.appendEntry(time, "cat", LogModel::Warning, "fn", "ok");

    const QModelIndex index = model.index(0);
    EXPECT_EQ(model.data(index, Qt::DisplayRole).toString(), "2025-07-01T12:34:56.789: ok");
    EXPECT_EQ(model.data(index, LogModel::TimeRole).toDateTime(), time);
    EXPECT_EQ(model.data(index, LogModel::CategoryRole).toString(), "cat");
    EXPECT_EQ(model.data(index, LogModel::SeverityRole).toInt(), 2);
    EXPECT_EQ(model.data(index, LogModel::FunctionRole).toString(), "fn");
    EXPECT_EQ(model.data(index, LogModel::MessageRole).toString(), "ok");

    EXPECT_FALSE(model.data(model.index(1), Qt::DisplayRole).isValid());
    EXPECT_FALSE(model.data(QModelIndex(), Qt::DisplayRole).isValid());
    EXPECT_FALSE(model.data(index, Qt::UserRole + 6).isValid());

    const auto names = model.roleNames();
    EXPECT_EQ(names.value(257), "time");
    EXPECT_EQ(names.value(261), "message");
    EXPECT_EQ(names.value(Qt::DisplayRole), "display");
}

TEST(LogModel, AppendAnnouncesOneRowAndClearResets)
{
    LogModel model;
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);

    model.appendEntry(QDateTime::currentDateTime(), {}, LogModel::Info, {}, "a");
    model.appendEntry(QDateTime::currentDateTime(), {}, LogModel::Info, {}, "b");
    ASSERT_EQ(inserted.count(), 2);
    EXPECT_EQ(inserted.at(1).at(1).toInt(), 1);
    EXPECT_EQ(inserted.at(1).at(2).toInt(), 1);
    EXPECT_EQ(reset.count(), 0);

    model.clear();
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(removed.count(), 0);
}

TEST(LogModel, SavesMessagesOnlyOneLineEach)
{
    QTemporaryDir dir;
    LogModel model;
    const QString empty = dir.filePath("empty.txt");
    EXPECT_EQ(model.saveTo(empty).error, QString());
    EXPECT_EQ(readAll(empty), QByteArray());

    for (const char* text : {"a", "b", "c"})
        model.appendEntry(QDateTime::currentDateTime(), "cat", LogModel::Debug, "fn", text);
    const QString path = dir.filePath("log.txt");
    EXPECT_EQ(model.saveTo(path).error, QString());
    EXPECT_EQ(readAll(path), QByteArray("a\nb\nc\n"));
}

TEST(LogModel, SaveFailuresAreReported)
{
    LogModel* appLog = LogModel::appLog();
    LogModel model;
    model.appendEntry(QDateTime::currentDateTime(), {}, LogModel::Info, {}, "line");

    const QString missing = QStringLiteral("/nonexistent-folder/log.txt");
    const QString error = model.saveTo(missing).error;
    EXPECT_FALSE(error.isEmpty());
    const int row = findMessage(*appLog, "Unable to open file " + missing + ": " + error);
    ASSERT_GE(row, 0);
    EXPECT_EQ(appLog->data(appLog->index(row), LogModel::SeverityRole).toInt(), int(LogModel::Debug));

    // A device is never replaced by the log (nor written to: it is no file of the operator's).
    if (QFileInfo("/dev/full").exists()) {
        EXPECT_EQ(model.saveTo("/dev/full").error, "that is no ordinary file");
        struct stat info{};
        ASSERT_EQ(::stat("/dev/full", &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
    }
}

// A log saved over an older one replaces it whole or not at all: a save that fails half way (a
// full disk) leaves the older log as it was, names the cause, and leaves no other file behind.
TEST(LogModel, AFailedSaveLeavesTheOlderLogWhole)
{
    LogModel model;
    for (int i = 0; i < 2000; ++i)
        model.appendEntry(QDateTime::currentDateTime(), {}, LogModel::Info, {}, QStringLiteral("line %1 of a long log").arg(i));
    const QByteArray older = "an older log\n";
    const auto writeOlder = [&older](const QString& path) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(older);
    };

    // Files of this process may not grow: the write fails as on a full disk.
    QTemporaryDir dir;
    const QString path = dir.filePath("log.txt");
    writeOlder(path);
    QString error;
    {
        const FileSizeLimit full(1024);
        error = model.saveTo(path).error;
    }
    EXPECT_EQ(error, QString::fromLocal8Bit(std::strerror(EFBIG)));
    EXPECT_EQ(readAll(path), older);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"log.txt"});

    // A disk that is really full.
    TinyFileSystem disk(16);
    if (!disk.mounted())
        GTEST_SKIP() << disk.why().toStdString();
    const QString onDisk = disk.filePath("log.txt");
    writeOlder(onDisk);
    MessageCapture log;
    EXPECT_EQ(model.saveTo(onDisk).error, QString::fromLocal8Bit(std::strerror(ENOSPC)));
    EXPECT_EQ(readAll(onDisk), older);
    EXPECT_EQ(disk.files(), QStringList{"log.txt"});
    EXPECT_TRUE(log.warnings().contains("Unable to write file " + onDisk + ": No space left on device"))
        << log.warnings().join('\n').toStdString();
}

TEST(LogModel, WorkerThreadMessagesReachTheAppLogStampedAtEmission)
{
    LogModel* appLog = LogModel::appLog();
    QDateTime beforeEmit;
    QDateTime afterEmit;
    QThread* worker = QThread::create([&] {
        beforeEmit = QDateTime::currentDateTime();
        qWarning("from the worker thread");
        afterEmit = QDateTime::currentDateTime();
    });
    worker->start();
    ASSERT_TRUE(worker->wait(5000));
    worker->deleteLater();
    QTest::qWait(50); // the warning waits in the GUI thread's queue until the loop runs
    QCoreApplication::processEvents();

    const int row = findMessage(*appLog, "from the worker thread");
    ASSERT_GE(row, 0);
    EXPECT_EQ(appLog->data(appLog->index(row), LogModel::SeverityRole).toInt(), int(LogModel::Warning));
    const QDateTime stamped = appLog->data(appLog->index(row), LogModel::TimeRole).toDateTime();
    EXPECT_LE(beforeEmit, stamped);
    EXPECT_LE(stamped, afterEmit); // not the later time of delivery
}

TEST(LogModel, ShortcutNoiseIsSkipped)
{
    LogModel* appLog = LogModel::appLog();
    const int before = appLog->rowCount();
    qWarning("QAction::event: Shortcut: Only binding to one of multiple key bindings");
    EXPECT_EQ(appLog->rowCount(), before);
    qInfo("a normal message");
    EXPECT_EQ(appLog->rowCount(), before + 1);
    EXPECT_EQ(appLog->data(appLog->index(before), LogModel::SeverityRole).toInt(), int(LogModel::Info));
}

// Texts are held in shared blocks, one byte a character when they can be, else in UTF-8: every
// text comes back exactly, whatever its characters, its size, and where the blocks end.
TEST(LogModel, TextsComeBackExactly)
{
    const QDateTime time(QDate(2025, 7, 1), QTime(12, 34, 56, 789));
    std::vector<Given> lines;
    const auto add = [&](const QString& text) { lines.push_back({time, {}, LogModel::Info, {}, text}); };
    add(QString());
    add(QStringLiteral("plain"));
    add(QStringLiteral("1024 cd/m\u00b2 at 20 \u00b0C, \u00ff")); // Latin-1 beyond ASCII
    add(QStringLiteral("\u22120.0023 Duv"));                      // a minus sign beyond Latin-1
    add(QStringLiteral("a face \U0001F600 between"));            // a surrogate pair
    add(QString(QChar(0xD800)) + QStringLiteral("lone surrogate"));
    add(QString(QChar(0)) + QStringLiteral("after a NUL"));
    add(QStringLiteral("\ufeffa byte-order mark first, \u2212 later")); // kept, not taken for a mark
    add(QString(QChar(0xDFFF)) + QStringLiteral("\u2212 a lone low surrogate ") + QChar(0xD83D));
    // Around a block's size, in one byte, in three and in four a character (run on over blocks).
    const auto block = qsizetype(LogTextArena::BlockBytes);
    for (const qsizetype length : {block - 1, block, block + 1, 3 * block})
        add(QString(length, QLatin1Char('x')));
    for (const qsizetype length : {block / 3, block / 3 + 1, block})
        add(QString(length, QChar(0x2212)));
    QString faces;
    for (int i = 0; i < block / 3; ++i)
        faces += i % 100 == 7 ? QStringLiteral("\U0001F600") + QChar(0xD800) : QStringLiteral("\U0001F600");
    add(faces);
    // Enough short texts of odd sizes to fill several blocks, the wide ones starting on odd bytes.
    for (int i = 0; i < 2000; ++i)
        add(QString(i % 97, QLatin1Char('a' + i % 26)) + (i % 5 == 0 ? QStringLiteral("\u2212") : QString()));

    LogModel model;
    for (const Given& line : lines)
        append(model, line);
    ASSERT_EQ(model.rowCount(), int(lines.size()));
    for (int row = 0; row < model.rowCount(); ++row)
        expectRow(model, row, lines[std::size_t(row)]);

    QTemporaryDir dir;
    const QString path = dir.filePath("log.txt");
    EXPECT_EQ(model.saveTo(path).error, QString());
    EXPECT_EQ(readAll(path), savedForm(lines));
}

// A line's time comes back in its own zone: local, UTC, an offset, a named zone, or none.
TEST(LogModel, TimesComeBackInTheirOwnZone)
{
    const QDate date(2025, 7, 1);
    const QTime clock(12, 34, 56, 789);
    std::vector<QDateTime> times = {QDateTime(date, clock), QDateTime(date, clock, Qt::UTC),
                                    QDateTime(date, clock, Qt::OffsetFromUTC, 5 * 3600 + 30 * 60), QDateTime(),
                                    QDateTime::currentDateTime()};
    const QTimeZone berlin("Europe/Berlin");
    if (berlin.isValid())
        times.push_back(QDateTime(date, clock, berlin));

    LogModel model;
    std::vector<Given> lines;
    for (const QDateTime& time : times) {
        lines.push_back({time, QStringLiteral("cat"), LogModel::Debug, QStringLiteral("fn"), QStringLiteral("t")});
        append(model, lines.back());
    }
    for (int row = 0; row < model.rowCount(); ++row)
        expectRow(model, row, lines[std::size_t(row)]);
}

// Categories and function names are kept once each: every line with a name shares its one
// string. However many names there are, each line keeps its own; after clear the log starts
// afresh.
TEST(LogModel, NamesAreKeptOnceForEveryLineThatHasThem)
{
    LogModel model;
    const QDateTime time = QDateTime::currentDateTime();
    // Equal names made apart, as the message handler makes them for every message.
    for (int i = 0; i < 3; ++i)
        model.appendEntry(time, QString::fromUtf8("qml"), LogModel::Info, QString::fromUtf8("void f()"), "line");
    const auto storage = [&model](int row, int role) {
        return model.data(model.index(row), role).toString().constData();
    };
    EXPECT_EQ(storage(0, LogModel::CategoryRole), storage(2, LogModel::CategoryRole));
    EXPECT_EQ(storage(0, LogModel::FunctionRole), storage(2, LogModel::FunctionRole));
    EXPECT_NE(storage(0, LogModel::CategoryRole), storage(0, LogModel::FunctionRole));
    EXPECT_EQ(model.data(model.index(1), LogModel::FunctionRole).toString(), "void f()");

    // Many names, a new one on nearly every line, between lines of a repeated one and of none.
    constexpr int kNames = 20000;
    std::vector<Given> lines;
    for (int i = 0; i < kNames; ++i) {
        const bool repeated = i % 10 == 0;
        lines.push_back({time, repeated ? QStringLiteral("default") : QStringLiteral("category %1").arg(i),
                         LogModel::Severity(i % 5), i % 7 == 0 ? QString() : QStringLiteral("void f%1()").arg(i),
                         QStringLiteral("line %1").arg(i)});
    }
    model.clear();
    for (const Given& line : lines)
        append(model, line);
    ASSERT_EQ(model.rowCount(), kNames);
    for (int row = 0; row < kNames; ++row)
        expectRow(model, row, lines[std::size_t(row)]);

    model.clear();
    append(model, lines[7]);
    append(model, lines[8]);
    ASSERT_EQ(model.rowCount(), 2);
    expectRow(model, 0, lines[7]);
    expectRow(model, 1, lines[8]);
}

// What a log line costs to hold beyond its text's UTF-8 bytes, whatever its characters and
// length: within 48 bytes. Heap growth as the allocator counts it (the sanitizer's own when built
// with it), over 2 000 lines, so that the unfilled end of the last block adds at most 8 bytes a
// line.
TEST(LogModel, EveryLineIsHeldWithinItsUtf8TextAnd48Bytes)
{
    constexpr double kBeyondText = 48;
    struct Kind
    {
        const char* name;
        QString text;
        int lines;
    };
    const QString latin1 = QStringLiteral("#12 gains 0.9123 0.8812 0.9544, Y 101.25 cd/m\u00b2");
    const QString duv = QStringLiteral("#12 6504 K, \u22120.0012 Duv: converged after 7 it."); // 40+ characters
    const QString script = QStringLiteral("Read \u0444\u0430\u0439\u043b \u30d5\u30a1\u30a4\u30eb.tsv: ");
    const Kind kinds[] = {
        {"latin1", latin1, 2000},
        {"minus40", duv.left(40), 2000},
        {"minus200", duv.repeated(5).left(200), 2000},
        {"otherScripts", script.repeated(6), 2000},
        {"latin1_2100", latin1.repeated(50).left(2100), 2000},
        {"minus3300", duv.repeated(70).left(3300), 2000},
        {"faces4095", QStringLiteral("\U0001F600 ok ").repeated(700).left(4095), 2000},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // Texts made apart, as the message handler makes them, before the heap is measured.
        std::vector<QString> texts;
        for (int i = 0; i < kind.lines; ++i)
            texts.push_back(QString(kind.text.constData(), kind.text.size()));
        const QString category = QStringLiteral("default");
        const QString function = QStringLiteral("void Calibrator::step()");
        const QDateTime time = QDateTime::currentDateTime();
        LogModel model;
        const std::size_t before = heapBytes();
        for (const QString& text : texts)
            model.appendEntry(time, category, LogModel::Debug, function, text);
        const double perLine = double(heapBytes() - before) / kind.lines;
        const double utf8 = double(kind.text.toUtf8().size());
        EXPECT_LE(perLine - utf8, kBeyondText) << perLine << " bytes a line for " << utf8 << " bytes of UTF-8";
        EXPECT_EQ(model.data(model.index(kind.lines - 1), LogModel::MessageRole).toString(), texts.back());
    }
}
