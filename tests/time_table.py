"""The time stamps, zones and lines that the Linux and the Windows program must both print.

A row is (what, seconds since 1970, nanoseconds, zone, expected), where expected
is the time text, None for no line at all, DATE_SAYS for what GNU date prints for
that stamp and zone here, or Differs(posix, windows) where the two builds rightly
disagree; each such row says why. No expectation depends on the day the tests
run, nor on the zone database's version where its releases differ.
"""

import os
from typing import NamedTuple, Optional


class Differs(NamedTuple):
    posix: Optional[str]
    windows: Optional[str]


# What GNU date prints for the row's stamp in its zone, with the zone database
# installed here: for the rows whose answer that database decides, and whose
# versions differ on it.
DATE_SAYS = "what GNU date says"

FIRST = -11_644_473_600  # 1601-01-01 00:00:00 UTC, the first tick
LAST = 910_692_730_085  # 30828-09-14 02:48:05 UTC ...
LAST_NS = 477_580_700  # ... .4775807, the last tick a calendar holds
MARCH_7_2015 = 1_425_737_133  # 2015-03-07 14:05:33 UTC

ROWS = [
    # The whole range in UTC, its ends, and one tick past each.
    ("first tick", FIRST, 0, "UTC", "01/01/1601  00:00"),
    ("one tick before the first", FIRST - 1, 999_999_900, "UTC", None),
    ("last tick", LAST, LAST_NS, "UTC", "09/14/30828  02:48"),
    ("one tick past the last", LAST, LAST_NS + 100, "UTC", None),
    ("a plain write", MARCH_7_2015, 0, "UTC", "03/07/2015  14:05"),
    ("never rounded up", 1_425_772_799, 999_999_900, "UTC", "03/07/2015  23:59"),
    ("midnight", 1_425_772_800, 0, "UTC", "03/08/2015  00:00"),
    ("POSIX epoch", 0, 0, "UTC", "01/01/1970  00:00"),
    ("just before the POSIX epoch", -1, 0, "UTC", "12/31/1969  23:59"),
    ("leap day of a leap century", 951_827_696, 0, "UTC", "02/29/2000  12:34"),
    ("leap day of 2400", 13_574_606_400, 0, "UTC", "02/29/2400  12:00"),
    # Where a 32-bit time_t ends, on either side, and where an unsigned one would.
    ("last 32-bit time_t", 2_147_483_647, 0, "UTC", "01/19/2038  03:14"),
    ("past 32-bit time_t", 2_147_483_648, 0, "UTC", "01/19/2038  03:14"),
    ("past 32-bit unsigned time_t", 2**32, 0, "UTC", "02/07/2106  06:28"),
    ("before 32-bit time_t", -(2**31) - 1, 0, "UTC", "12/13/1901  20:45"),
    ("last four-digit year", 253_402_300_799, 0, "UTC", "12/31/9999  23:59"),
    ("first five-digit year", 253_402_300_800, 0, "UTC", "01/01/10000  00:00"),
    ("largest FILETIME", 1_833_029_933_770, 955_161_500, "UTC", None),
    # Wine wraps a stamp past the largest FILETIME, and reads one past what its
    # conversion takes as 1970; no FILETIME holds either, so the POSIX build
    # prints nothing.
    ("one tick past the largest FILETIME", 1_833_029_933_770, 955_161_600, "UTC",
     Differs(None, "01/01/1601  00:00")),
    ("far past any FILETIME", 2**62, 0, "UTC", Differs(None, "01/01/1970  00:00")),
    # Fixed zones at both extremes: local results that stay in the range, and
    # those that leave it.
    ("first tick, far east", FIRST, 0, "Etc/GMT-14", "01/01/1601  14:00"),
    ("last tick, far east", LAST, LAST_NS, "Etc/GMT-14", None),
    ("last local tick, far east", LAST - 14 * 3600, LAST_NS, "Etc/GMT-14", "09/14/30828  02:48"),
    ("the next local day, far east", MARCH_7_2015, 0, "Etc/GMT-14", "03/08/2015  04:05"),
    ("first tick, far west", FIRST, 0, "Etc/GMT+12", None),
    ("first local tick, far west", FIRST + 12 * 3600, 0, "Etc/GMT+12", "01/01/1601  00:00"),
    ("last tick, far west", LAST, LAST_NS, "Etc/GMT+12", "09/13/30828  14:48"),
    ("a plain write, far west", MARCH_7_2015, 0, "Etc/GMT+12", "03/07/2015  02:05"),
    # Daylight saving under the rules in force since 2007: both seasons, and the
    # last minute before each switch and the first after it.
    ("New York winter", 1_421_323_200, 0, "America/New_York", "01/15/2015  07:00"),
    ("New York summer", 1_436_961_600, 0, "America/New_York", "07/15/2015  08:00"),
    ("New York before spring", 1_425_797_999, 0, "America/New_York", "03/08/2015  01:59"),
    ("New York after spring", 1_425_798_000, 0, "America/New_York", "03/08/2015  03:00"),
    ("New York before autumn", 1_446_357_599, 0, "America/New_York", "11/01/2015  01:59"),
    ("New York after autumn", 1_446_357_600, 0, "America/New_York", "11/01/2015  01:00"),
    ("New York in 2100", 4_118_083_200, 0, "America/New_York", "06/30/2100  20:00"),
    # Past 2038 the zone database's rule for the future, not its table, applies.
    ("New York before spring 2040", 2_215_061_999, 0, "America/New_York", "03/11/2040  01:59"),
    ("New York after spring 2040", 2_215_062_000, 0, "America/New_York", "03/11/2040  03:00"),
    ("New York before autumn 2040", 2_235_621_599, 0, "America/New_York", "11/04/2040  01:59"),
    ("New York after autumn 2040", 2_235_621_600, 0, "America/New_York", "11/04/2040  01:00"),
    # Windows applies a zone's present rules to every year; the zone database
    # keeps its history: daylight saving began in April until 2006.
    ("New York under the old rules", 1_143_892_800, 0, "America/New_York",
     Differs("04/01/2006  07:00", "04/01/2006  08:00")),
    # A moment before 1970 takes the offset of the second it falls in, whole
    # seconds counted toward the past: half a second before daylight saving
    # began in 1967 is still standard time. Windows, with today's rules, is in
    # daylight saving there.
    ("New York half a second before spring 1967", -84_387_601, 500_000_000, "America/New_York",
     Differs("04/30/1967  01:59", "04/30/1967  02:59")),
    # Before standard time the zone database keeps local mean time.
    ("New York local mean time", -5_364_662_400, 0, "America/New_York",
     Differs("12/31/1799  19:03", "12/31/1799  19:00")),
    # Since 1996 for Berlin.
    ("Berlin before spring", 1_427_590_799, 0, "Europe/Berlin", "03/29/2015  01:59"),
    ("Berlin after spring", 1_427_590_800, 0, "Europe/Berlin", "03/29/2015  03:00"),
    ("Berlin before autumn", 1_445_734_799, 0, "Europe/Berlin", "10/25/2015  02:59"),
    ("Berlin after autumn", 1_445_734_800, 0, "Europe/Berlin", "10/25/2015  02:00"),
    ("Berlin's double summer time of 1945", -775_872_000, 0, "Europe/Berlin",
     Differs("06/01/1945  03:00", "06/01/1945  02:00")),
    ("Berlin local mean time", -5_364_662_400, 0, "Europe/Berlin",
     Differs("01/01/1800  00:53", "01/01/1800  01:00")),
    # Since 2008 for Sydney, whose summer is in January.
    ("Sydney summer", 1_421_280_000, 0, "Australia/Sydney", "01/15/2015  11:00"),
    ("Sydney winter", 1_436_918_400, 0, "Australia/Sydney", "07/15/2015  10:00"),
    ("Sydney before autumn", 1_428_163_199, 0, "Australia/Sydney", "04/05/2015  02:59"),
    ("Sydney after autumn", 1_428_163_200, 0, "Australia/Sydney", "04/05/2015  02:00"),
    ("Sydney before spring", 1_443_887_999, 0, "Australia/Sydney", "10/04/2015  01:59"),
    ("Sydney after spring", 1_443_888_000, 0, "Australia/Sydney", "10/04/2015  03:00"),
    # Half- and quarter-hour offsets.
    ("Kolkata, the next local day", 1_433_188_800, 0, "Asia/Kolkata", "06/02/2015  01:30"),
    ("Kolkata local mean time", -2_208_988_800, 0, "Asia/Kolkata",
     Differs("01/01/1900  05:21", "01/01/1900  05:30")),
    ("Kathmandu", 1_433_116_800, 0, "Asia/Kathmandu", "06/01/2015  05:45"),
    ("Kathmandu before 1986, at +05:30", 315_532_800, 0, "Asia/Kathmandu",
     Differs("01/01/1980  05:30", "01/01/1980  05:45")),
    # Lord Howe Island: standard time at +10:30, daylight saving at +11:00, half
    # an hour on. Windows' own data for the zone has that half hour; Wine 8
    # derives the zone from TZ with a daylight shift of a whole hour instead, and
    # shows its summer half an hour ahead.
    ("Lord Howe winter", 1_436_918_400, 0, "Australia/Lord_Howe", "07/15/2015  10:30"),
    ("Lord Howe summer", MARCH_7_2015, 0, "Australia/Lord_Howe", Differs("03/08/2015  01:05", "03/08/2015  01:35")),
    # The right/ zones count the leap seconds inserted since 1972, as a clock
    # that counts them needs: the C library subtracts them (27 s by 2017), and a
    # leap second itself, :60, belongs to the minute it ends. Windows counts no
    # leap seconds in a zone, and Wine takes only the zone's offset from TZ: a
    # stamp whose seconds are below the correction shows the next minute there.
    # Wine derives that offset from the zone's rules for the year it runs in,
    # and the right/ files of tzdata 2026f and later carry no rule past the end
    # of their leap-second table (mid-2027), so a right/ zone with daylight
    # saving shows under Wine whatever offset its last transition left: the
    # zones here have none, west of Greenwich too.
    ("leap-second zone before 1972", 0, 0, "right/UTC", "01/01/1970  00:00"),
    ("leap-second zone, 2015's leap second", 1_435_708_825, 0, "right/UTC",
     Differs("06/30/2015  23:59", "07/01/2015  00:00")),
    ("leap-second zone, seconds below 2015's correction", 1_435_708_800, 0, "right/UTC",
     Differs("06/30/2015  23:59", "07/01/2015  00:00")),
    ("leap-second zone, 2016's leap second", 1_483_228_826, 0, "right/UTC",
     Differs("12/31/2016  23:59", "01/01/2017  00:00")),
    ("leap-second zone, seconds below 2016's correction", 1_483_228_810, 0, "right/UTC",
     Differs("12/31/2016  23:59", "01/01/2017  00:00")),
    ("leap-second zone, after 2016's leap second", 1_483_228_827, 0, "right/UTC", "01/01/2017  00:00"),
    ("leap-second zone, west", 1_483_228_810, 0, "right/Etc/GMT+5",
     Differs("12/31/2016  18:59", "12/31/2016  19:00")),
    ("leap-second zone, east", 1_435_708_800, 0, "right/Asia/Tokyo",
     Differs("07/01/2015  08:59", "07/01/2015  09:00")),
    # The leap seconds to come after the table expires are not known yet: the
    # C library keeps the last correction, and a newer table may hold more.
    ("leap-second zone, last tick", LAST, LAST_NS, "right/UTC", Differs(DATE_SAYS, "09/14/30828  02:48")),
]


def zone_is_installed(zone):
    """Whether the zone database here has `zone`: newer Debian ships the right/ zones apart, in tzdata-legacy."""
    return os.path.isfile(os.path.join(os.environ.get("TZDIR", "/usr/share/zoneinfo"), zone))
