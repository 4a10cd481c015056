// The loopback processor of the interface benchmark, in a process of its own, so that its work
// takes none of the measured program's cores: a wall of mesh-capable tiles of square LDM grids
// that keeps what it is sent and reports it back, asking for Digest with the benchmarks'
// credentials.
//
//   loopback_processor <tiles> <tile size in pixels> <LDMs per side> <tiles per row>
//
// It writes its address ("127.0.0.1:<port>") as one line to its standard output and serves
// until its standard input ends: the benchmark closes it, or has gone.

#include "support/ProcessorSimulator.h"
#include "support/StatefulProcessor.h"

#include "ProcessorCredentials.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

constexpr unsigned kMostTiles = 4096;
constexpr unsigned kMostTileSize = 4096;
constexpr unsigned kMostLdmsPerSide = 64;

// A whole number in [1, most], or nothing.
std::optional<unsigned> count(const char* text, unsigned most)
{
    unsigned value = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end || value == 0 || value > most)
        return std::nullopt;
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    const auto tiles = argc == 5 ? count(argv[1], kMostTiles) : std::nullopt;
    const auto tileSize = argc == 5 ? count(argv[2], kMostTileSize) : std::nullopt;
    const auto ldmsPerSide = argc == 5 ? count(argv[3], kMostLdmsPerSide) : std::nullopt;
    const auto tilesPerRow = argc == 5 ? count(argv[4], kMostTiles) : std::nullopt;
    if (!tiles || !tileSize || !ldmsPerSide || !tilesPerRow) {
        std::fprintf(stderr, "usage: %s <tiles> <tile size in pixels> <LDMs per side> <tiles per row>\n", argv[0]);
        return 2;
    }

    ProcessorSimulator simulator;
    ProcessorSimulator::Digest digest;
    digest.username = kUser;
    digest.password = kPassword;
    simulator.requireDigest(digest);
    // A run sends a whole wall's gains many times over: nothing is kept of a request once answered.
    simulator.watchRequests({}, false);
    const StatefulProcessor keeping(
        simulator, ProcessorSimulator::meshTiles(*tiles, *tileSize, *tileSize, *ldmsPerSide, *ldmsPerSide, *tilesPerRow));

    std::printf("%s\n", simulator.address().c_str());
    std::fflush(stdout);
    char ignored[256];
    while (std::fread(ignored, 1, sizeof ignored, stdin) > 0) {
    }
    return 0;
}
