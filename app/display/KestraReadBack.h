#pragma once

#include "display/CurvePoint.h"
#include "display/Macropixel.h"

#include <QJsonValue>
#include <QList>
#include <QString>

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

// What the processor was sent, what it reports holding when it is read back, and their
// comparison: each LDM's gains (the layout read), the display gains, the curve switch and the
// curves themselves (the status and calibration reads). A processor may answer an update with
// success and not apply it, apply one whose answer was lost, or lose everything in a restart;
// only the read-back tells. The driver asks this class and keeps none of it.
//
// What is expected of the processor is the last value sent, answered or not; while that send
// got no answer, what it held before (as far as known) is expected as well: a reply lost after
// the processor applied the update is no difference, nor is an update it did not take while it
// said it failed. A difference is described once: from then on what the processor reported is
// what is expected of it, until the next update sent.
//
// A read is compared only when no send of its kind was under way or began while it was read
// (the reply may show the processor before or after such a send), and, for the LDMs, when the
// wall is the one the gains were sent to; otherwise it says why it was not compared. LDMs are
// kept by their number on the wall; a changed wall forgets them.
//
// The comparisons themselves are plain functions of what was expected and what was read.
class KestraReadBack
{
public:
    // Values closer than this (relative above 1) are the same. A processor may keep a gain in
    // fewer bits than the double it was sent: to 3 decimals, or in 10-bit steps across a gain's
    // span of -1 to 1 (2/1023, about 0.00196), and one that truncates is up to a whole step off.
    // A difference this small shows on no wall; a gain that was not applied is further off.
    static constexpr double kTolerance = 2e-3;

    using Gains = std::array<double, 4>; // an LDM's r, g, b, i
    using Rgb = std::array<double, 3>;
    // One channel's curve as sent: its points' px, py, mx, my.
    using Curve = std::vector<std::array<double, 4>>;
    // The curves of a calibration, by channel: y, r, g, b.
    static constexpr std::size_t kCurveChannels = 4;
    using Curves = std::array<Curve, kCurveChannels>;
    static Curves curvesOf(const QList<CurvePoint>& points);
    // The members of the curves group, in the order of Curves.
    static const char* curveMember(std::size_t channel);

    // The gains of one LDM as they were sent.
    struct SentLdm
    {
        quint32 number = 0; // on the wall
        Gains gains{};
    };
    static SentLdm sent(const Macropixel& ldm);

    // What the processor is expected to hold of one value.
    template <class Value>
    struct Expected
    {
        Value sent{};
        bool answered = true; // the send of `sent` was answered with success
        // While it was not: what the processor held before, when known.
        std::optional<Value> before;
    };

    // What a read made of the comparison.
    struct Comparison
    {
        enum class Outcome { Held, Differs, NotCompared };
        Outcome outcome = Outcome::NotCompared;
        // What differs (a sentence for the operator), or why nothing was compared.
        QString text;
        // The curves were asked for and the processor did not report them: not confirmed.
        bool curvesUnreported = false;

        bool held() const { return outcome == Outcome::Held; }
        bool differs() const { return outcome == Outcome::Differs; }
    };

    // The kinds of send a read is compared against.
    enum class Kind { Ldms, Display };

    // Marks a send of one kind, from its start to its end.
    class Sending
    {
    public:
        Sending(const Sending&) = delete;
        Sending& operator=(const Sending&) = delete;
        ~Sending();

    private:
        friend class KestraReadBack;
        Sending(KestraReadBack& readBack, Kind kind);
        KestraReadBack& m_readBack;
        Kind m_kind;
        quint64 m_wall;
        bool m_forRebuiltWall;
    };
    // Taken as a read starts.
    class Reading
    {
    private:
        friend class KestraReadBack;
        Kind m_kind = Kind::Ldms;
        quint64 m_started = 0;
        bool m_quiet = true;
    };

    [[nodiscard]] Sending sending(Kind kind) { return Sending(*this, kind); }
    Reading reading(Kind kind) const;

    // A send ended: answered with success or not (failed, or no answer came).
    void ldmsSent(const Sending& send, const std::vector<SentLdm>& ldms, bool answered);
    void displaySent(const Rgb& gains, bool curvesEnabled, bool answered);
    void curvesSent(const Curves& curves, bool answered);

    // The wall model is rebuilt from a layout read: gains sent from now until ldmsRead (by the
    // rebuild's own signals) are sent to the wall it builds.
    void wallRebuilding();
    // The LDMs of the wall read back, in wall order; wallChanged when they make another wall
    // than the one before (whose gains are then forgotten).
    Comparison ldmsRead(const Reading& read, const QList<Macropixel>& held, bool wallChanged);

    // What a status or calibration read reports of the display; a member the processor did not
    // report is undefined.
    struct DisplayReport
    {
        std::optional<Rgb> gains;
        std::optional<bool> curvesEnabled;
        // The curves group, when the read asked for the curves (undefined otherwise).
        std::optional<QJsonValue> curves;
    };
    Comparison displayRead(const Reading& read, const DisplayReport& report);

    // Another processor: nothing is known of what it holds.
    void forget();
    // The curve switch as the processor last reported it, if it did.
    std::optional<bool> curvesHeld() const { return m_curvesHeld; }

    // ---- The comparisons, plain functions of what was expected and what was read -----------

    // The LDMs: how many were compared and differ, the first difference, and the expectations
    // that change (by index): a difference is expected from now on, an unanswered send that is
    // held is taken.
    struct LdmComparison
    {
        qsizetype compared = 0;
        qsizetype differing = 0;
        QString first;
        std::vector<std::pair<std::size_t, Expected<Gains>>> updates;
    };
    static LdmComparison compareLdms(const std::vector<std::optional<Expected<Gains>>>& expected,
                                     const QList<Macropixel>& held);

    struct DisplayExpected
    {
        std::optional<Expected<Rgb>> gains;
        std::optional<Expected<bool>> curvesEnabled;
        std::optional<Expected<Curves>> curves;
    };
    struct DisplayComparison
    {
        QString difference; // empty when none
        QString notCompared; // why a member expected was not compared, empty when every one was
        bool curvesUnreported = false;
        DisplayExpected updated;
    };
    static DisplayComparison compareDisplay(const DisplayExpected& expected, const DisplayReport& report);

private:
    struct SendCount
    {
        quint64 started = 0;
        int inFlight = 0;
    };
    SendCount& count(Kind kind) { return m_sends[std::size_t(kind)]; }
    const SendCount& count(Kind kind) const { return m_sends[std::size_t(kind)]; }
    bool quiet(const Reading& read) const;
    void noteLdms(const std::vector<SentLdm>& ldms, bool answered);

    std::array<SendCount, 2> m_sends;
    std::vector<std::optional<Expected<Gains>>> m_ldms; // by LDM number - 1
    // Why the LDMs cannot be compared (their wall changed after it took gains), empty when they can.
    QString m_ldmsUnknown;
    // The wall took gains since it was read as a new wall.
    bool m_ldmsTaken = false;
    // Counts the walls read that differed from the one before.
    quint64 m_wall = 0;
    bool m_rebuilding = false;
    std::vector<std::pair<std::vector<SentLdm>, bool>> m_sentToRebuiltWall; // with whether answered
    DisplayExpected m_display;
    std::optional<bool> m_curvesHeld;
};
