// Helpers shared by the unit tests: comparing calendar times, naming a zone for
// the length of a test, and files with a chosen modification time.
#pragma once

#include <windows.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

bool operator==(const SYSTEMTIME &a, const SYSTEMTIME &b);
std::ostream &operator<<(std::ostream &out, const SYSTEMTIME &time);

FILETIME ToFileTime(std::uint64_t ticks);
std::uint64_t ToTicks(const FILETIME &time);

// Seconds from 1601-01-01, a FILETIME's epoch, to 1970-01-01, the POSIX one.
constexpr std::int64_t kSeconds1601To1970 = 11'644'473'600;

// Ticks since 1601 of a moment given in seconds since 1970 (not before 1601),
// plus extra ticks.
constexpr std::uint64_t TicksAt(std::int64_t unix_seconds, std::uint64_t extra = 0)
{
    return static_cast<std::uint64_t>(unix_seconds + kSeconds1601To1970) * 10'000'000 + extra;
}

// Whether the zone database here has `zone` (TZDIR, else /usr/share/zoneinfo).
bool ZoneIsInstalled(const char *zone);

// Makes `zone` the active time zone until destruction, when the previous
// setting comes back. On POSIX it sets TZ and no more, so that the calls under
// test must read it afresh themselves. Windows fixes a process's zone when it
// starts (Wine takes it from TZ): there Active() tells whether `zone` is the
// one in force.
class ScopedZone {
public:
    explicit ScopedZone(const char *zone);
    ~ScopedZone();
    ScopedZone(const ScopedZone &) = delete;
    ScopedZone &operator=(const ScopedZone &) = delete;

    bool Active() const
    {
        return active_;
    }

private:
    bool active_ = true;
    bool had_zone_ = false;
    std::string previous_;
};

// Marks the running test skipped with one line naming `rows`, the rows of its table whose time stamps the
// scratch folder's file system did not keep (tmpfs keeps any; another file system, a narrower range):
// the other rows have run. Nothing when `rows` is empty.
void SkipUnkeptStamps(const std::vector<std::string> &rows);

// A scratch folder under GoogleTest's TempDir() (TEST_TMPDIR, which the test
// runs point at tmpfs, a file system that keeps any 64-bit time stamp), removed
// with everything in it on destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    // Creates the file `name` in the folder with the given modification time,
    // and returns its path; empty when the file system did not keep the time.
    // Its access time is another, in seconds and in nanoseconds alike, so that
    // reading it in place of the modification time, whole or in part, shows.
    std::string MakeFile(const std::string &name, std::int64_t seconds, long nanoseconds = 0) const;

private:
    std::string path_;
};
