#pragma once

#include "support/ProcessorSimulator.h"

#include <QJsonObject>

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The loopback processor as a real one behaves: it keeps what it is sent and reports it back.
// It answers, as the simulator's handler (routes set on the simulator answer before it):
// - every GET of "/api/v1/data" (the layout and the status reads alike) with the whole document
//   it holds: the receivers of its layout with the LDM gains it took, its fixtures, and the
//   display and ingest settings it took;
// - every PATCH of "/api/v1/data" by merging the document sent into the one it holds (the gains
//   only of receivers and LDMs it has), and 204;
// - a POST of the media generator, a mesh file, a calibration save with 204, and a tile's state
//   with "idle".
//
// And it fails on purpose: it may take updates without applying them (204 all the same), forget
// everything as a restart does, or answer requests of a chosen kind with a chosen reply (an
// error, a dropped connection, silence).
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
    };

    Reply answer(const Request& request);

    ProcessorSimulator& m_simulator;
    QJsonObject m_initial;
    mutable std::mutex m_mutex; // guards everything below
    QJsonObject m_held;
    bool m_applying = true;
    std::vector<Failure> m_failures;
    std::size_t m_failed = 0;
    std::size_t m_applied = 0;
};
