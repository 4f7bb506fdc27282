#include "last_error.h"
#include "ticks.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

// glibc reaches every year a FILETIME holds only with a 64-bit time_t.
static_assert(sizeof(std::time_t) >= 8, "a 64-bit time_t is needed");

namespace winapi_posix {
namespace {

using namespace std::chrono;
using ticks = duration<std::int64_t, std::ratio<1, ticks_per_second>>;

constexpr sys_days day_zero{year{1601} / January / 1};
constexpr std::uint64_t ticks_per_day = 86'400 * ticks_per_second;

// Calendar form of ticks since 1601; count must not exceed max_calendar_ticks.
SYSTEMTIME to_system_time(std::uint64_t count)
{
    const sys_days day = day_zero + days{static_cast<days::rep>(count / ticks_per_day)};
    const year_month_day date{day};
    const hh_mm_ss clock{ticks{static_cast<ticks::rep>(count % ticks_per_day)}};
    return {
        static_cast<WORD>(static_cast<int>(date.year())),
        static_cast<WORD>(static_cast<unsigned>(date.month())),
        static_cast<WORD>(weekday{day}.c_encoding()),
        static_cast<WORD>(static_cast<unsigned>(date.day())),
        static_cast<WORD>(clock.hours().count()),
        static_cast<WORD>(clock.minutes().count()),
        static_cast<WORD>(clock.seconds().count()),
        static_cast<WORD>(floor<milliseconds>(clock.subseconds()).count()),
    };
}

// Ticks since 1601 of a calendar time, or false when its fields do not make a
// valid date and time within the calendar range. The day of the week is ignored.
bool calendar_ticks(const SYSTEMTIME &time, std::uint64_t &count)
{
    constexpr WORD first_year = 1601;
    constexpr WORD last_year = 30828;
    if (time.wYear < first_year || time.wYear > last_year || time.wHour > 23 || time.wMinute > 59 ||
        time.wSecond > 59 || time.wMilliseconds > 999)
        return false;
    const year_month_day date{year{time.wYear}, month{time.wMonth}, day{time.wDay}};
    if (!date.ok())
        return false;

    const auto day_count = static_cast<std::uint64_t>((sys_days{date} - day_zero).count());
    const std::uint64_t second_count =
        std::uint64_t{time.wHour} * 3'600 + std::uint64_t{time.wMinute} * 60 + time.wSecond;
    count = day_count * ticks_per_day + second_count * ticks_per_second +
            std::uint64_t{time.wMilliseconds} * ticks_per_millisecond;
    return count <= max_calendar_ticks;
}

} // namespace
} // namespace winapi_posix

using namespace winapi_posix;

BOOL FileTimeToSystemTime(const FILETIME *lpFileTime, LPSYSTEMTIME lpSystemTime)
{
    if (lpFileTime == nullptr || lpSystemTime == nullptr)
        return fail(EINVAL);
    const std::uint64_t count = to_ticks(*lpFileTime);
    if (count > max_calendar_ticks)
        return fail(EINVAL);
    *lpSystemTime = to_system_time(count);
    return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION *lpTimeZoneInformation,
                                     const SYSTEMTIME *lpUniversalTime, LPSYSTEMTIME lpLocalTime)
{
    if (lpTimeZoneInformation != nullptr || lpUniversalTime == nullptr || lpLocalTime == nullptr)
        return fail(EINVAL);
    std::uint64_t utc = 0;
    if (!calendar_ticks(*lpUniversalTime, utc))
        return fail(EINVAL);

    // The C library's local time for this very moment: the zone's rules, its
    // history, and in the zones that count them (tzdata's right/), the leap
    // seconds inserted since 1972.
    const std::time_t seconds = static_cast<std::time_t>(utc / ticks_per_second) - epoch_1601_to_1970;
    std::tm fields{};
    tzset();
    if (localtime_r(&seconds, &fields) == nullptr)
        return fail(errno);

    // How far the local clock stands from UTC's: its fields counted as seconds
    // since 1970, less the moment's. A leap second, :60, belongs to the minute it
    // ends, so it counts as :59.
    const year_month_day local_date{year{fields.tm_year + 1900},
                                    month{static_cast<unsigned>(fields.tm_mon + 1)},
                                    day{static_cast<unsigned>(fields.tm_mday)}};
    const std::int64_t local_seconds =
        std::int64_t{sys_days{local_date}.time_since_epoch().count()} * 86'400 +
        std::int64_t{fields.tm_hour} * 3'600 + std::int64_t{fields.tm_min} * 60 + std::min(fields.tm_sec, 59);
    const std::int64_t east = local_seconds - std::int64_t{seconds};

    // The unsigned negation is defined for every value.
    const std::uint64_t magnitude =
        east < 0 ? 0 - static_cast<std::uint64_t>(east) : static_cast<std::uint64_t>(east);
    if (magnitude > max_calendar_ticks / ticks_per_second)
        return fail(EOVERFLOW);
    const std::uint64_t shift = magnitude * ticks_per_second;
    if (east < 0 ? shift > utc : shift > max_calendar_ticks - utc)
        return fail(EOVERFLOW);

    // That is to_system_time of the shifted ticks, read off the fields that
    // gave the shift: the local date and clock, :60 as :59, the day of the week,
    // and the moment's milliseconds, which no whole-second shift changes.
    *lpLocalTime = {
        static_cast<WORD>(fields.tm_year + 1900),
        static_cast<WORD>(fields.tm_mon + 1),
        static_cast<WORD>(fields.tm_wday),
        static_cast<WORD>(fields.tm_mday),
        static_cast<WORD>(fields.tm_hour),
        static_cast<WORD>(fields.tm_min),
        static_cast<WORD>(std::min(fields.tm_sec, 59)),
        static_cast<WORD>(utc % ticks_per_second / ticks_per_millisecond),
    };
    return TRUE;
}
