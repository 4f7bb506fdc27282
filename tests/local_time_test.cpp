// UTC calendar time to the active zone's local time, as the zone's rules give
// it for each moment.
#include "support.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>

namespace {

struct LocalCase {
    const char *zone;
    SYSTEMTIME utc;
    std::optional<SYSTEMTIME> local; // none: the conversion fails
};

// Fields in SYSTEMTIME order: year, month, day of week (0 Sunday), day, h, m, s,
// ms. The day of the week of the input is ignored, so it is left 0 there.
constexpr LocalCase kLocalCases[] = {
    {"UTC", {2015, 3, 0, 7, 14, 5, 33, 250}, SYSTEMTIME{2015, 3, 6, 7, 14, 5, 33, 250}},
    // West of UTC, northern daylight saving: both offsets and both switches.
    {"America/New_York", {2015, 1, 0, 15, 12, 0, 0, 0}, SYSTEMTIME{2015, 1, 4, 15, 7, 0, 0, 0}},
    {"America/New_York", {2015, 7, 0, 15, 12, 0, 0, 0}, SYSTEMTIME{2015, 7, 3, 15, 8, 0, 0, 0}},
    {"America/New_York", {2015, 3, 0, 8, 6, 59, 59, 999}, SYSTEMTIME{2015, 3, 0, 8, 1, 59, 59, 999}},
    {"America/New_York", {2015, 3, 0, 8, 7, 0, 0, 0}, SYSTEMTIME{2015, 3, 0, 8, 3, 0, 0, 0}},
    // The hour that local time runs through twice in the autumn.
    {"America/New_York", {2015, 11, 0, 1, 5, 30, 0, 0}, SYSTEMTIME{2015, 11, 0, 1, 1, 30, 0, 0}},
    {"America/New_York", {2015, 11, 0, 1, 6, 30, 0, 0}, SYSTEMTIME{2015, 11, 0, 1, 1, 30, 0, 0}},
    // The rules of the year converted: daylight saving began in April in 2006
    // and in March from 2007.
    {"America/New_York", {2006, 3, 0, 15, 12, 0, 0, 0}, SYSTEMTIME{2006, 3, 3, 15, 7, 0, 0, 0}},
    {"America/New_York", {2007, 3, 0, 15, 12, 0, 0, 0}, SYSTEMTIME{2007, 3, 4, 15, 8, 0, 0, 0}},
    // A moment before 1970 takes the offset of the second it falls in, whole
    // seconds counted toward the past: half a second before daylight saving
    // began in 1967.
    {"America/New_York", {1967, 4, 0, 30, 6, 59, 59, 500}, SYSTEMTIME{1967, 4, 0, 30, 1, 59, 59, 500}},
    // East of UTC, northern daylight saving.
    {"Europe/Berlin", {2015, 3, 0, 29, 0, 59, 59, 0}, SYSTEMTIME{2015, 3, 0, 29, 1, 59, 59, 0}},
    {"Europe/Berlin", {2015, 3, 0, 29, 1, 0, 0, 0}, SYSTEMTIME{2015, 3, 0, 29, 3, 0, 0, 0}},
    {"Europe/Berlin", {2015, 10, 0, 25, 0, 30, 0, 0}, SYSTEMTIME{2015, 10, 0, 25, 2, 30, 0, 0}},
    {"Europe/Berlin", {2015, 10, 0, 25, 1, 30, 0, 0}, SYSTEMTIME{2015, 10, 0, 25, 2, 30, 0, 0}},
    // Southern daylight saving: summer in January, both switches, the local day
    // ahead of UTC's.
    {"Australia/Sydney", {2015, 1, 0, 15, 0, 0, 0, 0}, SYSTEMTIME{2015, 1, 4, 15, 11, 0, 0, 0}},
    {"Australia/Sydney", {2015, 7, 0, 15, 0, 0, 0, 0}, SYSTEMTIME{2015, 7, 3, 15, 10, 0, 0, 0}},
    {"Australia/Sydney", {2015, 4, 0, 4, 15, 59, 59, 0}, SYSTEMTIME{2015, 4, 0, 5, 2, 59, 59, 0}},
    {"Australia/Sydney", {2015, 4, 0, 4, 16, 0, 0, 0}, SYSTEMTIME{2015, 4, 0, 5, 2, 0, 0, 0}},
    {"Australia/Sydney", {2015, 10, 0, 3, 15, 59, 59, 0}, SYSTEMTIME{2015, 10, 0, 4, 1, 59, 59, 0}},
    {"Australia/Sydney", {2015, 10, 0, 3, 16, 0, 0, 0}, SYSTEMTIME{2015, 10, 0, 4, 3, 0, 0, 0}},
    // Half- and quarter-hour offsets; the local day after UTC's, and before it.
    {"Asia/Kolkata", {2015, 6, 0, 1, 20, 0, 0, 0}, SYSTEMTIME{2015, 6, 2, 2, 1, 30, 0, 0}},
    {"Asia/Kathmandu", {2015, 6, 0, 1, 0, 0, 0, 0}, SYSTEMTIME{2015, 6, 1, 1, 5, 45, 0, 0}},
    {"Etc/GMT+12", {2015, 1, 0, 1, 6, 0, 0, 0}, SYSTEMTIME{2014, 12, 3, 31, 18, 0, 0, 0}},
    // The ends of the range, and local times that leave it.
    {"UTC", {30828, 9, 0, 14, 2, 48, 5, 477}, SYSTEMTIME{30828, 9, 4, 14, 2, 48, 5, 477}},
    {"Etc/GMT-14", {30828, 9, 0, 14, 2, 48, 5, 477}, std::nullopt},
    {"Etc/GMT-14", {1601, 1, 0, 1, 0, 0, 0, 0}, SYSTEMTIME{1601, 1, 1, 1, 14, 0, 0, 0}},
    {"Etc/GMT+12", {1601, 1, 0, 1, 12, 0, 0, 0}, SYSTEMTIME{1601, 1, 1, 1, 0, 0, 0, 0}},
    {"Etc/GMT+12", {1601, 1, 0, 1, 11, 59, 59, 999}, std::nullopt},
    // Input that is no valid calendar time.
    {"UTC", {2015, 0, 0, 7, 14, 5, 33, 0}, std::nullopt},
    {"UTC", {2015, 13, 0, 7, 14, 5, 33, 0}, std::nullopt},
    {"UTC", {2015, 4, 0, 31, 14, 5, 33, 0}, std::nullopt},
    {"UTC", {1900, 2, 0, 29, 14, 5, 33, 0}, std::nullopt},
    {"UTC", {2015, 3, 0, 0, 14, 5, 33, 0}, std::nullopt},
    {"UTC", {2015, 3, 0, 7, 24, 0, 0, 0}, std::nullopt},
    {"UTC", {2015, 3, 0, 7, 14, 60, 0, 0}, std::nullopt},
    {"UTC", {2015, 3, 0, 7, 14, 5, 60, 0}, std::nullopt},
    {"UTC", {2015, 3, 0, 7, 14, 5, 33, 1000}, std::nullopt},
    {"UTC", {1600, 12, 0, 31, 23, 59, 59, 999}, std::nullopt},
    {"UTC", {30828, 9, 0, 14, 2, 48, 5, 478}, std::nullopt},
    {"UTC", {65535, 12, 0, 31, 23, 59, 59, 999}, std::nullopt},
};

// Converts each case's UTC time in its zone and compares the outcome.
void ExpectLocalTimes(std::span<const LocalCase> cases)
{
    for (const LocalCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.zone << ' ' << c.utc);
        const ScopedZone zone(c.zone);
        SYSTEMTIME local{};
        const BOOL ok = SystemTimeToTzSpecificLocalTime(nullptr, &c.utc, &local);
        EXPECT_EQ(ok != FALSE, c.local.has_value());
        if (ok && c.local) {
            EXPECT_EQ(local, *c.local);
        }
    }
}

TEST(SystemTimeToTzSpecificLocalTime, AppliesTheZonesRulesForThatMoment)
{
    ExpectLocalTimes(kLocalCases);
}

// tzdata's right/ zones count the leap seconds since 1972 (27 by 2017): the
// local time is the C library's, the correction subtracted, and a leap second
// is the last second of its minute. The UTC fields are a FILETIME's, which
// count no leap seconds.
TEST(SystemTimeToTzSpecificLocalTime, SubtractsTheLeapSecondsOfAZoneThatCountsThem)
{
    if (!ZoneIsInstalled("right/UTC"))
        GTEST_SKIP() << "the right/ zones are not installed here (Debian's tzdata-legacy has them)";
    const LocalCase cases[] = {
        {"right/UTC", {1970, 1, 0, 1, 0, 0, 0, 0}, SYSTEMTIME{1970, 1, 4, 1, 0, 0, 0, 0}},
        {"right/UTC", {2017, 1, 0, 1, 0, 0, 10, 0}, SYSTEMTIME{2016, 12, 6, 31, 23, 59, 44, 0}},
        {"right/UTC", {2017, 1, 0, 1, 0, 0, 26, 250}, SYSTEMTIME{2016, 12, 6, 31, 23, 59, 59, 250}},
        {"right/UTC", {2017, 1, 0, 1, 0, 0, 27, 0}, SYSTEMTIME{2017, 1, 0, 1, 0, 0, 0, 0}},
        {"right/Asia/Tokyo", {2015, 7, 0, 1, 0, 0, 0, 0}, SYSTEMTIME{2015, 7, 3, 1, 8, 59, 35, 0}},
        {"right/America/New_York", {2015, 7, 0, 1, 0, 0, 25, 0}, SYSTEMTIME{2015, 6, 2, 30, 19, 59, 59, 0}},
        // The correction that every version of the table gives: no leap second came
        // between 2017 and the end of the newest table (mid-2027). Past that, the
        // C library keeps the last correction, which a newer table may change.
        {"right/UTC", {2027, 1, 0, 1, 0, 0, 27, 0}, SYSTEMTIME{2027, 1, 5, 1, 0, 0, 0, 0}},
    };
    ExpectLocalTimes(cases);
}

TEST(SystemTimeToTzSpecificLocalTime, RejectsAZoneArgument)
{
    alignas(8) const unsigned char storage[256]{};
    const auto *zone_information = reinterpret_cast<const TIME_ZONE_INFORMATION *>(storage);
    const SYSTEMTIME utc{2015, 3, 6, 7, 14, 5, 33, 0};
    SYSTEMTIME local{};
    EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(zone_information, &utc, &local));
}

} // namespace
