#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QSettings>

#include <functional>

// The text of a settings file in Qt's INI form (what QSettings' INI and, on Unix, native formats
// read and write), read and written by the program itself. QSettings' own writer may put a file
// cut short in the old one's place (a write that fails at its last flush goes unnoticed), so the
// program saves its settings through a format of its own on this text (SettingsFormat). What is
// read here is what Qt's reader reads, and what is written here Qt's reader reads back as it was
// written: a file moves between the two without a change of a value.
namespace SettingsText {

// One line as Qt's reader takes it: it ends at a line break outside quotes (a backslash escapes
// the next character, a line break included), and ";" outside quotes begins a comment.
struct Line
{
    qsizetype start = 0;      // its first character, blanks before it passed over
    qsizetype end = 0;        // past its last, before a comment after it or the line break
    qsizetype equals = -1;    // its first "=" outside quotes; -1 when it has none
    bool comment = false;     // the whole line is a ";" comment
    bool commentAfter = false; // a ";" comment follows its text
    bool quoteOpen = false;   // a quote in it is never closed: the line runs to the end of the text
};

// Each line of the text, in order, a UTF-8 byte-order mark at its start passed over.
void forEachLine(QByteArrayView text, const std::function<void(const Line&)>& visit);

// The values the text holds, by key, as Qt's reader takes them: a line it cannot read is passed
// over, as Qt passes over it.
QSettings::SettingsMap read(QByteArrayView text);

// The text of the values: one section per first part of the keys, the keys without one under
// "[General]", keys and sections in the order of their names.
QByteArray write(const QSettings::SettingsMap& values);

} // namespace SettingsText
