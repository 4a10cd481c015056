/*
 * Turns the processor's JSON replies into typed values and passes each read to m_readBack, which
 * compares it with what was sent. The typed helpers return nothing for a member that is missing or
 * of the wrong type, so the property it would set keeps its value. Each of the three reads takes a
 * Reading before its request and fills a Comparison only when the reply arrives. readAnnouncing
 * and confirm run a read through a member pointer and announce any difference; confirm also
 * repeats the read while the result is not compared.
 */
#include "display/Kestra.h"

#include "display/KestraLayout.h"

#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>

// The processor's driver: its reads of the layout and the status, and the read-backs that
// compare them with what was sent.

namespace {

// Walks nested keys. A missing key, or a step that is not an object, leaves an undefined value
// from there on: for {"a","b"} where "a" is a number, the result is undefined.
QJsonValue at(const QJsonObject& object, std::initializer_list<const char*> path)
{
    QJsonValue value = object;
    for (const char* key : path)
        value = value.toObject().value(QLatin1String(key));
    return value;
}

// Status members: a member that is missing, null or of another type gives nothing, so that its
// property keeps its value instead of turning into zero.
void noteWrongType(const char* member, const QJsonValue& value)
{
    // Only a member that is present but of the wrong type is logged, null included; a missing
    // member is silent.
    if (!value.isUndefined())
        qDebug("KESTRA: status member %s is not of the expected type; left unchanged", member);
}

std::optional<double> numberAt(const QJsonObject& object, const char* member)
{
    const QJsonValue value = object.value(QLatin1String(member));
    if (value.isDouble())
        return value.toDouble();
    noteWrongType(member, value);
    return std::nullopt;
}

std::optional<uint> cctAt(const QJsonObject& object)
{
    // Rounds before the range check. 6499.6 gives 6500, and -0.4 rounds to -0.0, which is not
    // below 0.0 and so gives 0. -0.6 rounds to -1 and is rejected.
    const std::optional<double> value = numberAt(object, "cct");
    if (!value)
        return std::nullopt;
    const double rounded = std::round(*value);
    if (rounded < 0.0 || rounded > double(std::numeric_limits<uint>::max())) {
        qDebug("KESTRA: status member cct %f is out of range; left unchanged", *value);
        return std::nullopt;
    }
    return uint(rounded);
}

std::optional<QString> stringAt(const QJsonObject& object, const char* member)
{
    const QJsonValue value = object.value(QLatin1String(member));
    if (value.isString())
        return value.toString();
    noteWrongType(member, value);
    return std::nullopt;
}

std::optional<bool> boolAt(const QJsonObject& object, const char* member)
{
    const QJsonValue value = object.value(QLatin1String(member));
    if (value.isBool())
        return value.toBool();
    noteWrongType(member, value);
    return std::nullopt;
}

// "r", "g" and "b" of a status group, only when all three are numbers.
std::optional<std::array<double, 3>> rgbAt(const QJsonObject& group)
{
    const auto r = numberAt(group, "r");
    const auto g = numberAt(group, "g");
    const auto b = numberAt(group, "b");
    // One missing channel drops all three, so a group is never applied in part.
    if (!r || !g || !b)
        return std::nullopt;
    return std::array<double, 3>{*r, *g, *b};
}

// What a read of "dev" . "display" reports of what the read-back compares; the curves only when
// the read asked for them.
KestraReadBack::DisplayReport displayReport(const QJsonObject& display, bool withCurves)
{
    const QJsonValue curvesEnabled = at(display, {"out", "curves", "enabled"});
    KestraReadBack::DisplayReport report;
    report.gains = rgbAt(display.value(QLatin1String("gains")).toObject());
    if (curvesEnabled.isBool())
        report.curvesEnabled = curvesEnabled.toBool();
    if (withCurves)
        report.curves = at(display, {"out", "curves"});
    return report;
}

} // namespace

// ---- Layout and status -------------------------------------------------------------------------

ErrorType Kestra::fetchOutputConfig()
{
    return readAnnouncing(&Kestra::readLayout);
}

ErrorType Kestra::readLayout(KestraReadBack::Comparison& compared)
{
    // The model is rebuilt only from a reply that could be read: until then, and after any
    // failure, the previous wall stays whole.
    const KestraReadBack::Reading reading = m_readBack.reading(KestraReadBack::Kind::Ldms);
    // The Reading taken above marks the time before the request. A send of the same kind that
    // begins while the reply is awaited therefore falls inside this read.
    auto reply = m_loop.waitFor(jsonRequest({}, boost::beast::http::verb::get, kLayoutTarget));
    if (!reply.has_value())
        return reply.error();
    const KestraLayout layout = KestraLayout::read(reply.value());
    if (!layout.error.ok()) {
        // Passing false means a failed read repeats no warning already logged.
        logLayoutWarnings(layout.warnings, false);
        return layout.error;
    }

    // Taken before the model is cleared, so the signal below fires only when mesh support actually
    // changes.
    const bool supportedMesh = supportsMeshUniformity();
    // Must come before clearOutputConfig and addLdm. Gains that the rebuild's signals send from
    // here on are then tied to the new wall until ldmsRead below.
    m_readBack.wallRebuilding();
    clearOutputConfig();
    for (const Tile& tile : layout.tiles)
        addTile(tile);
    for (const Macropixel& ldm : layout.ldms)
        addLdm(ldm);
    m_fixtureSupportsMesh = layout.supportsMesh;
    if (supportsMeshUniformity() != supportedMesh)
        emit supportsMeshUniformityChanged();
    finishOutputConfig();
    logLayoutWarnings(layout.warnings, layoutChanged());
    // Runs after finishOutputConfig so that layoutChanged() describes the wall just built.
    compared = m_readBack.ldmsRead(reading, layout.ldms, layoutChanged());
    return {};
}

void Kestra::logLayoutWarnings(const QStringList& warnings, bool wallChanged)
{
    // The processor reports the same layout at every poll: what it lacks is said once, and again
    // when the wall or what it lacks changes.
    if (warnings == m_layoutWarnings && !wallChanged)
        return;
    for (const QString& warning : warnings)
        qWarning("%s", qUtf8Printable(warning));
    m_layoutWarnings = warnings;
}

void Kestra::announce(const KestraReadBack::Comparison& compared)
{
    // Held and NotCompared are silent; only a difference is logged and signalled.
    if (!compared.differs())
        return;
    qWarning("%s", qUtf8Printable(compared.text));
    emit readBackDiffers(compared.text);
}

ErrorType Kestra::readStatus()
{
    return readAnnouncing(&Kestra::readStatusBack);
}

ErrorType Kestra::readAnnouncing(ComparingRead read)
{
    KestraReadBack::Comparison compared;
    // If the read fails before it sets `compared`, the Comparison keeps its NotCompared default
    // and nothing is announced.
    const ErrorType result = (this->*read)(compared);
    announce(compared);
    return result;
}

ErrorType Kestra::readStatusBack(KestraReadBack::Comparison& compared)
{
    const KestraReadBack::Reading reading = m_readBack.reading(KestraReadBack::Kind::Display);
    auto reply = m_loop.waitFor(jsonRequest({}, boost::beast::http::verb::get, kStatusTarget));
    if (!reply.has_value())
        return reply.error();
    // The setters store and signal the processor's values; nothing goes back to it.
    const QJsonObject status = reply.value().toObject();
    // Cleared only for applyStatus. It is back on before the comparison and before returning,
    // whatever applyStatus reported.
    m_sendingEnabled = false;
    const ErrorType result = applyStatus(status);
    m_sendingEnabled = true;
    // The status read does not ask for curves (false). Its comparison is made even when
    // applyStatus reported missing data.
    compared = m_readBack.displayRead(reading, displayReport(at(status, {"dev", "display"}).toObject(), false));
    return result;
}

ErrorType Kestra::readCalibrationBack(KestraReadBack::Comparison& compared)
{
    const KestraReadBack::Reading reading = m_readBack.reading(KestraReadBack::Kind::Display);
    auto reply = m_loop.waitFor(jsonRequest({}, boost::beast::http::verb::get, kCalibrationTarget));
    if (!reply.has_value())
        return reply.error();
    // Only the calibration read asks for the curves group.
    compared =
        m_readBack.displayRead(reading, displayReport(at(reply.value().toObject(), {"dev", "display"}).toObject(), true));
    return {};
}

Kestra::Confirmation Kestra::confirm(ComparingRead read, const QString& unread, const QString& uncompared)
{
    QString why;
    // Stops at the first read error, difference or held result. A NotCompared result reads again
    // and keeps its reason, so `why` is the last reason when every attempt goes uncompared.
    for (int attempt = 0; attempt < kConfirmReads; ++attempt) {
        KestraReadBack::Comparison compared;
        if (const ErrorType failed = (this->*read)(compared); !failed.ok())
            return {ErrorType::failure(failed.kind, unread.arg(failed.message))};
        announce(compared);
        // The text has already been announced just above; the failure also carries it to the
        // caller as retryable.
        if (compared.differs())
            return {ErrorType::failure(ErrorType::Retryable, compared.text), compared.curvesUnreported};
        if (compared.held())
            return {ErrorType(), compared.curvesUnreported};
        why = compared.text;
    }
    // %1 is the number of reads tried and %2 the last reason none was compared.
    return {ErrorType::failure(ErrorType::Retryable, uncompared.arg(kConfirmReads).arg(why))};
}

ErrorType Kestra::confirmLdmGains()
{
    // Only the ErrorType is kept; curvesUnreported matters only to confirmCalibration, which
    // returns the whole Confirmation.
    return confirm(&Kestra::readLayout, tr("The processor's gains could not be read back: %1"),
                   tr("The processor's gains could not be confirmed in %1 reads: %2"))
        .result;
}

ErrorType Kestra::confirmDisplay()
{
    return confirm(&Kestra::readStatusBack, tr("The processor's display settings could not be read back: %1"),
                   tr("The processor's display settings could not be confirmed in %1 reads: %2"))
        .result;
}

Kestra::Confirmation Kestra::confirmCalibration()
{
    return confirm(&Kestra::readCalibrationBack, tr("The processor's correction could not be read back: %1"),
                   tr("The processor's correction could not be confirmed in %1 reads: %2"));
}

ErrorType Kestra::applyStatus(const QJsonObject& reply)
{
    const QJsonObject display = at(reply, {"dev", "display"}).toObject();
    const QJsonObject ingest = at(reply, {"dev", "ingest"}).toObject();
    // An undefined switch gives false here, so a status without it treats missing gain groups as
    // failures.
    const bool curvesOn = at(display, {"out", "curves", "enabled"}).toBool();
    ErrorType result;

    if (const auto brightness = numberAt(display, "brightness"))
        setPercentBrightness(*brightness);
    if (const auto cct = cctAt(display))
        setCct(*cct);
    if (const auto duv = numberAt(display, "cctDuv"))
        setDuv(*duv);
    if (const auto eotfType = stringAt(display, "eotfType"))
        setEotfType(*eotfType);
    if (const auto gamma = numberAt(display, "gamma"))
        setGamma(*gamma);
    if (const auto lumaMax = numberAt(display, "lumaMax"))
        setLumaMax(std::max(kMinimumLumaMax, *lumaMax));

    // The base forms: they store and signal without sending.
    if (const auto gain = rgbAt(at(display, {"out", "adjust", "gain"}).toObject())) {
        DisplayBase::setRGB_(0, (*gain)[0], (*gain)[1], (*gain)[2]);
    } else if (!curvesOn) {
        // Reached only with curves off; with them on, a missing group just leaves the stored
        // values unchanged. The remaining members are still applied.
        qDebug("KESTRA: r,g,b data not found.");
        result = ErrorType::failure(ErrorType::Fatal, tr("RGB data not found in KESTRA status"));
    }
    if (const auto gains = rgbAt(display.value(QLatin1String("gains")).toObject())) {
        DisplayBase::setDisplayGainRGB_((*gains)[0], (*gains)[1], (*gains)[2]);
    } else if (!curvesOn) {
        // Assigned last, so when both groups are missing this is the failure returned.
        qDebug("KESTRA: display.gains r,g,b data not found.");
        result = ErrorType::failure(ErrorType::Fatal, tr("display.gains RGB data not found in KESTRA status"));
    }

    // A missing testPattern object yields an empty object, so "enabled" is undefined and nothing
    // is logged.
    if (const auto testPattern = boolAt(ingest.value(QLatin1String("testPattern")).toObject(), "enabled"))
        setTestPatternEnabled(*testPattern);
    if (const auto outputFreq = numberAt(ingest, "outputFreq"))
        setOutputFrequency(*outputFreq);
    return result;
}

