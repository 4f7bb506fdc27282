// The query from an open file to its text: the text, the capacity it needs,
// and a buffer left alone whenever a step before the formatting fails.
#include "support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#ifndef _WIN32
#include <filesystem>
#endif

// The tool's own definition, not a copy of its declaration, with its main
// renamed so that the test runner's is the one linked.
#define main lastwrite_main
#include "main.cpp" // NOLINT(bugprone-suspicious-include)
#undef main

// The signature that main and these tests rely on: any change fails to compile.
static_assert(std::is_same_v<decltype(GetLastWriteTime), BOOL(HANDLE, LPSTR, DWORD)>);

namespace {

constexpr char kUntouched[] = "untouched";

struct Answer {
    bool ok;
    std::string text; // the buffer afterwards
};

// Runs the query on the file at `path` with a buffer that holds kUntouched.
Answer Query(const std::string &path, DWORD capacity)
{
    HANDLE file =
        CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << path;
    char buffer[260];
    std::memcpy(buffer, kUntouched, sizeof kUntouched);
    const bool ok = GetLastWriteTime(file, buffer, capacity) != FALSE;
    EXPECT_TRUE(CloseHandle(file));
    return {ok, buffer};
}

struct QueryCase {
    const char *what;
    const char *zone;
    std::int64_t seconds; // since 1970
    long nanoseconds;
    DWORD capacity;
    bool ok;
    const char *text;
};

// What the buffer's capacity does: the time table (tests/time_table.py) owns the
// texts themselves, and runs them through the program.
constexpr QueryCase kQueryCases[] = {
    {"exactly enough room", "UTC", 1'425'737'133, 0, 18, true, "03/07/2015  14:05"},
    {"one character short", "UTC", 1'425'737'133, 0, 17, false, "03/07/2015  14:0"},
    {"no room at all", "UTC", 1'425'737'133, 0, 0, false, kUntouched},
    {"a five-digit year", "UTC", 910'692'730'085, 477'580'700, 19, true, "09/14/30828  02:48"},
    {"a five-digit year one short", "UTC", 910'692'730'085, 477'580'700, 18, false, "09/14/30828  02:4"},
    // No text, and so the buffer left alone, when the local time leaves the range.
    {"local time before 1601", "Etc/GMT+12", -11'644'473'600, 0, 260, false, kUntouched},
};

TEST(GetLastWriteTime, WritesTheTextOnlyWhereItFits)
{
    const ScratchDir dir;
    std::vector<std::string> unkept;
    for (const QueryCase &c : kQueryCases) {
        SCOPED_TRACE(c.what);
        const ScopedZone zone(c.zone);
        if (!zone.Active())
            continue; // the end-to-end table runs this zone on this platform
        const std::string path = dir.MakeFile("written", c.seconds, c.nanoseconds);
        if (path.empty()) {
            unkept.emplace_back(c.what);
            continue;
        }
        const Answer answer = Query(path, c.capacity);
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.text, c.text);
    }
    SkipUnkeptStamps(unkept);
}

#ifndef _WIN32
// Only a POSIX file system holds these: a time no FILETIME holds, and one whose
// FILETIME has no calendar date.
TEST(GetLastWriteTime, FailsOnAStampOutsideTheCalendar)
{
    struct Stamp {
        const char *what;
        std::int64_t seconds;
        long nanoseconds;
    };
    constexpr Stamp kStamps[] = {
        {"before 1601", -11'644'473'601, 999'999'999},
        {"one tick past the calendar", 910'692'730'085, 477'580'800},
    };
    const ScratchDir dir;
    std::vector<std::string> unkept;
    for (const Stamp &stamp : kStamps) {
        SCOPED_TRACE(stamp.what);
        const std::string path = dir.MakeFile("outside", stamp.seconds, stamp.nanoseconds);
        if (path.empty()) {
            unkept.emplace_back(stamp.what);
            continue;
        }
        const Answer answer = Query(path, 260);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, kUntouched);
    }
    SkipUnkeptStamps(unkept);
}

// How many descriptors the process holds, the listing's own among them.
std::ptrdiff_t OpenDescriptors()
{
    const std::filesystem::directory_iterator listing("/proc/self/fd");
    return std::distance(std::filesystem::begin(listing), std::filesystem::end(listing));
}

// Whatever line main prints, it leaves no file open: neither the one it opened
// nor one that the open took and then refused.
TEST(Main, LeavesNoFileOpen)
{
    const ScratchDir dir;
    const std::string written = dir.MakeFile("written", 1'425'737'133);
    const std::string outside = dir.MakeFile("outside", 910'692'730'085, 477'580'800);
    ASSERT_FALSE(written.empty());
    if (outside.empty())
        GTEST_SKIP() << "the file system of the scratch folder (" << testing::TempDir()
                     << ") does not keep a stamp past the calendar (tmpfs keeps it)";
    const struct {
        const char *what;
        std::string name;
        const char *line;
    } runs[] = {
        {"a time stamp", written, "Last write time is: 03/07/2015  14:05\n"},
        {"no time stamp", outside, ""},
        {"a directory", written.substr(0, written.rfind('/')), "CreateFile failed with 21\n"},
        {"a missing file", written + ".missing", "CreateFile failed with 2\n"},
    };
    const ScopedZone zone("UTC");
    for (const auto &run : runs) {
        SCOPED_TRACE(run.what);
        std::string program = "lastwrite";
        std::string name = run.name;
        char *argv[] = {program.data(), name.data(), nullptr};
        const std::ptrdiff_t before = OpenDescriptors();
        testing::internal::CaptureStdout();
        EXPECT_EQ(lastwrite_main(2, argv), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), run.line);
        EXPECT_EQ(OpenDescriptors(), before);
    }
}
#endif

TEST(GetLastWriteTime, FailsOnAHandleThatIsNoOpenFile)
{
    char buffer[260];
    std::memcpy(buffer, kUntouched, sizeof kUntouched);
    EXPECT_FALSE(GetLastWriteTime(INVALID_HANDLE_VALUE, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, kUntouched);
}

} // namespace
