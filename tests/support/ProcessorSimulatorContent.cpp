/*
 * Builds the JSON texts the simulated processor answers with and the handlers it answers mesh
 * uploads with, then reads back what recorded requests asked for. layout, status and meshTiles
 * splice raw string literals into whole documents, and meshTiles places numbered tiles in rows,
 * naming each through tileName. Both acceptMeshUploads overloads install the one handler that
 * meshUploads builds. They differ only in how a tile's "/calBusy" is answered: by a per-tile poll
 * count or by a per-tile deadline, kept in a shared_ptr that the callbacks capture and lock on
 * every call. bodies and testPatterns walk the recorded requests.
 */
#include "support/ProcessorSimulator.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

// What the simulated processor shows and takes: its layouts, status and tiles, the handlers that
// accept mesh uploads and updates, and what the recorded requests asked for. The server itself,
// its connections and Digest checks are in ProcessorSimulator.cpp.

std::string ProcessorSimulator::layout(Layout layout)
{
    // Three receivers. The two K-100 tiles sit side by side, the second at x 182 to match the
    // first's pixelsW. The K-300 sits below them at y 120 and has no "ldms" member at all. The
    // first tile's LDM indices 1, 2 and 10 are not contiguous and carry nonzero gains.
    const std::string wallReceivers = R"(
        "00:1a:2b:00:00:01": {"x": 0, "y": 0,
            "info": {"type": "K-100", "pixelsW": 182, "pixelsH": 120, "ldmsW": 4, "ldmsH": 3},
            "ldms": {"1": {"gains": {"r": 0.1, "g": 0.2, "b": 0.3, "i": 0}},
                     "2": {"gains": {"r": 0, "g": 0, "b": 0, "i": -1}},
                     "10": {"gains": {"r": 0.5, "g": 0.25, "b": 0, "i": -0.9}}}},
        "00:1a:2b:00:00:02": {"x": 182, "y": 0,
            "info": {"type": "K-100", "pixelsW": 182, "pixelsH": 120, "ldmsW": 4, "ldmsH": 3},
            "ldms": {"1": {"gains": {"r": 0, "g": 0, "b": 0, "i": 0}},
                     "2": {"gains": {"r": 0, "g": 0, "b": 0, "i": 0}}}},
        "00:1a:2b:00:00:03": {"x": 0, "y": 120,
            "info": {"type": "K-300", "pixelsW": 100, "pixelsH": 100, "ldmsW": 2, "ldmsH": 2}})";
    // Spliced in after the receivers object and "dev" are closed, so it becomes the document's
    // "sys" member. K-100 has mesh true and K-300 has mesh false.
    const std::string fixtures = R"(
        "sys": {"fixtures": {"K-100": {"cal": {"uniformity": {"mesh": true}}},
                             "K-300": {"cal": {"uniformity": {"mesh": false}}}}})";
    switch (layout) {
    case Layout::Wall:
        // "}}," closes "receivers" and "dev", the fixtures text adds "sys", and the final "}"
        // closes the document.
        return R"({"dev": {"receivers": {)" + wallReceivers + "}}," + fixtures + "}";
    // Adds a fourth receiver whose type, K-200, has no entry under sys.fixtures. Its one LDM holds
    // only an "i" gain.
    case Layout::MissingFixture:
        return R"({"dev": {"receivers": {)" + wallReceivers + R"(,
            "00:1a:2b:00:00:04": {"x": 400, "y": 0, "info": {"type": "K-200", "pixelsW": 100, "pixelsH": 100,
                "ldmsW": 1, "ldmsH": 1}, "ldms": {"1": {"gains": {"i": 0}}}}}},)"
            + fixtures + "}";
    // The first receiver has ldmsW 0. The second declares 4 × 3 = 12 LDMs but holds the keys "0",
    // "13" and "x", which lie outside 1..12 or are not numbers, beside "3".
    case Layout::Malformed:
        return R"({"dev": {"receivers": {
            "00:1a:2b:00:00:01": {"x": 0, "y": 0,
                "info": {"type": "K-300", "pixelsW": 100, "pixelsH": 100, "ldmsW": 0, "ldmsH": 2},
                "ldms": {"1": {"gains": {"i": 0}}}},
            "00:1a:2b:00:00:02": {"x": 100, "y": 0,
                "info": {"type": "K-300", "pixelsW": 100, "pixelsH": 90, "ldmsW": 4, "ldmsH": 3},
                "ldms": {"0": {"gains": {"i": 0}}, "3": {"gains": {"i": 0}}, "13": {"gains": {"i": 0}},
                         "x": {"gains": {"i": 0}}}}}},)"
            + fixtures + "}";
    }
    // Reached only for a Layout value outside the three cases, which gets an empty string.
    return {};
}

std::string ProcessorSimulator::status()
{
    // One fixed document. Its curves are disabled and carry no "r", unlike a document after a
    // calibration update.
    return R"({"dev": {
        "display": {"brightness": 42.5, "cct": 5600, "cctDuv": 0.001, "gamma": 2.2, "eotfType": "pq",
                    "lumaMax": 1000, "tileBpc": 12, "gains": {"r": 0.95, "g": 1, "b": 0.9},
                    "out": {"adjust": {"enabled": true, "gain": {"r": 0.8, "g": 0.7, "b": 0.6}},
                            "curves": {"enabled": false}}},
        "ingest": {"testPattern": {"enabled": true, "type": "white"}, "outputFreq": 50}}})";
}

std::string ProcessorSimulator::tileName(unsigned tile)
{
    char name[32];
    // Only the low 16 bits of tile appear, as the last two octets. For example, tile 258 (0x0102)
    // gives "00:1a:2b:00:01:02".
    std::snprintf(name, sizeof name, "00:1a:2b:00:%02x:%02x", (tile >> 8) & 0xFF, tile & 0xFF);
    return name;
}

std::string ProcessorSimulator::meshTiles(unsigned tiles, unsigned width, unsigned height, unsigned ldmsW,
                                          unsigned ldmsH, unsigned tilesPerRow)
{
    // tilesPerRow 0 puts every tile in one row.
    const unsigned perRow = tilesPerRow == 0 ? tiles : tilesPerRow;
    std::string receivers;
    for (unsigned tile = 1; tile <= tiles; ++tile) {
        std::string ldms;
        // Every LDM from 1 to ldmsW × ldmsH gets all four gains at 0. If either count is 0, the
        // receiver gets an empty "ldms" object.
        for (unsigned ldm = 1; ldm <= ldmsW * ldmsH; ++ldm)
            ldms += (ldm > 1 ? ", \"" : "\"") + std::to_string(ldm) + R"(": {"gains": {"r": 0, "g": 0, "b": 0, "i": 0}})";
        // Tiles are numbered from 1, hence tile - 1 in the position. For example, with 4 per row
        // and width 182, tile 5 gets x = (4 % 4) × 182 = 0 and y = (4 / 4) × height.
        receivers += (tile > 1 ? ", \"" : "\"") + tileName(tile) + "\": {\"x\": " + std::to_string((tile - 1) % perRow * width)
            + ", \"y\": " + std::to_string((tile - 1) / perRow * height) + R"(, "info": {"type": "K-100", "pixelsW": )" + std::to_string(width) + R"(, "pixelsH": )"
            + std::to_string(height) + R"(, "ldmsW": )" + std::to_string(ldmsW) + R"(, "ldmsH": )"
            + std::to_string(ldmsH) + R"(}, "ldms": {)" + ldms + "}}";
    }
    // Only K-100 is listed as a fixture, with mesh true, matching the type every tile is given.
    return R"({"dev": {"receivers": {)" + receivers
        + R"(}}, "sys": {"fixtures": {"K-100": {"cal": {"uniformity": {"mesh": true}}}}}})";
}

namespace {

// Answers mesh uploads as the processor does: file POSTs and saves with 204, a tile's "/calBusy"
// with stateOf(tile's target, tile); onLastFile(tile) when a tile's last file arrives.
ProcessorSimulator::Handler meshUploads(std::function<ProcessorSimulator::Reply(const std::string&)> stateOf,
                                        std::function<void(const std::string&)> onLastFile)
{
    using Reply = ProcessorSimulator::Reply;
    // The callbacks are moved into the handler, so each acceptMeshUploads call gets its own state.
    return [stateOf = std::move(stateOf), onLastFile = std::move(onLastFile)](const ProcessorSimulator::Request& request) {
        constexpr std::string_view prefix = "/api/v1/tile/";
        const std::string_view target = request.target;
        if (!target.starts_with(prefix))
            return Reply::text("not found", 404);
        // The tile is the path segment after the prefix, up to the next '/'. With no further '/',
        // find gives npos and substr clamps to the end. For example,
        // ".../tile/00:1a:2b:00:00:01/calBusy" gives "00:1a:2b:00:00:01".
        const std::string tile(target.substr(prefix.size(), target.find('/', prefix.size()) - prefix.size()));
        // Every file of an upload gets 204. Only the one sent with "continuation=false" counts as
        // the tile's last file.
        if (request.method == "POST" && target.find("/cal?raw&continuation=") != std::string_view::npos) {
            if (target.ends_with("continuation=false") && onLastFile)
                onLastFile(tile);
            return Reply::text("", 204);
        }
        if (request.method == "POST" && target.ends_with("/calSave?type=user"))
            return Reply::text("", 204);
        // Without stateOf, "/calBusy" falls through to 404.
        if (request.method == "GET" && target.ends_with("/calBusy") && stateOf)
            return stateOf(tile);
        return Reply::text("not found", 404);
    };
}

} // namespace

void ProcessorSimulator::acceptMeshUploads(std::vector<Reply> tileStates)
{
    // Poll counts per tile name. They are shared through the pointer by every copy of the handler.
    struct Polls
    {
        std::mutex mutex;
        std::map<std::string, std::size_t> byTile;
    };
    auto polls = std::make_shared<Polls>();
    std::function<Reply(const std::string&)> stateOf;
    if (!tileStates.empty()) {
        // The n-th poll of a tile gets tileStates[n], and the last state repeats once the list
        // runs out. For example, with {busy, busy, idle}, polls 0 and 1 get busy and every later
        // poll gets idle.
        stateOf = [polls, tileStates = std::move(tileStates)](const std::string& tile) {
            std::lock_guard lock(polls->mutex);
            const std::size_t poll = polls->byTile[tile]++;
            return tileStates[std::min(poll, tileStates.size() - 1)];
        };
    }
    // No last-file callback: here a tile's state depends only on how often it was polled.
    setHandler(meshUploads(std::move(stateOf), {}));
}

void ProcessorSimulator::acceptMeshUploads(std::chrono::milliseconds busyFor)
{
    using Clock = std::chrono::steady_clock;
    // The time until which each tile answers "busy", set when its last file arrives.
    struct Busy
    {
        std::mutex mutex;
        std::map<std::string, Clock::time_point> until;
    };
    auto busy = std::make_shared<Busy>();
    setHandler(meshUploads(
        [busy](const std::string& tile) {
            std::lock_guard lock(busy->mutex);
            const auto until = busy->until.find(tile);
            // A tile that never finished an upload answers "idle". With busyFor 0, the deadline
            // has already passed on the next poll.
            return Reply::text(until != busy->until.end() && Clock::now() < until->second ? "busy" : "idle");
        },
        [busy, busyFor](const std::string& tile) {
            std::lock_guard lock(busy->mutex);
            // A later upload of the same tile resets its deadline rather than extending it.
            busy->until[tile] = Clock::now() + busyFor;
        }));
}

void ProcessorSimulator::acceptUpdates()
{
    // Routes that acknowledge data updates and media-generator posts with an empty 204 reply.
    setRoute("PATCH", kDataTarget, Reply::json("", 204));
    setRoute("POST", kGenerateTarget, Reply::json("", 204));
}

// Kept in the order accepted returns the matching requests.
std::vector<std::string> ProcessorSimulator::bodies(std::string_view method, std::string_view target) const
{
    std::vector<std::string> found;
    for (const Request& request : accepted(method, target))
        found.push_back(request.body);
    return found;
}

// Each entry encodes what a request switched on. The code is 2 for a generator POST, with its draw
// step. It is 1 for a PATCH enabling the white pattern, and 0 for a PATCH carrying "mediaEnabled".
std::vector<ProcessorSimulator::TestPattern> ProcessorSimulator::testPatterns() const
{
    std::vector<TestPattern> patterns;
    for (const Request& request : requests()) {
        if (!request.authorized)
            continue;
        // A body that does not parse as a JSON object gives an empty object, so the lookups below
        // find nothing.
        const QJsonObject body =
            QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
        if (request.method == "POST" && request.target == kGenerateTarget) {
            // The step is the first draw's "step" array. A missing array or element reads as 0
            // through toInt.
            const QJsonArray step =
                body.value(QLatin1String("draw")).toArray().at(0).toObject().value(QLatin1String("step")).toArray();
            patterns.push_back({2, step.at(0).toInt(), step.at(1).toInt()});
            continue;
        }
        if (request.method != "PATCH" || request.target != kDataTarget)
            continue;
        const QJsonObject testPattern = body.value(QLatin1String("dev"))
                                            .toObject()
                                            .value(QLatin1String("ingest"))
                                            .toObject()
                                            .value(QLatin1String("testPattern"))
                                            .toObject();
        // PATCHes that do not touch the test pattern, such as gain updates, record nothing.
        if (testPattern.isEmpty())
            continue;
        // The white check comes first, so a body with white enabled records 1 even if it also
        // carries "mediaEnabled". Any other enabled type without "mediaEnabled" records nothing.
        if (testPattern.value(QLatin1String("enabled")).toBool()
            && testPattern.value(QLatin1String("type")).toString() == QLatin1String("white"))
            patterns.push_back({1});
        else if (testPattern.contains(QLatin1String("mediaEnabled")))
            patterns.push_back({0});
    }
    return patterns;
}
