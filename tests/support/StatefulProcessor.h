#pragma once

#include "support/ProcessorSimulator.h"

#include <QJsonObject>
#include <QString>

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The loopback processor as a real one behaves: it keeps what it is sent and reports it back.
// It answers, as the simulator's handler (routes set on the simulator answer before it):
// - every GET of "/api/v1/data" with the items its query names ("dev.display.gains&sys.fixtures"),
//   each where it holds it in the document it holds (the receivers of its layout with the LDM
//   gains it took, its fixtures, the display and ingest settings and the curves it took), and
//   the whole document for a GET without a query;
// - every PATCH of "/api/v1/data" by merging the document sent into the one it holds (the gains
//   only of receivers and LDMs it has: an LDM holds its gains "r", "g", "b" and "i", numbers, and
//   nothing else), and 204;
// - a POST of the media generator, a mesh file, a calibration save with 204, and a tile's state
//   with "idle".
//
// And it fails on purpose: it may take updates without applying them (204 all the same), forget
// everything as a restart does, answer requests of a chosen kind with a chosen reply (an error, a
// dropped connection, silence), or apply them and lose the reply. As an honest processor may, it
// can store its gains in coarser steps than it is sent, and leave items out of what it reports.
//
// A whole wall's LDM gains are kept in plain arrays, not in the JSON document: an update of them
// costs a read of its body and a store per LDM, and a read of the data a write of the text, so
// that it keeps up with the program at the scale of a whole wall.
//
// Safe from any thread: requests arrive on the simulator's thread.
class StatefulProcessor
{
public:
    using Reply = ProcessorSimulator::Reply;
    using Request = ProcessorSimulator::Request;
    using Picker = std::function<bool(const Request&)>;

    // Starts holding the layout (a layout reply, such as ProcessorSimulator::meshTiles) and the
    // status (a status reply).
    StatefulProcessor(ProcessorSimulator& simulator, const std::string& layout,
                      const std::string& status = ProcessorSimulator::status());
    // Stops answering for the simulator.
    ~StatefulProcessor();

    StatefulProcessor(const StatefulProcessor&) = delete;
    StatefulProcessor& operator=(const StatefulProcessor&) = delete;

    // Kinds of request, for fail().
    static bool gainsUpdate(const Request& request);   // a PATCH of LDM gains
    static bool displayUpdate(const Request& request); // a PATCH of the display settings or a calibration
    static bool calibration(const Request& request);   // a PATCH that carries curves
    static bool read(const Request& request);          // a GET of the data

    // With false, updates are answered 204 and not applied.
    void setApplying(bool applying);
    // How it stores the gains it takes (an LDM's r, g, b, i and the display gains): as a multiple
    // of step, rounded to the nearest or towards zero. A step of 0 (the start) keeps them exact.
    enum class Rounding { Nearest, TowardZero };
    void storeGains(double step, Rounding rounding = Rounding::Nearest);
    // Never reports the item (one beside the LDMs' gains, dotted as a read names it:
    // "dev.display.out.curves.r"), as a processor that keeps it but does not report it.
    void withhold(const std::string& item);
    // Applies the next count of the updates which picks (0: every one until clearFailures), then
    // closes the connection without answering, as a reply lost on its way back.
    void loseReplies(Picker which, std::size_t count = 0);
    // Holds again only what it started with, as after a restart.
    void forget();
    // The requests that which picks get reply instead, the next count of them (0: every one
    // until clearFailures). Later calls are asked first.
    void fail(Picker which, Reply reply, std::size_t count = 0);
    void clearFailures();
    // How many requests got a failure reply.
    std::size_t failed() const;

    // What it holds: an LDM's gains r, g, b, i (0 for one it lacks), the display gains, the
    // curve switch and whether it holds curves at all.
    std::array<double, 4> ldmGains(const std::string& receiver, const std::string& index) const;
    std::array<double, 3> displayGains() const;
    bool curvesEnabled() const;
    bool holdsCurves() const;
    // The PATCHes it applied.
    std::size_t applied() const;

private:
    struct Failure
    {
        Picker which;
        Reply reply;
        std::size_t left = 0; // 0: no end
        bool applied = false; // the update is applied before the reply
    };

    // The gains of one LDM: r, g, b, i, and which of them it holds (bit n for gain n).
    struct LdmGains
    {
        std::array<double, 4> values{};
        unsigned char held = 0;

        // Takes the gains of a "gains" object that are numbers.
        void take(const QJsonObject& gains);
    };
    // A receiver's LDMs, in the order of their names as QJsonObject keeps them (so a name is
    // found by a binary search), each name written as a JSON key once.
    struct Receiver
    {
        QString name;
        std::string key; // the name as a JSON string
        std::vector<QString> ldmNames;
        std::vector<std::string> ldmKeys;
        std::vector<LdmGains> ldms;
    };
    // What it holds: the document without its receivers' "ldms", and the LDMs of the receivers
    // that have them, in the order of their names.
    struct Held
    {
        QJsonObject rest;
        std::vector<Receiver> receivers;

        Receiver* find(const QString& name);
        const Receiver* find(const QString& name) const;
        // Merges an update in.
        void apply(const QJsonObject& patch);
        // A document (rest, or the part of it a read asks for) as JSON text, each receiver it holds
        // with its LDMs.
        std::string text(const QJsonObject& document) const;

    private:
        // An object of the document at a depth (0 the document, 1 "dev", 2 "receivers", 3 a
        // receiver, whose LDMs are written in their place among its members).
        void write(std::string& out, const QJsonObject& object, int depth, const Receiver* receiver) const;
    };

    static Held hold(const QJsonObject& document);
    Reply answer(const Request& request);
    void apply(const Request& request);
    // A gain as it is stored.
    double stored(double gain) const;
    // The gains of an update as they are stored.
    void storeGainsOf(QJsonObject& update) const;

    ProcessorSimulator& m_simulator;
    Held m_initial;
    mutable std::mutex m_mutex; // guards everything below
    Held m_held;
    bool m_applying = true;
    double m_gainStep = 0.0;
    Rounding m_rounding = Rounding::Nearest;
    std::vector<std::string> m_withheld;
    std::vector<Failure> m_failures;
    std::size_t m_failed = 0;
    std::size_t m_applied = 0;
};
