#pragma once

#include "engine/CalibrationPoint.h"
#include "shell/WholeFile.h"

#include <QList>
#include <QString>
#include <QStringList>

// The result file of a correction: tab-separated UTF-8 text, one header line of column names and
// one row per correction point, every line ended by "\r\n", numbers in the C locale with 16
// significant digits.
//
// Reading accepts the columns in any order and ignores unknown ones; the twelve px, py, mx and my
// columns are required, every other column is optional, and "#" and "seconds" are never read.
// Lines are read whole, whatever their length; blank lines are skipped. Every row must hold a
// finite number in each of the twelve curve columns, and an optional column's field, when the row
// has one that is not blank, must be a finite number too: the points go to the display as they
// are, so a file with a damaged row is refused whole rather than read with zeros in its place.
class CalibrationFile
{
public:
    static constexpr int Precision = 16;

    enum class ReadStatus {
        Read,          // points holds the rows (at least one)
        CannotOpen,    // error holds the system's text
        Empty,         // not even a header line
        MissingCurves, // missing names the px, py, mx and my columns the header lacks
        NoPoints,      // a usable header and no rows
        BadValue,      // line, column and value say which field is missing or no finite number
    };

    struct ReadResult
    {
        ReadStatus status = ReadStatus::CannotOpen;
        QList<CalibrationPoint> points;
        QString error;
        // Where a BadValue lies: the line's number (the header is line 1), the column's name and
        // the field as it stands, empty when the row has none or it is blank.
        qsizetype line = 0;
        QString column;
        QString value;
        // The curve columns a MissingCurves header lacks, in the order they are written.
        QStringList missing;
    };

    // The 27 header names, in the order they are written.
    static QStringList headerNames();

    // Writes the points, replacing the file whole or not at all (WholeFile): what failed, opening
    // or writing, with the system's text.
    static WholeFile::Result write(const QString& path, const QList<CalibrationPoint>& points);
    static ReadResult read(const QString& path);

    // Why a file that was not read can't be used, for the operator: names the file (fileName,
    // shown as given) and, as the refusal has them, its missing columns or its refused field's line,
    // column and value; the field is the file's own text and is shown safely. Empty for a file
    // that was read.
    static QString refusal(const ReadResult& result, const QString& fileName);
};
