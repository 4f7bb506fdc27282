/*
 * Gives test assertions equality and readable output for calendar times, converts tick counts to
 * and from FILETIME halves, and reports unkept stamps as a skip.
 */
#include "support.h"

#include <gtest/gtest.h>

bool operator==(const SYSTEMTIME &a, const SYSTEMTIME &b)
{
    // The weekday counts too, so a right date with a wrong weekday is unequal.
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek && a.wDay == b.wDay &&
           a.wHour == b.wHour && a.wMinute == b.wMinute && a.wSecond == b.wSecond &&
           a.wMilliseconds == b.wMilliseconds;
}

std::ostream &operator<<(std::ostream &out, const SYSTEMTIME &time)
{
    return out << time.wYear << '-' << time.wMonth << '-' << time.wDay << ' ' << time.wHour << ':'
               << time.wMinute << ':' << time.wSecond << '.' << time.wMilliseconds << " (weekday "
               << time.wDayOfWeek << ')';
}

FILETIME ToFileTime(std::uint64_t ticks)
{
    // The first cast keeps the low 32 bits: 0x100000002 gives low 2, high 1.
    return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

std::uint64_t ToTicks(const FILETIME &time)
{
    // Widened first, as shifting a 32-bit DWORD by 32 is undefined.
    return std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
}

void SkipUnkeptStamps(const std::vector<std::string> &rows)
{
    if (rows.empty())
        return;
    std::string names;
    for (const std::string &row : rows)
        names += (names.empty() ? "" : ", ") + row;
    // This returns from this function only, so callers make it their last step.
    GTEST_SKIP() << "the file system of the scratch folder (" << testing::TempDir()
                 << ") does not keep the time stamps of: " << names << " (tmpfs keeps them)";
}
