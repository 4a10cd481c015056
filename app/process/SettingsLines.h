#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

// The lines of a settings file that the reader (SettingsText, which reads as Qt reads) would not
// keep, split into lines as it splits them (a line ends at a line break outside quotes, a
// backslash escapes the next character, a line break included, ";" begins a comment). The reader
// passes over such a line without a word, and the next save rewrites the file without it: a line
// without "=" (a note, a "#" comment), a ";" comment, whole or after a value, text after a section
// header or a header without its "]", a quote never closed (the rest of the file becomes one
// value), bytes that are no UTF-8 text (they come back as replacement characters). A UTF-8
// byte-order mark at the start is no line: it is passed over.
class SettingsLines
{
public:
    struct Damage
    {
        qsizetype line = 0; // the first such line, counted from 1 as an editor counts them
        QString what;       // what is wrong with it, as "no \"=\" in it"
        qsizetype more = 0; // how many further lines Qt would not keep
    };

    static std::optional<Damage> firstDamaged(QByteArrayView text);
};
