// A FILETIME's unit and epoch: 100-ns ticks since 1601-01-01 00:00:00 UTC.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>

namespace winapi_posix {

constexpr std::uint64_t ticks_per_millisecond = 10'000;
constexpr std::uint64_t ticks_per_second = 10'000'000;
constexpr std::uint64_t nanoseconds_per_tick = 100;

// Seconds from 1601-01-01 to 1970-01-01, the POSIX epoch.
constexpr std::int64_t epoch_1601_to_1970 = 11'644'473'600;

// Calendar conversions take ticks up to here; the top bit set is out of range.
constexpr std::uint64_t max_calendar_ticks = INT64_MAX;

// Ticks since 1601 of a POSIX time, seconds since 1970 and nanoseconds,
// truncated; false before 1601 and past the last tick that 64 bits hold. A
// nanosecond field outside 0 to 999,999,999, as a damaged inode can carry it
// (ext4 keeps 30 bits there, and the kernel passes them on as they are), is
// taken as the nearest time within its own second, so that it never moves the
// time into another second, minute or day: too large, the second's last tick;
// negative, its first.
constexpr bool posix_time_to_ticks(std::int64_t seconds, std::int64_t nanoseconds, std::uint64_t &ticks)
{
    constexpr auto max_seconds =
        static_cast<std::int64_t>(UINT64_MAX / ticks_per_second) - epoch_1601_to_1970;
    if (seconds < -epoch_1601_to_1970 || seconds > max_seconds)
        return false;
    constexpr std::int64_t last_nanosecond = 999'999'999;
    const std::int64_t in_second = std::clamp(nanoseconds, std::int64_t{0}, last_nanosecond);
    const auto whole = static_cast<std::uint64_t>(seconds + epoch_1601_to_1970) * ticks_per_second;
    const auto fraction = static_cast<std::uint64_t>(in_second) / nanoseconds_per_tick;
    if (fraction > UINT64_MAX - whole)
        return false;
    ticks = whole + fraction;
    return true;
}

constexpr FILETIME to_filetime(std::uint64_t ticks)
{
    return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

constexpr std::uint64_t to_ticks(const FILETIME &time)
{
    return std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
}

} // namespace winapi_posix
