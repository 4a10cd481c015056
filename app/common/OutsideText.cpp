#include "common/OutsideText.h"

#include <QByteArray>

#include <algorithm>

namespace OutsideText {

namespace {

// Bidirectional controls: the marks, the embeddings and overrides, and the isolates.
bool isBidiControl(char32_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

QString escape(char32_t c)
{
    switch (c) {
    case U'\n':
        return QStringLiteral("\\n");
    case U'\r':
        return QStringLiteral("\\r");
    case U'\t':
        return QStringLiteral("\\t");
    default:
        return QStringLiteral("\\u") + QString::number(static_cast<uint>(c), 16).toUpper().rightJustified(4, QLatin1Char('0'));
    }
}

// Appends piece when it fits within limit - 1 characters (room for the mark); false once it
// does not, which ends the text.
bool append(QString& out, const QString& piece, qsizetype limit)
{
    if (out.size() + piece.size() > limit - 1)
        return false;
    out += piece;
    return true;
}

} // namespace

bool isUnsafe(char32_t c)
{
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    const bool separator = c == 0x2028 || c == 0x2029;
    const bool loneSurrogate = c >= 0xD800 && c <= 0xDFFF;
    return control || separator || loneSurrogate || isBidiControl(c);
}

QString shown(const QString& text, qsizetype limit)
{
    limit = std::max<qsizetype>(limit, 1);
    QString out;
    out.reserve(std::min<qsizetype>(text.size(), limit) + 1);
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        const QChar high = text.at(i);
        char32_t c = high.unicode();
        qsizetype width = 1;
        if (high.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(high, text.at(i + 1));
            width = 2;
        }
        const QString piece = isUnsafe(c) ? escape(c) : text.mid(i, width);
        // The last piece of a text may take the place the mark would have needed.
        const bool last = i + width == n;
        if (last && out.size() + piece.size() <= limit) {
            out += piece;
            return out;
        }
        if (!append(out, piece, limit)) {
            out += QChar(kCutMark);
            return out;
        }
        i += width;
    }
    return out;
}

QString shown(const QByteArray& bytes, qsizetype limit)
{
    // A character takes at most four bytes of UTF-8: what lies beyond could never be shown, and
    // a longer text is cut by shown() all the same. Bytes that are no UTF-8 read as U+FFFD.
    constexpr qsizetype kMostBytesPerChar = 4;
    const qsizetype kept = std::max<qsizetype>(limit, 1) * kMostBytesPerChar + kMostBytesPerChar;
    return shown(QString::fromUtf8(bytes.left(kept)), limit);
}

} // namespace OutsideText
