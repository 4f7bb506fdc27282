// A FILETIME's unit and epoch: 100-ns ticks since 1601-01-01 00:00:00 UTC.
#pragma once

#include <windows.h>

#include <cstdint>

namespace winapi_posix {

constexpr std::uint64_t ticks_per_millisecond = 10'000;
constexpr std::uint64_t ticks_per_second = 10'000'000;
constexpr std::uint64_t nanoseconds_per_tick = 100;

// Seconds from 1601-01-01 to 1970-01-01, the POSIX epoch.
constexpr std::int64_t epoch_1601_to_1970 = 11'644'473'600;

// Calendar conversions take ticks up to here; the top bit set is out of range.
constexpr std::uint64_t max_calendar_ticks = INT64_MAX;

constexpr FILETIME to_filetime(std::uint64_t ticks)
{
    return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

constexpr std::uint64_t to_ticks(const FILETIME &time)
{
    return std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
}

} // namespace winapi_posix
