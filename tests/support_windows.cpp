/*
 * Supplies the zone check and the time-stamped files for tests on Windows. A zone object changes
 * nothing: it only compares the requested name with TZ, and callers skip the case when they
 * differ. A scratch folder belongs to one object, which deletes it with its contents.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

ScopedZone::ScopedZone(const char *zone)
{
    const char *started_in = std::getenv("TZ");
    active_ = started_in != nullptr && std::strcmp(started_in, zone) == 0;
}

ScopedZone::~ScopedZone() = default;

ScratchDir::ScratchDir()
{
    const std::string base = ::testing::TempDir() + "lastwrite-test-" + std::to_string(GetCurrentProcessId());
    // CreateDirectoryA fails on an existing name, so a second folder in this process, or one left
    // behind, moves on to the next number.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        const std::string candidate = base + "-" + std::to_string(attempt);
        if (CreateDirectoryA(candidate.c_str(), nullptr))
            path_ = candidate;
    }
    if (path_.empty())
        ADD_FAILURE() << "cannot make a scratch folder from " << base;
}

ScratchDir::~ScratchDir()
{
    // With an error code remove_all reports failure without throwing, which would end the program
    // in a destructor.
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::MakeFile(const std::string &name, std::int64_t seconds, long nanoseconds) const
{
    const std::string path = path_ + "\\" + name;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot create " << path << ", error " << GetLastError();
        return {};
    }
    // A FILETIME holds no time before 1601: such a stamp cannot be made here.
    bool kept = seconds >= -kSeconds1601To1970;
    // Tested before TicksAt, whose cast to unsigned would wrap a negative sum.
    if (kept) {
        const std::uint64_t ticks = TicksAt(seconds, static_cast<std::uint64_t>(nanoseconds / 100));
        const FILETIME wanted = ToFileTime(ticks);
        FILETIME got{};
        // Ticks are 100 ns: 477'580'700 ns gives 4'775'807 exactly, but 999'999'999 ns would lose
        // 99, so it counts as not kept.
        kept = SetFileTime(file, nullptr, nullptr, &wanted) && GetFileTime(file, nullptr, nullptr, &got) &&
               ToTicks(got) == ticks && nanoseconds % 100 == 0;
    }
    CloseHandle(file);
    return kept ? path : std::string{};
}
