#pragma once

#include <QString>

// Text that came from outside the program (a feed, a meter, the processor, a file, a stored
// setting) as it may be shown on the interface or written to the log: every character that could
// break a line, hide itself or reorder what follows (control characters, line and paragraph
// separators, bidirectional controls, a lone half of a surrogate pair) is written as a visible
// escape, and the text is cut to a bounded length with a mark that it was cut. Every caller that
// shows or logs such text goes through here, so that one rule holds everywhere.
namespace OutsideText {

// The mark put where a text was cut.
inline constexpr char16_t kCutMark = u'\u2026';

// Whether the character is one that shown() writes as an escape.
bool isUnsafe(char32_t codePoint);

// The text safe to show or log, at most limit characters long, the mark of a cut included
// (limit is at least 1). An escape is never split: a cut falls before it.
QString shown(const QString& text, qsizetype limit);

// The same for bytes read as UTF-8; a byte that is no UTF-8 is
// shown as the replacement character.
QString shown(const QByteArray& bytes, qsizetype limit);

} // namespace OutsideText
