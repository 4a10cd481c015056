#include "common/SettingsText.h"

#include <QDataStream>
#include <QDateTime>
#include <QIODevice>
#include <QMap>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QStringList>
#include <QVariant>

namespace {

constexpr QByteArrayView kUtf8Mark("\xEF\xBB\xBF");
// The section of the keys that have no first part of their own, and its name when a key's own
// first part is spelled so.
constexpr QByteArrayView kGeneralHeader("[General]");
constexpr QByteArrayView kEscapedGeneralHeader("[%General]");
const QLatin1String kGeneral("general");
const QLatin1String kEscapedGeneral("%general");
// What a value of a type without a text of its own is written as: its bytes as Qt's data stream
// of that version writes them.
const QLatin1String kVariantMark("@Variant(");
const QLatin1String kDateTimeMark("@DateTime(");
const QLatin1String kByteArrayMark("@ByteArray(");
const QLatin1String kStringMark("@String(");
const QLatin1String kRectMark("@Rect(");
const QLatin1String kSizeMark("@Size(");
const QLatin1String kPointMark("@Point(");
const QLatin1String kInvalid("@Invalid()");
constexpr QDataStream::Version kVariantStreamVersion = QDataStream::Qt_4_0;
constexpr QDataStream::Version kDateTimeStreamVersion = QDataStream::Qt_5_6;

// Blanks before a line, and around a key.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isLineBreak(char c)
{
    return c == '\n' || c == '\r';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int octalValue(char c)
{
    return c >= '0' && c <= '7' ? c - '0' : -1;
}

bool isHexDigit(char16_t c)
{
    return c < 0x80 && hexValue(char(c)) >= 0;
}

// ---- Reading ---------------------------------------------------------------------------------

// A key or section name as written: "\" stands for "/", "%XX" and "%UXXXX" for the character of
// that code; any other "%" is itself.
QString unescapedKey(QByteArrayView key)
{
    const QString decoded = QString::fromUtf8(key);
    QString result;
    result.reserve(decoded.size());
    for (qsizetype i = 0; i < decoded.size();) {
        const QChar c = decoded.at(i);
        if (c == QLatin1Char('\\')) {
            result += QLatin1Char('/');
            ++i;
            continue;
        }
        if (c != QLatin1Char('%') || i == decoded.size() - 1) {
            result += c;
            ++i;
            continue;
        }
        qsizetype first = i + 1;
        qsizetype digits = 2;
        if (decoded.at(first) == QLatin1Char('U')) {
            ++first;
            digits = 4;
        }
        bool ok = false;
        const ushort code = first + digits <= decoded.size() ? decoded.mid(first, digits).toUShort(&ok, 16) : 0;
        if (!ok) {
            result += QLatin1Char('%');
            ++i;
            continue;
        }
        result += QChar(code);
        i = first + digits;
    }
    return result;
}

// Blanks at the end of a text that was not quoted, down to where the last escape left it.
void chopTrailingBlanks(QString& text, qsizetype limit)
{
    qsizetype n = text.size();
    while (n > limit && (text.at(n - 1) == QLatin1Char(' ') || text.at(n - 1) == QLatin1Char('\t')))
        --n;
    text.truncate(n);
}

// The character a backslash escape with this letter stands for; 0 when the letter is none.
char escapedCharacter(char letter)
{
    switch (letter) {
    case 'a':
        return '\a';
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    case 'v':
        return '\v';
    case '"':
    case '?':
    case '\'':
    case '\\':
        return letter;
    default:
        return 0;
    }
}

// The text of a value as written: quotes keep blanks and commas, a backslash escape stands for
// one character ("\n", "\x41", "\101"), and a comma outside quotes separates the items of a
// list. The items when there is such a comma, else the one text.
struct UnescapedValue
{
    bool isList = false;
    QString text;
    QStringList items;
};

UnescapedValue unescapedValue(QByteArrayView value)
{
    UnescapedValue result;
    QString& text = result.text;
    QStringDecoder fromUtf8(QStringDecoder::Utf8);
    bool inQuotes = false;
    bool quoted = false; // the current item had a quote
    const qsizetype size = value.size();
    qsizetype i = 0;
    const auto skipBlanks = [&] {
        while (i < size && (value[i] == ' ' || value[i] == '\t'))
            ++i;
    };
    skipBlanks();
    qsizetype chopLimit = text.size();
    // A backslash that ends the value leaves the blanks before it.
    bool chopAtEnd = true;
    while (i < size) {
        const char c = value[i];
        if (c == '\\') {
            if (++i >= size) {
                chopAtEnd = false;
                break;
            }
            const char letter = value[i++];
            if (const char escaped = escapedCharacter(letter)) {
                text += QLatin1Char(escaped);
            } else if (letter == 'x' || octalValue(letter) >= 0) {
                // A code in hexadecimal or octal digits, as many as follow, kept to 16 bits.
                const bool hex = letter == 'x';
                char16_t code = hex ? 0 : char16_t(octalValue(letter));
                if (hex && (i >= size || hexValue(value[i]) < 0)) {
                    chopLimit = text.size();
                    continue;
                }
                while (i < size && (hex ? hexValue(value[i]) : octalValue(value[i])) >= 0)
                    code = char16_t((code << (hex ? 4 : 3)) + (hex ? hexValue(value[i++]) : octalValue(value[i++])));
                text += QChar(code);
            } else if (isLineBreak(letter)) {
                // A line continued: "\r\n" and "\n\r" count as one break.
                if (i < size && isLineBreak(value[i]) && value[i] != letter)
                    ++i;
            }
            // Any other escaped character is dropped.
            chopLimit = text.size();
            continue;
        }
        if (c == '"') {
            ++i;
            quoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes) {
                skipBlanks();
                chopLimit = text.size();
            }
            continue;
        }
        if (c == ',' && !inQuotes) {
            if (!quoted)
                chopTrailingBlanks(text, chopLimit);
            result.isList = true;
            result.items.append(text);
            text.clear();
            quoted = false;
            ++i;
            skipBlanks();
            chopLimit = 0;
            continue;
        }
        qsizetype j = i + 1;
        while (j < size && value[j] != '\\' && value[j] != '"' && value[j] != ',')
            ++j;
        text += fromUtf8(value.sliced(i, j - i));
        i = j;
    }
    if (!quoted && chopAtEnd)
        chopTrailingBlanks(text, chopLimit);
    if (result.isList)
        result.items.append(text);
    return result;
}

// The numbers of "@Rect(1 2 3 4)" and its kind, split at single blanks.
QStringList arguments(const QString& text, qsizetype open)
{
    return text.mid(open + 1, text.size() - open - 2).split(QLatin1Char(' '));
}

QVariant fromDataStream(QStringView bytes, QDataStream::Version version)
{
    QByteArray data = bytes.toLatin1();
    QDataStream stream(&data, QIODevice::ReadOnly);
    stream.setVersion(version);
    QVariant value;
    stream >> value;
    return value;
}

// A value's text as its type: "@" marks a text that stands for a value of another type, and
// "@@" a text that begins with "@".
QVariant variantOf(const QString& text)
{
    if (!text.startsWith(QLatin1Char('@')))
        return text;
    if (text.endsWith(QLatin1Char(')'))) {
        if (text.startsWith(kByteArrayMark))
            return QStringView(text).sliced(kByteArrayMark.size()).chopped(1).toLatin1();
        if (text.startsWith(kStringMark))
            return QStringView(text).sliced(kStringMark.size()).chopped(1).toString();
        if (text.startsWith(kVariantMark))
            return fromDataStream(QStringView(text).sliced(kVariantMark.size()).chopped(1), kVariantStreamVersion);
        if (text.startsWith(kDateTimeMark))
            return fromDataStream(QStringView(text).sliced(kDateTimeMark.size()).chopped(1), kDateTimeStreamVersion);
        if (text.startsWith(kRectMark)) {
            const QStringList args = arguments(text, kRectMark.size() - 1);
            if (args.size() == 4)
                return QRect(args[0].toInt(), args[1].toInt(), args[2].toInt(), args[3].toInt());
        } else if (text.startsWith(kSizeMark)) {
            const QStringList args = arguments(text, kSizeMark.size() - 1);
            if (args.size() == 2)
                return QSize(args[0].toInt(), args[1].toInt());
        } else if (text.startsWith(kPointMark)) {
            const QStringList args = arguments(text, kPointMark.size() - 1);
            if (args.size() == 2)
                return QPoint(args[0].toInt(), args[1].toInt());
        } else if (text == kInvalid) {
            return QVariant();
        }
    }
    if (text.startsWith(QLatin1String("@@")))
        return text.sliced(1);
    return text;
}

// A list's items: texts, unless one of them stands for a value of another type.
QVariant variantOf(const QStringList& items)
{
    QStringList texts = items;
    for (QString& item : texts) {
        if (!item.startsWith(QLatin1Char('@')))
            continue;
        if (item.size() < 2 || item.at(1) != QLatin1Char('@')) {
            QVariantList values;
            values.reserve(items.size());
            for (const QString& each : items)
                values.append(variantOf(each));
            return values;
        }
        item.remove(0, 1);
    }
    return texts;
}

// ---- Writing ---------------------------------------------------------------------------------

// A key or section name as Qt writes it: letters, digits, "_", "-" and "." as they are, "/" as
// "\", any other character as "%XX" or "%UXXXX".
void appendEscapedKey(const QString& key, QByteArray& out)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const QChar qc : key) {
        const char16_t c = qc.unicode();
        if (c == '/') {
            out += '\\';
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
                   || c == '.') {
            out += char(c);
        } else if (c <= 0xFF) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += "%U";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += kHex[(c >> shift) & 0xF];
        }
    }
}

// A text as Qt writes a value: quoted when it holds ";", "," or "=" or begins or ends with a
// blank, control characters and the quote and backslash escaped, the rest in UTF-8 (in the texts
// of data streams and byte arrays, bytes from 0x7F escaped too).
void appendEscapedString(const QString& text, QByteArray& out)
{
    const bool utf8 =
        !(text.startsWith(kByteArrayMark) || text.startsWith(kVariantMark) || text.startsWith(kDateTimeMark));
    QStringEncoder toUtf8(QStringEncoder::Utf8);
    const qsizetype start = out.size();
    bool needsQuotes = false;
    // After a numeric escape a hexadecimal digit would read as part of it.
    bool escapeHexDigit = false;
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
        if (c == ';' || c == ',' || c == '=')
            needsQuotes = true;
        if (escapeHexDigit && isHexDigit(c)) {
            out += "\\x" + QByteArray::number(c, 16);
            continue;
        }
        escapeHexDigit = false;
        switch (c) {
        case 0:
            out += "\\0";
            escapeHexDigit = true;
            break;
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        case '"':
        case '\\':
            out += '\\';
            out += char(c);
            break;
        default:
            if (c <= 0x1F || (c >= 0x7F && !utf8)) {
                out += "\\x" + QByteArray::number(c, 16);
                escapeHexDigit = true;
            } else if (utf8) {
                out += toUtf8(QStringView(&qc, 1));
            } else {
                out += char(c);
            }
        }
    }
    if (needsQuotes || (start < out.size() && (out.at(start) == ' ' || out.back() == ' '))) {
        out.insert(start, '"');
        out += '"';
    }
}

QString dataStreamText(const QLatin1String& mark, const QVariant& value, QDataStream::Version version)
{
    QByteArray bytes;
    {
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream.setVersion(version);
        stream << value;
    }
    return mark + QLatin1String(bytes.constData(), bytes.size()) + QLatin1Char(')');
}

// A value as text, "@" marking the types that are no text.
QString textOf(const QVariant& value)
{
    switch (value.metaType().id()) {
    case QMetaType::UnknownType:
        return kInvalid;
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return kByteArrayMark + QLatin1String(bytes.constData(), bytes.size()) + QLatin1Char(')');
    }
    case QMetaType::QKeySequence:
    case QMetaType::QString:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Bool:
    case QMetaType::Float:
    case QMetaType::Double: {
        const QString text = value.toString();
        if (text.contains(QChar::Null))
            return kStringMark + text + QLatin1Char(')');
        return text.startsWith(QLatin1Char('@')) ? QLatin1Char('@') + text : text;
    }
    case QMetaType::QRect: {
        const QRect r = value.toRect();
        return QStringLiteral("@Rect(%1 %2 %3 %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    }
    case QMetaType::QSize: {
        const QSize s = value.toSize();
        return QStringLiteral("@Size(%1 %2)").arg(s.width()).arg(s.height());
    }
    case QMetaType::QPoint: {
        const QPoint p = value.toPoint();
        return QStringLiteral("@Point(%1 %2)").arg(p.x()).arg(p.y());
    }
    case QMetaType::QDateTime:
        return dataStreamText(kDateTimeMark, value, kDateTimeStreamVersion);
    default:
        return dataStreamText(kVariantMark, value, kVariantStreamVersion);
    }
}

void appendValue(const QVariant& value, QByteArray& out)
{
    const int type = value.metaType().id();
    // A list of one value is written as that value (a text alone would read back as a text).
    if (type == QMetaType::QStringList || (type == QMetaType::QVariantList && value.toList().size() != 1)) {
        const QVariantList items = value.toList();
        if (items.isEmpty()) {
            out += kInvalid.latin1();
            return;
        }
        for (qsizetype i = 0; i < items.size(); ++i) {
            if (i != 0)
                out += ", ";
            appendEscapedString(textOf(items.at(i)), out);
        }
        return;
    }
    appendEscapedString(textOf(value), out);
}

} // namespace

namespace SettingsText {

void forEachLine(QByteArrayView text, const std::function<void(const Line&)>& visit)
{
    const qsizetype size = text.size();
    qsizetype pos = text.startsWith(kUtf8Mark) ? kUtf8Mark.size() : 0;
    while (pos < size) {
        while (pos < size && isBlank(text[pos]))
            ++pos;
        if (pos >= size)
            break;
        Line line;
        line.start = pos;
        if (text[pos] == ';') {
            while (pos < size && !isLineBreak(text[pos]))
                ++pos;
            line.end = pos;
            line.comment = true;
            visit(line);
            continue;
        }
        bool inQuotes = false;
        line.end = size;
        while (pos < size) {
            const char c = text[pos++];
            if (c == '=') {
                if (!inQuotes && line.equals < 0)
                    line.equals = pos - 1;
            } else if (isLineBreak(c) && !inQuotes) {
                line.end = pos - 1;
                break;
            } else if (c == '\\') {
                if (pos < size) {
                    const char escaped = text[pos++];
                    // "\r\n" and "\n\r" after a backslash continue the line as one break.
                    if (pos < size && isLineBreak(escaped) && isLineBreak(text[pos]) && text[pos] != escaped)
                        ++pos;
                }
            } else if (c == '"') {
                inQuotes = !inQuotes;
            } else if (c == ';' && !inQuotes) {
                line.end = pos - 1;
                line.commentAfter = true;
                while (pos < size && !isLineBreak(text[pos]))
                    ++pos;
                break;
            }
        }
        line.quoteOpen = inQuotes;
        visit(line);
    }
}

QSettings::SettingsMap read(QByteArrayView text)
{
    QSettings::SettingsMap values;
    QString section; // with its "/", empty for the keys without one
    forEachLine(text, [&](const Line& line) {
        if (line.comment)
            return;
        const QByteArrayView whole = text.sliced(line.start, line.end - line.start);
        if (whole.startsWith('[')) {
            const qsizetype close = whole.indexOf(']');
            const QByteArrayView name = whole.sliced(1, (close < 0 ? whole.size() : close) - 1).trimmed();
            if (QLatin1String(name.data(), name.size()).compare(kGeneral, Qt::CaseInsensitive) == 0) {
                section.clear();
                return;
            }
            if (QLatin1String(name.data(), name.size()).compare(kEscapedGeneral, Qt::CaseInsensitive) == 0)
                section = QString::fromLatin1(name.sliced(1));
            else
                section = unescapedKey(name);
            section += QLatin1Char('/');
            return;
        }
        if (line.equals < 0)
            return;
        const QByteArrayView key = text.sliced(line.start, line.equals - line.start).trimmed();
        const UnescapedValue value = unescapedValue(text.sliced(line.equals + 1, line.end - line.equals - 1));
        values.insert(section + unescapedKey(key), value.isList ? variantOf(value.items) : variantOf(value.text));
    });
    return values;
}

QByteArray write(const QSettings::SettingsMap& values)
{
    // Sections by name, the keys without a first part of their own first; keys by name within.
    QMap<QString, QSettings::SettingsMap> sections;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const qsizetype slash = it.key().indexOf(QLatin1Char('/'));
        sections[slash < 0 ? QString() : it.key().left(slash)].insert(slash < 0 ? it.key() : it.key().sliced(slash + 1),
                                                                       it.value());
    }
    QByteArray out;
    for (auto section = sections.cbegin(); section != sections.cend(); ++section) {
        if (section != sections.cbegin())
            out += '\n';
        QByteArray name;
        appendEscapedKey(section.key(), name);
        if (name.isEmpty())
            out += kGeneralHeader;
        else if (QLatin1String(name).compare(kGeneral, Qt::CaseInsensitive) == 0)
            out += kEscapedGeneralHeader;
        else
            out += '[' + name + ']';
        out += '\n';
        for (auto it = section->cbegin(); it != section->cend(); ++it) {
            appendEscapedKey(it.key(), out);
            out += '=';
            appendValue(it.value(), out);
            out += '\n';
        }
    }
    return out;
}

} // namespace SettingsText
