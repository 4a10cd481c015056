#include "CapturedOutput.h"
#include "support/Fifo.h"
#include "TestFiles.h"
#include "formats/CalData.h"
#include "formats/CorvaneCalFileHandler.h"
#include "formats/Grader.h"
#include "formats/XinRuiRawHandler.h"
#include "formats/ccCoeffHandler.h"
#include "support/FileSizeLimit.h"

#include <QTemporaryDir>

#include <CCfits/CCfits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

// The text calibration writers replace a file whole or not at all, like the KLV writer (whose own
// table of failures lies with its handler's tests): a refused or failed write over an existing
// file leaves it byte for byte, and no temporary file behind.

using testing::HasSubstr;

namespace {

using TestFiles::contentOf;
using TestFiles::namesIn;

Cal::Data rawData(std::size_t width, std::size_t height, std::uint64_t moduleSize)
{
    Cal::Data data;
    for (int channel = 0; channel < 3; ++channel)
        data.addChannel(Vector2D<Cal::EmitterReading>(width, height, {0.3f, 0.3f, 100.0f, 0.0f}));
    data.moduleWidth = moduleSize;
    data.moduleHeight = moduleSize;
    return data;
}

ccCoeffFile coefficients(std::size_t width, std::size_t height)
{
    ccCoeffFile table;
    table.width = width;
    table.height = height;
    for (std::size_t i = 0; i < width * height; ++i)
        table.entries.push_back({i % width, i / width, {1, 0, 0, 0, 1, 0, 0, 0, 1}});
    return table;
}

struct WriterCase {
    const char* name;
    std::function<void(const std::string& path)> write;
    // What the standard error stream says about the write.
    const char* message;
    rlim_t sizeLimit = RLIM_INFINITY;
};

class ReplacingWriters : public testing::TestWithParam<WriterCase> {};

constexpr rlim_t kSmallDisk = 16 * 1024;

} // namespace

TEST_P(ReplacingWriters, AFailedWriteLeavesTheOldFileWhole)
{
    const WriterCase& c = GetParam();
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    const std::string path = root + "/calibration.txt";
    const std::string old = "the old calibration\n";
    std::ofstream(path, std::ios::binary) << old;

    CapturedOutput written;
    {
        const FileSizeLimit limit(c.sizeLimit);
        written = CapturedOutput::of([&] { c.write(path); });
    }
    EXPECT_THAT(written.errors, HasSubstr(c.message));
    EXPECT_EQ(contentOf(path), old);
    EXPECT_EQ(namesIn(root), std::vector<std::string>{"calibration.txt"}) << "no temporary file is left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplacingWriters,
    testing::Values(
        WriterCase{"RawRefusesAModuleSizeOfZero",
                   [](const std::string& path) { XinRui_Raw::Handler().writeFile(rawData(4, 2, 0), path, 2); },
                   "a grid with a module width or height of 0, nothing written"},
        WriterCase{"RawRefusesACellWithTwoReadings",
                   [](const std::string& path) {
                       Cal::Data data = rawData(4, 2, 2);
                       data.grid[1][3].pop_back();
                       XinRui_Raw::Handler().writeFile(data, path, 2);
                   },
                   "a cell with one or two readings"},
        WriterCase{"RawFileSystemFullHalfWay",
                   [](const std::string& path) { XinRui_Raw::Handler().writeFile(rawData(200, 100, 4), path, 4); },
                   "Can't write file ", kSmallDisk},
        WriterCase{"CoefficientsFileSystemFullHalfWay",
                   [](const std::string& path) { ccCoeffHandler().writeFile(coefficients(100, 100), path); },
                   "Can't write file ", kSmallDisk}),
    [](const testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

TEST(ReplacingWriterTargets, RefusedDataNeverOpensTheTarget)
{
    // Refused before anything is opened: a target that could not even be created is not mentioned.
    const CapturedOutput refused =
        CapturedOutput::of([] { XinRui_Raw::Handler().writeFile(rawData(4, 2, 0), "/nonexistent/t.txt", 2); });
    EXPECT_THAT(refused.errors, HasSubstr("nothing written"));
    EXPECT_THAT(refused.errors, testing::Not(HasSubstr("Can't open file")));
}

// One policy for whole-file saves, the program's and the library's: the target is a regular file
// or absent. Whatever else has its name is refused before anything is written, by what it is, and
// stays as it was: a symbolic link is never written through (neither to a file it names nor to
// create one where it points), a device is never written to, a FIFO is never waited on. Each of
// the library's writers is tried on each kind of target.
namespace {

struct LibraryWriter {
    const char* name;
    // Writes data of about a kilobyte (small) or of far more than 16 KiB to path; what the writer
    // said (its standard error stream, or its exception).
    std::function<std::string(const std::string& path, bool small)> write;
};

// What write said on the standard error stream, or raised. Taken from the streams themselves, not
// through a file: the process's files may be held to a few bytes meanwhile.
std::string saidBy(const std::function<void()>& write)
{
    std::ostringstream errors;
    std::ostringstream progress;
    std::streambuf* const errorsBefore = std::cerr.rdbuf(errors.rdbuf());
    std::streambuf* const progressBefore = std::cout.rdbuf(progress.rdbuf());
    std::string thrown;
    try {
        write();
    } catch (const std::exception& e) {
        thrown = e.what();
    } catch (const CCfits::FitsException&) {
        thrown = "a FITS error";
    }
    std::cerr.rdbuf(errorsBefore);
    std::cout.rdbuf(progressBefore);
    return errors.str() + thrown;
}

// Noise, so that even a compressed image of the large size is far more than 16 KiB.
Vector2D<float> image(bool small)
{
    Vector2D<float> grid(small ? 8 : 300, small ? 8 : 300);
    std::uint32_t state = 12345;
    for (auto& row : grid)
        for (float& cell : row) {
            state = state * 1664525u + 1013904223u;
            cell = float(state >> 22);
        }
    return grid;
}

const std::vector<LibraryWriter>& libraryWriters()
{
    static const std::vector<LibraryWriter> writers = {
        {"raw table", [](const std::string& path, bool small) {
             return saidBy([&] { XinRui_Raw::Handler().writeFile(small ? rawData(4, 2, 2) : rawData(200, 100, 4), path, 2); });
         }},
        {"coefficients", [](const std::string& path, bool small) {
             return saidBy([&] { ccCoeffHandler().writeFile(small ? coefficients(4, 2) : coefficients(100, 100), path); });
         }},
        {"KLV file", [](const std::string& path, bool small) {
             return saidBy([&] { CorvaneCalFile::Handler().writeFile(small ? rawData(4, 2, 2) : rawData(100, 100, 4), path); });
         }},
        {"PNG preview", [](const std::string& path, bool small) {
             return saidBy([&] { Grader::writePng(image(small), 0.0f, 0.0f, path); });
         }},
        {"FITS image", [](const std::string& path, bool small) {
             return saidBy([&] { Grader::writeFits(image(small), "!" + path); });
         }},
    };
    return writers;
}

// What a target kind looks like from outside, to see that it stayed as it was.
std::string kindOf(const std::string& path)
{
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0)
        return "absent";
    if (S_ISLNK(status.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        return "link to " + std::string(target, std::size_t(std::max<ssize_t>(n, 0)));
    }
    if (S_ISFIFO(status.st_mode))
        return "FIFO";
    if (S_ISCHR(status.st_mode))
        return "device " + std::to_string(status.st_rdev);
    if (S_ISDIR(status.st_mode))
        return "folder";
    return "file of " + std::to_string(status.st_size) + " bytes";
}

} // namespace

TEST(ReplacingWriterTargets, WhatIsNoRegularFileIsRefusedAndStaysAsItWas)
{
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    const std::string elsewhere = root + "/elsewhere.txt";
    const std::string old = "a file a link names\n";
    std::ofstream(elsewhere, std::ios::binary) << old;
    struct TargetKind {
        const char* name;
        std::string path;
        std::string cause;
    };
    const std::string link = root + "/link";
    const std::string dangling = root + "/dangling";
    const std::string nowhere = root + "/made-through-the-link";
    const std::string folder = root + "/folder";
    ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
    ASSERT_EQ(::symlink(nowhere.c_str(), dangling.c_str()), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const Fifo fifo(root + "/fifo");
    ASSERT_TRUE(fifo.made());
    std::vector<TargetKind> kinds = {
        {"a link to a regular file", link, "Is a symbolic link"},
        {"a link to nothing yet", dangling, "Is a symbolic link"},
        {"a FIFO nobody reads", fifo.path(), "Not a regular file"},
        {"a folder", folder, "Is a directory"},
    };
    struct stat device{};
    if (::stat("/dev/null", &device) == 0 && S_ISCHR(device.st_mode))
        kinds.push_back({"a device", "/dev/null", "Not a regular file"});

    for (const LibraryWriter& writer : libraryWriters()) {
        for (const TargetKind& kind : kinds) {
            SCOPED_TRACE(std::string(writer.name) + " to " + kind.name);
            const std::string before = kindOf(kind.path);
            std::string said;
            ASSERT_TRUE(fifo.callReturns([&] { said = writer.write(kind.path, true); })) << "the writer waited";
            EXPECT_THAT(said, HasSubstr(kind.path + ": " + kind.cause));
            EXPECT_EQ(kindOf(kind.path), before);
        }
    }
    EXPECT_EQ(contentOf(elsewhere), old);
    EXPECT_EQ(kindOf(nowhere), "absent");
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{"dangling", "elsewhere.txt", "fifo", "folder", "link"}))
        << "no temporary file is left behind";
}

// A write past the process's file-size limit fails with its cause instead of ending the process,
// as the writers' headers tell a host to arrange (SIGXFSZ ignored, as FileSizeLimit does), and every
// writer leaves the old file whole and no temporary file behind: whether its writes fail half way
// or only its last flush does.
TEST(ReplacingWriterTargets, AWritePastTheFileSizeLimitLeavesNoTemporaryFile)
{
    for (const bool small : {true, false}) {
        for (const LibraryWriter& writer : libraryWriters()) {
            // Small data meets a limit of 16 bytes at the last flush, large data one of 16 KiB half way.
            const rlim_t limit = small ? 16 : kSmallDisk;
            SCOPED_TRACE(std::string(writer.name) + " under a limit of " + std::to_string(limit) + " bytes");
            QTemporaryDir dir;
            const std::string root = dir.path().toStdString();
            const std::string path = root + "/calibration";
            const std::string old = "the old calibration\n";
            std::ofstream(path, std::ios::binary) << old;
            std::string said;
            {
                const FileSizeLimit limited(limit);
                said = writer.write(path, small);
            }
            EXPECT_THAT(said, HasSubstr("File too large"));
            EXPECT_EQ(contentOf(path), old);
            EXPECT_EQ(namesIn(root), std::vector<std::string>{"calibration"});
        }
    }
}
