#include "shell/CalibrationFile.h"

#include "common/OutsideFile.h"
#include "common/OutsideText.h"

#include <QFile>
#include <QLocale>
#include <QTextStream>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

const QString Separator = QStringLiteral("\t");
const QString LineEnd = QStringLiteral("\r\n");

using Field = double CalibrationPoint::*;

// The columns that hold a field of the point, in file order, and the twelve a curve needs.
const std::array<std::pair<const char*, Field>, 25> Columns{{
    {"red", &CalibrationPoint::red},
    {"green", &CalibrationPoint::green},
    {"blue", &CalibrationPoint::blue},
    {"cct", &CalibrationPoint::cct},
    {"duv", &CalibrationPoint::duv},
    {"luminance", &CalibrationPoint::luminance},
    {"luminanceTarget", &CalibrationPoint::luminanceTarget},
    {"redPx", &CalibrationPoint::redPx},
    {"redPy", &CalibrationPoint::redPy},
    {"redMx", &CalibrationPoint::redMx},
    {"redMy", &CalibrationPoint::redMy},
    {"redSlope", &CalibrationPoint::redSlope},
    {"greenPx", &CalibrationPoint::greenPx},
    {"greenPy", &CalibrationPoint::greenPy},
    {"greenMx", &CalibrationPoint::greenMx},
    {"greenMy", &CalibrationPoint::greenMy},
    {"greenSlope", &CalibrationPoint::greenSlope},
    {"bluePx", &CalibrationPoint::bluePx},
    {"bluePy", &CalibrationPoint::bluePy},
    {"blueMx", &CalibrationPoint::blueMx},
    {"blueMy", &CalibrationPoint::blueMy},
    {"blueSlope", &CalibrationPoint::blueSlope},
    {"redDisplayGain", &CalibrationPoint::redDisplayGain},
    {"greenDisplayGain", &CalibrationPoint::greenDisplayGain},
    {"blueDisplayGain", &CalibrationPoint::blueDisplayGain},
}};

constexpr std::array<const char*, 12> CurveColumns{"redPx",   "redPy",   "redMx",  "redMy",  "greenPx", "greenPy",
                                                   "greenMx", "greenMy", "bluePx", "bluePy", "blueMx",  "blueMy"};

// The most of a refused field a refusal shows: 20 characters, and the mark of a cut after them.
constexpr qsizetype MaxFieldShown = 21;

bool isCurveColumn(const char* name)
{
    return std::any_of(CurveColumns.begin(), CurveColumns.end(),
                       [name](const char* curve) { return qstrcmp(curve, name) == 0; });
}

// "a", "a and b", "a, b and c".
QString listed(const QStringList& names)
{
    if (names.size() < 2)
        return names.join(QString());
    return names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + names.constLast();
}

} // namespace

QStringList CalibrationFile::headerNames()
{
    QStringList names{QStringLiteral("#")};
    for (const auto& column : Columns)
        names << QString::fromLatin1(column.first);
    names << QStringLiteral("seconds");
    return names;
}

WholeFile::Result CalibrationFile::write(const QString& path, const QList<CalibrationPoint>& points)
{
    return WholeFile::write(path, [&points](QIODevice& file) {
        QTextStream out(&file);
        out.setLocale(QLocale::c());
        out.setRealNumberPrecision(Precision);
        out << headerNames().join(Separator) << LineEnd;
        for (qsizetype i = 0; i < points.size(); ++i) {
            const CalibrationPoint& point = points.at(i);
            out << i;
            for (const auto& column : Columns)
                out << Separator << point.*column.second;
            out << Separator << static_cast<qint32>(point.seconds) << LineEnd;
        }
        out.flush();
    });
}

CalibrationFile::ReadResult CalibrationFile::read(const QString& path)
{
    ReadResult result;
    // A file from outside: never waited on (a named pipe, a device), only a regular file is read.
    QFile file;
    QString refusal;
    int error = 0;
    if (!OutsideFile::open(path, file, refusal, OutsideFile::Links::Followed, &error)) {
        result.error = error != 0 ? QString::fromLocal8Bit(std::strerror(error)) : refusal;
        return result;
    }
    QTextStream in(&file);
    QString header;
    if (!in.readLineInto(&header)) {
        result.status = ReadStatus::Empty;
        return result;
    }

    // The column of each known name; a name given twice takes the later column.
    std::array<qsizetype, Columns.size()> columnOf;
    columnOf.fill(-1);
    const QStringList names = header.split(Separator);
    for (qsizetype index = 0; index < names.size(); ++index) {
        for (std::size_t c = 0; c < Columns.size(); ++c) {
            if (names.at(index) == QLatin1String(Columns[c].first))
                columnOf[c] = index;
        }
    }
    std::array<bool, Columns.size()> required{};
    for (std::size_t c = 0; c < Columns.size(); ++c) {
        required[c] = isCurveColumn(Columns[c].first);
        if (required[c] && columnOf[c] < 0)
            result.missing << QString::fromLatin1(Columns[c].first);
    }
    if (!result.missing.isEmpty()) {
        result.status = ReadStatus::MissingCurves;
        return result;
    }

    // The C locale's group separator is a comma: "0,125" from a spreadsheet of another locale
    // would read as 125. The program writes none, so a comma makes a field no number.
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::RejectGroupSeparator);
    QString line;
    qsizetype lineNumber = 1;
    while (in.readLineInto(&line)) {
        ++lineNumber;
        if (line.trimmed().isEmpty())
            continue;
        const QStringList fields = line.split(Separator);
        CalibrationPoint point;
        for (std::size_t column = 0; column < Columns.size(); ++column) {
            const qsizetype index = columnOf[column];
            if (index < 0)
                continue;
            const QString field = index < fields.size() ? fields.at(index).trimmed() : QString();
            // An optional value the row leaves out keeps its default; a curve value must be there.
            if (field.isEmpty() && !required[column])
                continue;
            bool isNumber = false;
            const double value = c.toDouble(field, &isNumber);
            if (!isNumber || !std::isfinite(value)) {
                result.status = ReadStatus::BadValue;
                result.line = lineNumber;
                result.column = QString::fromLatin1(Columns[column].first);
                result.value = field;
                result.points.clear();
                return result;
            }
            point.*Columns[column].second = value;
        }
        result.points.append(point);
    }
    result.status = result.points.isEmpty() ? ReadStatus::NoPoints : ReadStatus::Read;
    return result;
}

QString CalibrationFile::refusal(const ReadResult& result, const QString& fileName)
{
    switch (result.status) {
    case ReadStatus::Read:
        return QString();
    case ReadStatus::CannotOpen:
        return QStringLiteral("Can\u2019t open file %1: %2").arg(fileName, result.error);
    case ReadStatus::Empty:
        return QStringLiteral("File %1 is empty").arg(fileName);
    case ReadStatus::MissingCurves:
        // A file with none of them (a log, any other text) is no correction at all.
        if (result.missing.size() == static_cast<qsizetype>(CurveColumns.size())) {
            return QStringLiteral("File %1 has none of the px, py, mx, or my columns of a correction, so it can\u2019t "
                                  "be used")
                .arg(fileName);
        }
        return QStringLiteral("File %1 is missing the %2 column%3, so it can\u2019t be used")
            .arg(fileName, listed(result.missing), result.missing.size() == 1 ? QString() : QStringLiteral("s"));
    case ReadStatus::NoPoints:
        return QStringLiteral("File %1 holds no correction points").arg(fileName);
    case ReadStatus::BadValue:
        // One substitution for all: a "%2" in the file's name stays as it is.
        if (result.value.isEmpty()) {
            return QStringLiteral("File %1, line %2 has no %3 value, so it can\u2019t be used")
                .arg(fileName, QString::number(result.line), result.column);
        }
        return QStringLiteral("File %1, line %2: %3 is \u201c%4\u201d, not a finite number, so the file can\u2019t be used")
            .arg(fileName, QString::number(result.line), result.column, OutsideText::shown(result.value, MaxFieldShown));
    }
    return QString();
}
