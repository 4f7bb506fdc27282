// FILETIME to UTC calendar form across the whole range.
#include "support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

// The case's name first, as in every table here, whatever the padding on x86.
struct CalendarCase { // NOLINT(clang-analyzer-optin.performance.Padding)
    const char *what;
    std::uint64_t ticks;
    std::optional<SYSTEMTIME> expected; // none: the conversion fails
};

// Fields in SYSTEMTIME order: year, month, day of week (0 Sunday), day, h, m, s, ms.
constexpr CalendarCase kCalendarCases[] = {
    {"first tick", 0, SYSTEMTIME{1601, 1, 1, 1, 0, 0, 0, 0}},
    {"last tick", INT64_MAX, SYSTEMTIME{30828, 9, 4, 14, 2, 48, 5, 477}},
    {"one tick past the last", std::uint64_t{1} << 63, std::nullopt},
    {"largest FILETIME", UINT64_MAX, std::nullopt},
    {"POSIX epoch", TicksAt(0), SYSTEMTIME{1970, 1, 4, 1, 0, 0, 0, 0}},
    {"last tick before the POSIX epoch", TicksAt(0) - 1, SYSTEMTIME{1969, 12, 3, 31, 23, 59, 59, 999}},
    {"sub-millisecond ticks are dropped", TicksAt(1'425'737'133, 9'999'999),
     SYSTEMTIME{2015, 3, 6, 7, 14, 5, 33, 999}},
    {"1700 is no leap year", TicksAt(-8'515'238'401) + 10'000'000, SYSTEMTIME{1700, 3, 1, 1, 0, 0, 0, 0}},
    {"1900 is no leap year", TicksAt(-2'203'891'200), SYSTEMTIME{1900, 3, 4, 1, 0, 0, 0, 0}},
    {"2000 is a leap year", TicksAt(951'827'696), SYSTEMTIME{2000, 2, 2, 29, 12, 34, 56, 0}},
    {"2400 is a leap year", TicksAt(13'574'649'599), SYSTEMTIME{2400, 2, 2, 29, 23, 59, 59, 0}},
    {"past 32-bit time_t", TicksAt(2'147'483'648), SYSTEMTIME{2038, 1, 2, 19, 3, 14, 8, 0}},
};

TEST(FileTimeToSystemTime, ConvertsTheWholeRange)
{
    for (const CalendarCase &c : kCalendarCases) {
        SCOPED_TRACE(c.what);
        const FILETIME file_time = ToFileTime(c.ticks);
        SYSTEMTIME out{};
        const BOOL ok = FileTimeToSystemTime(&file_time, &out);
        ASSERT_EQ(ok != FALSE, c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(out, *c.expected);
        }
    }
}

} // namespace
