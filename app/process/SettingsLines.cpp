#include "process/SettingsLines.h"

#include "common/SettingsText.h"

namespace {

// What Qt's reader passes over after a section header.
bool isTrailingSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whether the bytes are UTF-8 as Qt decodes it: no stray or missing continuation byte, no
// overlong form, no surrogate, nothing beyond U+10FFFF.
bool isUtf8(QByteArrayView bytes)
{
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i < size;) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The sequence's length, the lead byte's bits of the code point, and the least code
        // point that needs that length.
        struct Form
        {
            unsigned char mask;
            unsigned char lead;
            qsizetype length;
            char32_t least;
        };
        static constexpr Form kForms[] = {{0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
        const Form* form = nullptr;
        for (const Form& candidate : kForms) {
            if ((lead & candidate.mask) == candidate.lead)
                form = &candidate;
        }
        if (!form)
            return false;
        const qsizetype length = form->length;
        const char32_t least = form->least;
        char32_t code = lead & static_cast<unsigned char>(~form->mask);
        if (i + length > size)
            return false;
        for (qsizetype k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Line breaks before the offset, plus one: "\r\n" counts once, as does a "\r" or "\n" alone.
qsizetype lineAt(QByteArrayView text, qsizetype offset)
{
    qsizetype line = 1;
    for (qsizetype i = 0; i < offset; ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')))
            ++line;
    }
    return line;
}

// What Qt would not keep of one logical line (empty when it keeps all of it).
QString damageOf(QByteArrayView line, bool hasEquals, bool wholeFileIsText)
{
    if (line.startsWith('[')) {
        const qsizetype close = line.indexOf(']');
        if (close < 0)
            return QStringLiteral("a section header without its \"]\"");
        for (const char c : line.sliced(close + 1)) {
            if (!isTrailingSpace(c))
                return QStringLiteral("text after its section header");
        }
    } else if (line.startsWith('#')) {
        return QStringLiteral("a comment");
    } else if (!hasEquals) {
        return QStringLiteral("no \"=\" in it");
    }
    if (!wholeFileIsText && !isUtf8(line))
        return QStringLiteral("bytes that are no text");
    return {};
}

} // namespace

std::optional<SettingsLines::Damage> SettingsLines::firstDamaged(QByteArrayView text)
{
    const bool wholeFileIsText = isUtf8(text);
    std::optional<Damage> found;
    const auto note = [&](qsizetype offset, const QString& what) {
        if (found)
            ++found->more;
        else
            found = Damage{lineAt(text, offset), what, 0};
    };
    // Read as the program reads it (SettingsText), line by line.
    SettingsText::forEachLine(text, [&](const SettingsText::Line& line) {
        if (line.comment) {
            note(line.start, QStringLiteral("a comment"));
            return;
        }
        if (line.quoteOpen) {
            note(line.start, QStringLiteral("a quote that is never closed"));
            return;
        }
        if (const QString what = damageOf(text.sliced(line.start, line.end - line.start), line.equals >= 0,
                                          wholeFileIsText);
            !what.isEmpty())
            note(line.start, what);
        else if (line.commentAfter)
            note(line.start, QStringLiteral("a comment after its value"));
    });
    return found;
}
