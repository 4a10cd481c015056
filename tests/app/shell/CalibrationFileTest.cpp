#include "support/QtPrinters.h"

#include "shell/CalibrationFile.h"
#include "support/FileSizeLimit.h"
#include "support/Fifo.h"
#include "support/TinyFileSystem.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

// A correction as a run leaves it: small drives at the bottom, a negative Duv, curve fields.
QList<CalibrationPoint> realisticCorrection()
{
    QList<CalibrationPoint> points;
    for (int i = 0; i < 5; ++i) {
        CalibrationPoint point;
        const double level = i / 4.0;
        point.red = 1.234567890123e-05 + 0.91 * level * level;
        point.green = 3.3e-06 + 0.987654321 * level * level;
        point.blue = 0.79 * level * level + 1.0 / 3.0 * 1e-4;
        point.cct = 6487.123456789 + i;
        point.duv = -0.00123456789 * (i + 1);
        point.luminance = 812.3456789 * level;
        point.luminanceTarget = 800.0 * level;
        point.redPx = point.greenPx = point.bluePx = level;
        point.redPy = point.red;
        point.redMx = level + 0.05;
        point.redMy = point.red + 0.0349;
        point.redSlope = 1.8 * level;
        point.greenSlope = -0.25;
        point.blueMy = 2.0 / 3.0;
        point.redDisplayGain = 0.93;
        point.greenDisplayGain = 1.0;
        point.blueDisplayGain = 0.8712345678901234;
        point.seconds = 42;
        points.append(point);
    }
    return points;
}

void expectSamePoints(const QList<CalibrationPoint>& read, const QList<CalibrationPoint>& written)
{
    ASSERT_EQ(read.size(), written.size());
    auto same = [](double a, double b) { return a == b || std::abs(a - b) <= 1e-15 * std::abs(b); };
    for (qsizetype i = 0; i < read.size(); ++i) {
        const CalibrationPoint& r = read[i];
        const CalibrationPoint& w = written[i];
        for (auto field : {&CalibrationPoint::red, &CalibrationPoint::green, &CalibrationPoint::blue,
                           &CalibrationPoint::cct, &CalibrationPoint::duv, &CalibrationPoint::luminance,
                           &CalibrationPoint::luminanceTarget, &CalibrationPoint::redPx, &CalibrationPoint::redPy,
                           &CalibrationPoint::redMx, &CalibrationPoint::redMy, &CalibrationPoint::redSlope,
                           &CalibrationPoint::greenSlope, &CalibrationPoint::blueMy, &CalibrationPoint::redDisplayGain,
                           &CalibrationPoint::blueDisplayGain})
            EXPECT_TRUE(same(r.*field, w.*field)) << "point " << i << ": " << r.*field << " != " << w.*field;
        EXPECT_EQ(r.seconds, 0u); // written, never read
    }
}

QString writeText(const QTemporaryDir& dir, const char* name, const QByteArray& text)
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    return path;
}

const QByteArray CurveHeader = "redPx\tredPy\tredMx\tredMy\tgreenPx\tgreenPy\tgreenMx\tgreenMy\tbluePx\tbluePy\tblueMx\tblueMy";

} // namespace

TEST(CalibrationFile, ARealisticCorrectionReadsBackAsWritten)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("correction.tsv");
    const QList<CalibrationPoint> points = realisticCorrection();
    ASSERT_EQ(CalibrationFile::write(path, points).error, QString());

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    ASSERT_EQ(lines.size(), 7); // header, five rows, and nothing after the last line end
    EXPECT_EQ(lines[0], CalibrationFile::headerNames().join('\t').toUtf8() + "\r");
    EXPECT_EQ(CalibrationFile::headerNames().size(), 27);
    const QList<QByteArray> first = lines[1].chopped(1).split('\t');
    ASSERT_EQ(first.size(), 27);
    EXPECT_EQ(first[0], "0");
    EXPECT_EQ(first[1], "1.234567890123e-05");
    EXPECT_EQ(first[8], "0"); // redPx
    EXPECT_EQ(first[26], "42");
    const QList<QByteArray> last = lines[5].chopped(1).split('\t');
    EXPECT_EQ(last[0], "4");
    EXPECT_EQ(last[8], "1");           // 1, not 1.000…
    EXPECT_EQ(last[23], "0.93");       // redDisplayGain
    EXPECT_TRUE(last[5].startsWith("-0.0061728394")); // a negative Duv in the C locale

    const CalibrationFile::ReadResult read = CalibrationFile::read(path);
    EXPECT_EQ(read.status, CalibrationFile::ReadStatus::Read);
    expectSamePoints(read.points, points);
}

TEST(CalibrationFile, ColumnsMayComeInAnyOrderWithBlankLinesAndLongRows)
{
    QTemporaryDir dir;
    QByteArray longTail;
    for (int i = 0; i < 80; ++i)
        longTail += "\t0.123456789012345";
    const QString path = writeText(dir, "any.tsv",
                                   "extra\tred\t" + CurveHeader + "\tRED\tgreen \r\n"
                                   "x\t0.5\t0.1\t0.2\t0.3\t0.4\t0.1\t0.2\t0.3\t0.4\t0.1\t0.2\t0.3\t0.4\t9\t9" + longTail + "\r\n"
                                   "\r\n"
                                   "y\t0.75\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\r\n"
                                   "\n");
    const CalibrationFile::ReadResult read = CalibrationFile::read(path);
    ASSERT_EQ(read.status, CalibrationFile::ReadStatus::Read);
    ASSERT_EQ(read.points.size(), 2); // the long row is one point, blank lines are none
    EXPECT_DOUBLE_EQ(read.points[0].red, 0.5);
    EXPECT_DOUBLE_EQ(read.points[0].redMy, 0.4);
    EXPECT_DOUBLE_EQ(read.points[0].green, 0.0); // "green " is not "green"
    EXPECT_DOUBLE_EQ(read.points[0].redDisplayGain, 1.0);
    EXPECT_DOUBLE_EQ(read.points[1].bluePx, 1.0);
}

TEST(CalibrationFile, FilesThatHoldNoCorrectionSaySoInsteadOfGivingPoints)
{
    QTemporaryDir dir;
    struct Case
    {
        const char* name;
        QByteArray text;
        CalibrationFile::ReadStatus status;
    };
    const Case cases[] = {
        {"empty.tsv", "", CalibrationFile::ReadStatus::Empty},
        {"header.tsv", CurveHeader + "\r\n", CalibrationFile::ReadStatus::NoPoints},
        {"blank.tsv", CurveHeader + "\r\n\r\n   \r\n", CalibrationFile::ReadStatus::NoPoints},
        {"partial.tsv", "redPx\tredPy\tredMx\r\n1\t2\t3\r\n", CalibrationFile::ReadStatus::MissingCurves},
        {"binary.tsv", QByteArray("\x00\x01\xff\xfe\x89PNG\r\n\x1a\n", 12), CalibrationFile::ReadStatus::MissingCurves},
    };
    for (const Case& c : cases) {
        const CalibrationFile::ReadResult read = CalibrationFile::read(writeText(dir, c.name, c.text));
        EXPECT_EQ(read.status, c.status) << c.name;
        EXPECT_TRUE(read.points.isEmpty()) << c.name;
        EXPECT_FALSE(CalibrationFile::refusal(read, QString::fromLatin1(c.name)).isEmpty()) << c.name;
    }
    const CalibrationFile::ReadResult missing = CalibrationFile::read(dir.filePath("none.tsv"));
    EXPECT_EQ(missing.status, CalibrationFile::ReadStatus::CannotOpen);
    EXPECT_FALSE(missing.error.isEmpty());
    EXPECT_FALSE(CalibrationFile::write(dir.filePath("no/such/folder.tsv"), realisticCorrection()).error.isEmpty());
}

// A correction file chosen in a dialog is read as every file from outside is: a named pipe or a
// device in its place is refused at once with what it is, never waited on; a missing file names
// the system's reason.
TEST(CalibrationFile, WhatIsNoRegularFileIsRefusedAtOnce)
{
    QTemporaryDir dir;
    const Fifo fifo(dir.filePath("pipe.tsv").toStdString());
    ASSERT_TRUE(fifo.made());
    const struct
    {
        QString path;
        QString error;
    } cases[] = {
        {QString::fromStdString(fifo.path()), "it is a named pipe"},
        {"/dev/zero", "it is a device"},
        {dir.path(), "it is a folder"},
        {dir.filePath("none.tsv"), QString::fromLocal8Bit(std::strerror(ENOENT))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        CalibrationFile::ReadResult read;
        ASSERT_TRUE(fifo.callReturns([&] { read = CalibrationFile::read(c.path); }));
        EXPECT_EQ(read.status, CalibrationFile::ReadStatus::CannotOpen);
        EXPECT_EQ(read.error, c.error);
    }
}

// A row must hold every curve value as a finite number: the points go to the display as read, so
// a damaged row refuses the whole file and says where. Optional values may be left out.
TEST(CalibrationFile, ADamagedRowRefusesTheFileNamingItsLineAndColumn)
{
    QTemporaryDir dir;
    const QByteArray good = "0.1\t0.2\t0.3\t0.4\t0.1\t0.2\t0.3\t0.4\t0.1\t0.2\t0.3\t0.4";
    const QByteArray header = "red\t" + CurveHeader + "\tredDisplayGain\r\n";
    struct Case
    {
        const char* name;
        QByteArray rows; // after the header
        qsizetype line;
        const char* column;
        const char* value;
    };
    const Case cases[] = {
        {"word", "1\tabc\t" + good.mid(4) + "\t1\r\n", 2, "redPx", "abc"},
        {"nan", "1\t" + good + "\t1\r\n0.5\t0.1\tnan\t" + good.mid(8) + "\r\n", 3, "redPy", "nan"},
        {"inf", "1\t" + good.left(good.size() - 3) + "inf\t1\r\n", 2, "blueMy", "inf"},
        {"minusInf", "1\t" + good.left(good.size() - 3) + "-inf\r\n", 2, "blueMy", "-inf"},
        {"tooLarge", "1\t1e400\t" + good.mid(4) + "\r\n", 2, "redPx", "1e400"},
        {"emptyCurveField", "1\t0.1\t\t" + good.mid(8) + "\r\n", 2, "redPy", ""},
        {"blankCurveField", "1\t0.1\t  \t" + good.mid(8) + "\r\n", 2, "redPy", ""},
        // Blank lines count as lines of the file, though they add no point.
        {"shortRow", "\r\n1\t" + good.left(good.size() - 4) + "\r\n", 3, "blueMy", ""},
        {"decimalComma", "1\t0,125\t" + good.mid(4) + "\r\n", 2, "redPx", "0,125"}, // not 125
        // An optional value that is there must be a number too: a display gain goes to the wall.
        {"optionalNan", "1\t" + good + "\tnan\r\n", 2, "redDisplayGain", "nan"},
        {"optionalWord", "x1\t" + good + "\r\n", 2, "red", "x1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CalibrationFile::ReadResult read =
            CalibrationFile::read(writeText(dir, c.name, header + c.rows));
        EXPECT_EQ(read.status, CalibrationFile::ReadStatus::BadValue);
        EXPECT_EQ(read.line, c.line);
        EXPECT_EQ(read.column, QString::fromLatin1(c.column));
        EXPECT_EQ(read.value, QString::fromLatin1(c.value));
        EXPECT_TRUE(read.points.isEmpty());
    }

    // Optional values left out, or left blank, keep their defaults; blank lines add no point.
    const CalibrationFile::ReadResult read =
        CalibrationFile::read(writeText(dir, "optional.tsv", header + "\t" + good + "\r\n\r\n \t \r\n2\t" + good + "\t \r\n0.5\t" + good + "\t0.9\r\n"));
    ASSERT_EQ(read.status, CalibrationFile::ReadStatus::Read);
    ASSERT_EQ(read.points.size(), 3);
    EXPECT_EQ(read.points[0].red, 0.0);
    EXPECT_EQ(read.points[0].redDisplayGain, 1.0);
    EXPECT_EQ(read.points[1].red, 2.0);
    EXPECT_EQ(read.points[1].redDisplayGain, 1.0);
    EXPECT_EQ(read.points[2].redDisplayGain, 0.9);
    EXPECT_EQ(read.points[2].blueMy, 0.4);
}

// A refusal names the file and what in it was wrong: the curve columns it lacks (a file with none
// of them is no correction at all, a log say), or the refused field, shown safely and briefly.
TEST(CalibrationFile, ARefusalNamesTheFileAndWhatItLacks)
{
    QTemporaryDir dir;
    QByteArray lacking = CurveHeader;
    lacking.replace("\tredPy", "").replace("\tblueMy", "");
    const QByteArray header = "red\t" + CurveHeader + "\r\n";
    const QByteArray good = "0.1\t0.2\t0.3\t0.4\t0.1\t0.2\t0.3\t0.4\t0.1\t0.2\t0.3\t0.4";
    struct Case
    {
        const char* name;
        QByteArray text;
        QString refusal; // %1: the name
    };
    const Case cases[] = {
        {"two", lacking + "\r\n", "File %1 is missing the redPy and blueMy columns, so it can\u2019t be used"},
        {"one", CurveHeader.left(CurveHeader.lastIndexOf('\t')) + "\r\n",
         "File %1 is missing the blueMy column, so it can\u2019t be used"},
        {"log", "2026-01-02 10:00:00 Info Velotrimmer: started\r\nread file at /tmp/x.tsv\r\n",
         "File %1 has none of the px, py, mx, or my columns of a correction, so it can\u2019t be used"},
        {"escape", header + "\x1b[2J\t" + good + "\r\n",
         "File %1, line 2: red is \u201c\\u001B[2J\u201d, not a finite number, so the file can\u2019t be used"},
        {"bidi", header + "1\t" + QByteArray("\xe2\x80\xae") + "0.5\t" + good.mid(4) + "\r\n",
         "File %1, line 2: redPx is \u201c\\u202E0.5\u201d, not a finite number, so the file can\u2019t be used"},
        {"long", header + "1\t" + QByteArray(500, '7') + "x\t" + good.mid(4) + "\r\n",
         "File %1, line 2: redPx is \u201c77777777777777777777\u2026\u201d, not a finite number, so the file can\u2019t be "
         "used"},
    };
    // The name is given as it is to be shown; a "%2" in it stays as it is.
    const QString name = QStringLiteral("odd%2name.tsv");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CalibrationFile::ReadResult read = CalibrationFile::read(writeText(dir, c.name, c.text));
        ASSERT_NE(read.status, CalibrationFile::ReadStatus::Read);
        EXPECT_EQ(CalibrationFile::refusal(read, name), c.refusal.arg(name));
    }
    CalibrationFile::ReadResult read;
    read.status = CalibrationFile::ReadStatus::Read;
    EXPECT_EQ(CalibrationFile::refusal(read, name), QString());
}

TEST(CalibrationFile, AFailedWriteLeavesTheOldFileWhole)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("result.tsv");
    ASSERT_EQ(CalibrationFile::write(path, realisticCorrection()).error, QString());
    QFile before(path);
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QByteArray old = before.readAll();
    before.close();

    QList<CalibrationPoint> many;
    for (int i = 0; i < 200; ++i)
        many += realisticCorrection();
    QString error;
    {
        // The disk fills up half way through the new file.
        const FileSizeLimit limit(static_cast<rlim_t>(old.size()));
        error = CalibrationFile::write(path, many).error;
    }
    // The cause, not what cleaning up after it says.
    EXPECT_EQ(error, QString::fromLocal8Bit(std::strerror(EFBIG)));
    QFile after(path);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), old);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"result.tsv"})
        << "no temporary file is left behind";
}

// On a disk that is really full the save names the cause and leaves the old file whole.
TEST(CalibrationFile, ASaveOnAFullDiskSaysSoAndLeavesTheOldFileWhole)
{
    TinyFileSystem disk(16);
    if (!disk.mounted())
        GTEST_SKIP() << disk.why().toStdString();
    const QString path = disk.filePath("result.tsv");
    ASSERT_EQ(CalibrationFile::write(path, realisticCorrection()).error, QString());
    const CalibrationFile::ReadResult before = CalibrationFile::read(path);
    ASSERT_EQ(before.status, CalibrationFile::ReadStatus::Read);

    QList<CalibrationPoint> many;
    for (int i = 0; i < 100; ++i)
        many += realisticCorrection();
    EXPECT_EQ(CalibrationFile::write(path, many).error, QString::fromLocal8Bit(std::strerror(ENOSPC)));
    expectSamePoints(CalibrationFile::read(path).points, realisticCorrection());
    EXPECT_EQ(disk.files(), QStringList{"result.tsv"}) << "no temporary file is left behind";
}

// The README shows the operator a correction file to type: the example, as printed there, reads
// as two points of straight curves, and the README names every column a correction file has.
TEST(CalibrationFile, TheReadmesExampleIsReadAndItsColumnsAreNamed)
{
    QFile readme(QStringLiteral(VELOTRIM_README));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly | QIODevice::Text)) << readme.errorString().toStdString();
    const QString text = QString::fromUtf8(readme.readAll());
    // The indented block whose first line is the curve columns' header, without its indent.
    QStringList example;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const bool indented = line.startsWith(QLatin1String("    "));
        if (example.isEmpty() ? line.startsWith(QLatin1String("    redPx")) : indented)
            example << line.mid(4);
        else if (!example.isEmpty())
            break;
    }
    ASSERT_EQ(example.size(), 3) << "no example of a correction file in the README";
    QTemporaryDir dir;
    const QString path = writeText(dir, "typed.tsv", example.join(QLatin1Char('\n')).toUtf8() + '\n');

    const CalibrationFile::ReadResult read = CalibrationFile::read(path);
    ASSERT_EQ(read.status, CalibrationFile::ReadStatus::Read) << CalibrationFile::refusal(read, "typed.tsv").toStdString();
    ASSERT_EQ(read.points.size(), 2);
    for (qsizetype i = 0; i < 2; ++i) {
        const CalibrationPoint& point = read.points[i];
        for (auto px : {&CalibrationPoint::redPx, &CalibrationPoint::greenPx, &CalibrationPoint::bluePx})
            EXPECT_EQ(point.*px, double(i)) << "point " << i;
        // Straight: each point's handle lies on the line through both.
        EXPECT_EQ(point.redMx, point.redMy);
        EXPECT_EQ(point.greenMx, point.greenMy);
        EXPECT_EQ(point.blueMx, point.blueMy);
        EXPECT_EQ(point.redDisplayGain, 1.0);
    }
    for (const QString& column : CalibrationFile::headerNames())
        EXPECT_TRUE(text.contains('`' + column + '`')) << "the README does not name the column " << column.toStdString();
}
