/*
 * Keeps what was sent to the processor (per-LDM gains, display gains, whether the curves are on,
 * and the colour curves) and compares it with what the processor reports when read back, giving a
 * Held, Differs or NotCompared outcome with text for the operator. Each send is bracketed by a
 * Sending object that counts the sends of its kind that have started and that are in flight. A
 * Reading taken before the read records those counts, and a comparison is made only when no send
 * of that kind was in flight then or has started since. Each sent value is kept as an Expected
 * holding whether its exchange was answered and, for an unanswered one, the value expected before
 * it, so a value the processor never took is not reported as a difference. LDM expectations belong
 * to a wall generation: forget and a changed wall discard them, and ldmsRead replays onto the new
 * wall the sends made while it was being rebuilt.
 */
#include "display/KestraReadBack.h"

#include "common/OutsideText.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// A receiver's name as the processor reported it, in a message.
constexpr qsizetype kReceiverShown = 40;

// Translated in the "Kestra" context rather than one of its own, so the texts of this file are
// looked up there.
QString readBackText(const char* text)
{
    return QCoreApplication::translate("Kestra", text);
}

QString number(double value)
{
    // Six significant digits keep values short in messages: 1.23456789 shows as 1.23457.
    return QString::number(value, 'g', 6);
}

QString rgbText(const KestraReadBack::Rgb& gains)
{
    return QStringLiteral("r %1, g %2, b %3").arg(number(gains[0]), number(gains[1]), number(gains[2]));
}

QString gainsText(const KestraReadBack::Gains& gains)
{
    // Element 3 of Gains is the intensity gain, shown after the three colour gains as "i".
    return QStringLiteral("%1, i %2").arg(rgbText({gains[0], gains[1], gains[2]}), number(gains[3]));
}

QString switchText(bool on)
{
    return on ? readBackText("switched on") : readBackText("switched off");
}

QString pointText(const std::array<double, 4>& point)
{
    return QStringLiteral("px %1, py %2, mx %3, my %4")
        .arg(number(point[0]), number(point[1]), number(point[2]), number(point[3]));
}

// Two numbers are the same within the tolerance (relative above 1); two values that are no
// number (a curve the processor reported unreadable, as expected since) are the same too.
bool nearSent(double sent, double held)
{
    // NaN never equals itself, so it is handled first: two NaNs match, and a NaN against a number
    // does not.
    if (std::isnan(sent) || std::isnan(held))
        return std::isnan(sent) && std::isnan(held);
    // With tolerance t, a sent 0.5 accepts a held value within t of it and a sent 4 accepts one
    // within 4t: the bound grows only above 1.
    return std::abs(held - sent) <= KestraReadBack::kTolerance * std::max(1.0, std::abs(sent));
}

template <std::size_t N>
bool sameHeld(const std::array<double, N>& sent, const std::array<double, N>& held)
{
    // Both arrays have the same N, so the lengths always match and only the elements are compared.
    return std::equal(sent.begin(), sent.end(), held.begin(), nearSent);
}

bool sameHeld(bool sent, bool held)
{
    return sent == held;
}

bool sameHeld(const KestraReadBack::Curve& sent, const KestraReadBack::Curve& held)
{
    // Curves with different point counts differ outright; otherwise each point is compared through
    // the array overload.
    return sent.size() == held.size()
           && std::equal(sent.begin(), sent.end(), held.begin(),
                         [](const auto& a, const auto& b) { return sameHeld(a, b); });
}

bool sameHeld(const KestraReadBack::Curves& sent, const KestraReadBack::Curves& held)
{
    // Compares the curve of each channel in turn; the Curves type fixes the same channel count on
    // both sides.
    return std::equal(sent.begin(), sent.end(), held.begin(),
                      [](const auto& a, const auto& b) { return sameHeld(a, b); });
}

// One value read back against what was expected of it: whether the processor holds what it is
// expected to, and the expectation from now on, when it changes.
template <class Value>
struct HeldCheck
{
    bool held = true;
    std::optional<KestraReadBack::Expected<Value>> update;
};

template <class Value>
HeldCheck<Value> checkHeld(const KestraReadBack::Expected<Value>& expected, const Value& held)
{
    using Expected = KestraReadBack::Expected<Value>;
    // There are three outcomes: held as sent; not held but explained by a send that got no answer;
    // or a difference, which is reported once because the held value becomes the expectation.
    if (sameHeld(expected.sent, held)) {
        // An unanswered send that is held was taken.
        if (expected.answered)
            return {true, std::nullopt};
        // The send is now known to have been taken, so it is kept as answered and its earlier
        // value is dropped.
        return {true, Expected{expected.sent, true, std::nullopt}};
    }
    // Not taken, as its failed exchange said; or taken of a processor whose earlier state is unknown.
    if (!expected.answered && (!expected.before || sameHeld(*expected.before, held)))
        return {true, Expected{held, true, std::nullopt}};
    // Said once: what it holds is what it is expected to hold from now on.
    return {false, Expected{held, true, std::nullopt}};
}

template <class Value>
void noteSent(std::optional<KestraReadBack::Expected<Value>>& slot, const Value& value, bool answered)
{
    // For an unanswered send, this remembers what the processor should hold if it did not take it:
    // the last answered value, or the previous send's own fallback. Example: A is answered, then B
    // and C go unanswered; both keep A as before.
    std::optional<Value> before;
    if (!answered && slot)
        before = slot->answered ? std::optional<Value>(slot->sent) : slot->before;
    // An answered send needs no fallback. An unanswered first send has none, so checkHeld accepts
    // any held value for it.
    slot = KestraReadBack::Expected<Value>{value, answered, std::move(before)};
}

const char* const kCurveMembers[KestraReadBack::kCurveChannels] = {"y", "r", "g", "b"};
const char* const kCurveNames[KestraReadBack::kCurveChannels] = {"y", "red", "green", "blue"};

// A curve as the processor reports it: the text of a JSON array of points (as it is sent), or
// the array itself. What is no list of points reads as one point that is no number.
KestraReadBack::Curve curveRead(const QJsonValue& value)
{
    // A single NaN point marks an unreadable curve. nearSent makes two such markers equal, and
    // curveDifference recognises the marker by a lone point whose first value is NaN.
    const KestraReadBack::Curve unreadable{{std::nan(""), std::nan(""), std::nan(""), std::nan("")}};
    QJsonArray points;
    if (value.isString()) {
        // A string is parsed as JSON text, since the curve may be reported in the same text form
        // in which it is sent.
        const QJsonDocument document = QJsonDocument::fromJson(value.toString().toUtf8());
        if (!document.isArray())
            return unreadable;
        points = document.array();
    } else if (value.isArray()) {
        points = value.toArray();
    } else {
        return unreadable;
    }
    KestraReadBack::Curve curve;
    curve.reserve(std::size_t(points.size()));
    for (const QJsonValue& point : std::as_const(points)) {
        const QJsonObject members = point.toObject();
        std::array<double, 4> values{};
        int member = 0;
        for (const char* key : {"px", "py", "mx", "my"}) {
            const QJsonValue field = members.value(QLatin1String(key));
            // One missing or non-numeric member makes the whole curve unreadable rather than
            // shorter.
            if (!field.isDouble())
                return unreadable;
            values[std::size_t(member++)] = field.toDouble();
        }
        curve.push_back(values);
    }
    return curve;
}

// The first difference between two curves of one channel, for the operator.
QString curveDifference(std::size_t channel, const KestraReadBack::Curve& sent, const KestraReadBack::Curve& held)
{
    const QString name = QLatin1String(kCurveNames[channel]);
    // The unreadable marker is checked before the length, since its single point says nothing of
    // the real count.
    if (held.size() == 1 && std::isnan(held.front()[0]))
        return readBackText("the %1 curve it reports is no list of points").arg(name);
    if (held.size() != sent.size())
        return readBackText("the %1 curve has %2 points, was sent %3").arg(name).arg(held.size()).arg(sent.size());
    // Only the first differing point is named, numbered from 1 for the operator.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (!sameHeld(sent[i], held[i]))
            return readBackText("point %1 of the %2 curve is %3, was sent %4")
                .arg(i + 1)
                .arg(name, pointText(held[i]), pointText(sent[i]));
    }
    return {};
}

} // namespace

// ---- Sends and reads ----------------------------------------------------------------------------

KestraReadBack::Sending::Sending(KestraReadBack& readBack, Kind kind)
    : m_readBack(readBack)
    , m_kind(kind)
    , m_wall(readBack.m_wall)
    , m_forRebuiltWall(readBack.m_rebuilding)
{
    // Counted up here and down in the destructor, so inFlight stays right however the send's scope
    // is left.
    SendCount& sends = m_readBack.count(m_kind);
    ++sends.started;
    ++sends.inFlight;
}

KestraReadBack::Sending::~Sending()
{
    --m_readBack.count(m_kind).inFlight;
}

KestraReadBack::Reading KestraReadBack::reading(Kind kind) const
{
    // The snapshot taken before a read: how many sends of this kind had started, and whether none
    // was still running.
    Reading read;
    read.m_kind = kind;
    read.m_started = count(kind).started;
    read.m_quiet = count(kind).inFlight == 0;
    return read;
}

bool KestraReadBack::quiet(const Reading& read) const
{
    // Example: a reading is taken with 3 started and none in flight. If a fourth send starts
    // before the reply is compared, started becomes 4, and the reading is not quiet even after
    // that send has finished.
    return read.m_quiet && count(read.m_kind).started == read.m_started;
}

KestraReadBack::SentLdm KestraReadBack::sent(const Macropixel& ldm)
{
    // The LDM's number on the wall identifies it; noteLdms skips number 0.
    return SentLdm{ldm.number, {ldm.redGain, ldm.greenGain, ldm.blueGain, ldm.intensityGain}};
}

KestraReadBack::Curves KestraReadBack::curvesOf(const QList<CurvePoint>& points)
{
    // Channel 0 (y) stays empty; channels 1 to 3 get the red, green and blue points in list order.
    Curves curves; // y is sent empty
    for (const CurvePoint& p : points) {
        curves[1].push_back({p.redPx, p.redPy, p.redMx, p.redMy});
        curves[2].push_back({p.greenPx, p.greenPy, p.greenMx, p.greenMy});
        curves[3].push_back({p.bluePx, p.bluePy, p.blueMx, p.blueMy});
    }
    return curves;
}

const char* KestraReadBack::curveMember(std::size_t channel)
{
    return kCurveMembers[channel];
}

// A send may be noted twice: once in the stash for the wall being rebuilt, and once for the
// current wall if its generation has not moved since the send began.
void KestraReadBack::ldmsSent(const Sending& send, const std::vector<SentLdm>& ldms, bool answered)
{
    // Sent while the wall is rebuilt (the rebuild's own signals lighting it, say): for the new wall.
    if (send.m_forRebuiltWall)
        m_sentToRebuiltWall.push_back({ldms, answered});
    // Numbers of a wall rebuilt differently meanwhile name other LDMs.
    if (send.m_wall == m_wall)
        noteLdms(ldms, answered);
}

void KestraReadBack::noteLdms(const std::vector<SentLdm>& ldms, bool answered)
{
    // An answered send clears an earlier "wall changed" note, since the gains now expected were
    // sent to this wall. m_ldmsTaken records that this wall may hold sent gains.
    if (answered) {
        m_ldmsUnknown.clear();
        m_ldmsTaken = true;
    }
    for (const SentLdm& ldm : ldms) {
        if (ldm.number == 0)
            continue;
        // Numbers are 1-based and may come in any order; the list grows to the highest number, and
        // the gaps stay empty and are never compared.
        if (ldm.number > m_ldms.size())
            m_ldms.resize(ldm.number);
        noteSent(m_ldms[ldm.number - 1], ldm.gains, answered);
    }
}

void KestraReadBack::wallRebuilding()
{
    // Sends started from now on carry m_forRebuiltWall and are stashed until ldmsRead learns
    // whether the wall changed.
    m_rebuilding = true;
    m_sentToRebuiltWall.clear();
}

void KestraReadBack::displaySent(const Rgb& gains, bool curvesEnabled, bool answered)
{
    noteSent(m_display.gains, gains, answered);
    noteSent(m_display.curvesEnabled, curvesEnabled, answered);
}

void KestraReadBack::curvesSent(const Curves& curves, bool answered)
{
    noteSent(m_display.curves, curves, answered);
}

void KestraReadBack::forget()
{
    // Bumping the generation makes ldmsSent ignore, on arrival, any send started before this call.
    ++m_wall;
    m_ldms.clear();
    m_ldmsUnknown.clear();
    m_ldmsTaken = false;
    m_display = {};
    // Also drops what the curves-enabled report last said.
    m_curvesHeld.reset();
}

KestraReadBack::Comparison KestraReadBack::ldmsRead(const Reading& read, const QList<Macropixel>& held, bool wallChanged)
{
    using Outcome = Comparison::Outcome;
    // Gains taken by another wall cannot be compared with this one; where none were, there is
    // nothing to compare.
    m_rebuilding = false;
    // On a changed wall the LDM numbers may name other LDMs, so the old expectations are dropped.
    // If any gains had been taken, later reads say why they cannot be compared until an answered
    // send clears the note.
    if (wallChanged) {
        ++m_wall;
        if (m_ldmsTaken)
            m_ldmsUnknown = readBackText("its wall changed after the gains were sent");
        m_ldmsTaken = false;
        m_ldms.clear();
        // Sends made during the rebuild were meant for the new wall and become its first
        // expectations.
        for (const auto& [ldms, answered] : m_sentToRebuiltWall)
            noteLdms(ldms, answered);
    }
    // Cleared even when the wall did not change, because those sends were already noted against
    // the unchanged generation.
    m_sentToRebuiltWall.clear();
    if (!m_ldmsUnknown.isEmpty())
        return {Outcome::NotCompared, m_ldmsUnknown, false};
    if (!quiet(read))
        return {Outcome::NotCompared, readBackText("other gains were sent to it while it was read back"), false};

    // Updates are applied even when a difference is reported, so the same difference is not
    // reported again at the next read.
    LdmComparison compared = compareLdms(m_ldms, held);
    for (auto& [index, expected] : compared.updates)
        m_ldms[index] = std::move(expected);
    if (compared.differing == 0)
        return {Outcome::Held, {}, false};
    QString which;
    // A single compared LDM is named alone; otherwise the text gives counts and the first
    // difference. Example: 2 differing of 5 gives "2 of the 5 LDMs sent; the first is …".
    if (compared.compared == 1)
        which = compared.first;
    else if (compared.differing == compared.compared)
        which = readBackText("all %1 LDMs sent; the first is %2").arg(compared.compared).arg(compared.first);
    else
        which = readBackText("%1 of the %2 LDMs sent; the first is %3")
                    .arg(compared.differing)
                    .arg(compared.compared)
                    .arg(compared.first);
    return {Outcome::Differs, readBackText("The processor holds other gains than were sent to it for %1").arg(which), false};
}

KestraReadBack::Comparison KestraReadBack::displayRead(const Reading& read, const DisplayReport& report)
{
    using Outcome = Comparison::Outcome;
    // Kept whenever the report includes it, even when the comparison below is then skipped.
    if (report.curvesEnabled)
        m_curvesHeld = report.curvesEnabled;
    if (!quiet(read))
        return {Outcome::NotCompared, readBackText("other display settings were sent to it while it was read back"), false};
    // With nothing sent since start or forget, there is nothing to compare.
    if (!m_display.gains && !m_display.curvesEnabled && !m_display.curves)
        return {Outcome::NotCompared, readBackText("no display settings were sent to it"), false};

    DisplayComparison compared = compareDisplay(m_display, report);
    m_display = std::move(compared.updated);
    // A difference outranks unreported settings, and curvesUnreported comes back with every
    // outcome.
    if (!compared.difference.isEmpty())
        return {Outcome::Differs, compared.difference, compared.curvesUnreported};
    if (!compared.notCompared.isEmpty())
        return {Outcome::NotCompared, compared.notCompared, compared.curvesUnreported};
    return {Outcome::Held, {}, compared.curvesUnreported};
}

// ---- The comparisons ----------------------------------------------------------------------------

KestraReadBack::LdmComparison KestraReadBack::compareLdms(const std::vector<std::optional<Expected<Gains>>>& expected,
                                                          const QList<Macropixel>& held)
{
    LdmComparison result;
    // LDMs beyond the shorter list are not compared: either they were sent to numbers the
    // processor did not report, or they were reported without a send.
    const std::size_t count = std::min(expected.size(), std::size_t(held.size()));
    for (std::size_t i = 0; i < count; ++i) {
        const std::optional<Expected<Gains>>& wanted = expected[i];
        if (!wanted)
            continue;
        // Only LDMs with an expectation count, so gaps in the numbering are not counted.
        ++result.compared;
        // i is the LDM number minus one, as in noteLdms.
        const Macropixel& ldm = held.at(qsizetype(i));
        const Gains gains{ldm.redGain, ldm.greenGain, ldm.blueGain, ldm.intensityGain};
        HeldCheck<Gains> checked = checkHeld(*wanted, gains);
        if (checked.update)
            result.updates.emplace_back(i, std::move(*checked.update));
        if (checked.held)
            continue;
        // Only the first differing LDM is described; the rest are only counted.
        if (++result.differing == 1) {
            result.first = readBackText("LDM %1 (receiver %2, LDM %3), which holds %4 and was sent %5")
                               .arg(i + 1)
                               .arg(OutsideText::shown(ldm.name, kReceiverShown))
                               .arg(ldm.indexInTile)
                               .arg(gainsText(gains), gainsText(wanted->sent));
        }
    }
    return result;
}

KestraReadBack::DisplayComparison KestraReadBack::compareDisplay(const DisplayExpected& expected,
                                                                 const DisplayReport& report)
{
    DisplayComparison result;
    // Starts as a copy, so expectations left untouched below stay as they were.
    result.updated = expected;
    QStringList parts;
    QStringList unreported;
    bool gainsDiffer = false;
    bool curvesDiffer = false;

    // A value never sent is not checked. One that was sent but is missing from the report is
    // listed as not compared, not as a difference.
    if (expected.gains) {
        if (report.gains) {
            HeldCheck<Rgb> checked = checkHeld(*expected.gains, *report.gains);
            if (checked.update)
                result.updated.gains = std::move(checked.update);
            if (!checked.held) {
                gainsDiffer = true;
                parts << readBackText("the display gains are %1, were sent %2")
                             .arg(rgbText(*report.gains), rgbText(expected.gains->sent));
            }
        } else {
            unreported << readBackText("it does not report its display gains");
        }
    }
    if (expected.curvesEnabled) {
        if (report.curvesEnabled) {
            HeldCheck<bool> checked = checkHeld(*expected.curvesEnabled, *report.curvesEnabled);
            if (checked.update)
                result.updated.curvesEnabled = std::move(checked.update);
            if (!checked.held)
                parts << readBackText("the curves are %1, were sent %2")
                             .arg(switchText(*report.curvesEnabled), switchText(expected.curvesEnabled->sent));
        } else {
            unreported << readBackText("it does not report whether its curves are on");
        }
    }
    // The curves are compared only when they were asked for, and only where all are reported: a
    // processor that does not report them leaves them sent but not confirmed.
    if (expected.curves && report.curves) {
        const QJsonObject group = report.curves->toObject();
        // All four members, y included, must be present, even though y is sent empty.
        const bool reported = std::all_of(std::begin(kCurveMembers), std::end(kCurveMembers),
                                          [&group](const char* member) { return group.contains(QLatin1String(member)); });
        if (!reported) {
            result.curvesUnreported = true;
        } else {
            Curves held;
            for (std::size_t channel = 0; channel < kCurveChannels; ++channel)
                held[channel] = curveRead(group.value(QLatin1String(kCurveMembers[channel])));
            HeldCheck<Curves> checked = checkHeld(*expected.curves, held);
            if (checked.update)
                result.updated.curves = std::move(checked.update);
            if (!checked.held) {
                curvesDiffer = true;
                // Only the first channel with a difference is described, keeping the message to
                // one part per setting.
                for (std::size_t channel = 0; channel < kCurveChannels; ++channel) {
                    const QString difference = curveDifference(channel, expected.curves->sent[channel], held[channel]);
                    if (!difference.isEmpty()) {
                        parts << difference;
                        break;
                    }
                }
            }
        }
    }

    result.notCompared = unreported.join(QStringLiteral("; "));
    if (parts.isEmpty())
        return result;
    // The lead names gains if they differ, else curves; "settings" is left for a difference only
    // in whether the curves are on.
    const QString lead = gainsDiffer    ? readBackText("The processor holds other gains than were sent to it")
                         : curvesDiffer ? readBackText("The processor holds other curves than were sent to it")
                                        : readBackText("The processor holds other settings than were sent to it");
    result.difference = QStringLiteral("%1: %2").arg(lead, parts.join(QStringLiteral("; ")));
    return result;
}
