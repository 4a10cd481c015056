#pragma once

#include "formats/CalData.h"

#include <TessellaExport.h>

#include <iosfwd>
#include <map>
#include <string>

namespace XinRui_Raw {

// Reads and writes XinRui raw measurement tables: a tab-separated header, then one line per
// emitter with its module and pixel position and, for red, green and blue, a luminance,
// chromaticity x and y and (long form only) a wavelength. A table becomes a three-channel
// Cal::Data placed by module, and back. Holds no state.
//
// Progress ("reading", "writing", "read N lines", "bad entry, line N") goes to the standard
// output, failures to the standard error stream. Numbers are read and written in the C locale,
// whatever locale the process or the caller's stream has.
class TESSELLA_EXPORT Handler {
public:
    // A line that does not parse exactly is reported and left out; a value too small for a
    // float reads as 0, one too large fails its line. The grid spans the module ranges of the
    // good lines, and cells no line covers stay empty (no readings), so a table may measure
    // part of a wall. What the grid may take is bounded by what the table holds, priced as the
    // grid is allocated (its cells and its rows alike: a grid one cell wide costs more by its
    // rows than by its cells): what an empty grid of 2048 x 2048 takes (about 96 MiB), plus as
    // much as 16 empty cells for every good line, and never more than a grid of 8192 x 8192 (far
    // beyond any real wall). So every table of a wall up to 2048 x 2048 pixels is read, whatever
    // part of it it measures; a larger grid needs a table covering a sixteenth of it or more. A
    // larger grid is refused before it is made: empty data and a message saying what the table
    // would take and what it may.
    Cal::Data readStream(std::istream& in) const;
    Cal::Data readFile(std::string path) const;
    // Every regular file "XinRui_Raw_<name>.txt" of the directory (not recursing), by name.
    // The folder's tables share one floor in place of one each, whatever their number: beyond
    // what their good lines pay for, their grids together may take what four empty grids of 2048
    // x 2048 take (about 384 MiB), a table at most one of them. The tables are read in the order
    // of their names, each given what is left; a table that needs more than is left is refused
    // (empty data, and a message saying that the folder's bound is reached), and the later ones
    // are still read where what is left holds them. So a folder's memory stays bounded however
    // many tables it holds, and which tables are refused follows from their names' order and
    // sizes alone, and is said.
    // Directory errors are raised as std::filesystem::filesystem_error.
    std::map<std::string, Cal::Data> readFiles(std::string directory) const;

    // Always the long form, one line per cell with readings; a cell without readings (a
    // position the table read did not measure) gets no line. Data the table cannot hold (a
    // non-empty grid with a module size of 0, a cell with one or two readings, a row shorter
    // than the first) is refused with a message: nothing is written and failbit is set.
    void writeStream(const Cal::Data& data, std::ostream& out, int precision) const;
    // Replaces the file whole or not at all: refused data leaves the target untouched, and a
    // failed write leaves the old file as it was (reported on the standard error stream). A
    // target that is no regular file (a folder, a device, a pipe, a symbolic link) is refused. A
    // host that may run under a file-size limit (`ulimit -f`) ignores SIGXFSZ, so that a write
    // past it fails ("File too large") instead of ending the process.
    void writeFile(const Cal::Data& data, std::string path, int precision) const;
    // One file "XinRui_Raw_<name>.txt" per entry, in key order.
    void writeFiles(const std::map<std::string, Cal::Data>& data, std::string directory, int precision) const;
};

} // namespace XinRui_Raw
