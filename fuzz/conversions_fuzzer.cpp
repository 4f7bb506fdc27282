// Fuzzes the stand-in's calendar conversions and its bounded formatter with
// arbitrary ticks, calendar fields, capacities and zones. Beyond "no crash" it
// checks what each call promises: fields within their ranges on success, the
// exact status table of the formatter, a text of 17 or 18 characters that
// reads back to the same minute.
#include <windows.h>

#include <strsafe.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>
#include <system_error>

namespace {

using namespace std::chrono;

constexpr const char *kZones[] = {"UTC",
                                  "America/New_York",
                                  "Europe/Berlin",
                                  "Australia/Lord_Howe",
                                  "Asia/Kathmandu",
                                  "Pacific/Kiritimati",
                                  "Etc/GMT+12",
                                  "Etc/GMT-14",
                                  "right/UTC",
                                  "right/Asia/Tokyo"};
constexpr char kFormat[] = "%02d/%02d/%d  %02d:%02d";
constexpr std::uint64_t kTicksPerSecond = 10'000'000;
constexpr std::uint64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr std::int64_t kMaxShift = std::int64_t{26} * 3'600 * static_cast<std::int64_t>(kTicksPerSecond);

void Check(bool ok, const char *what)
{
    if (!ok) {
        // The abort is the report: the message, if it cannot be written, is lost.
        static_cast<void>(std::fprintf(stderr, "check failed: %s\n", what));
        std::abort();
    }
}

// Reads the input front to back; past its end every value is 0.
class Reader {
public:
    Reader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    std::uint64_t Take(int bytes)
    {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= std::uint64_t{at_ < size_ ? data_[at_++] : std::uint8_t{0}} << (8 * i);
        return value;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

WORD TakeWord(Reader &in)
{
    return static_cast<WORD>(in.Take(2));
}

bool FieldsInRange(const SYSTEMTIME &t)
{
    const year_month_day date{year{t.wYear}, month{t.wMonth}, day{t.wDay}};
    return t.wYear >= 1601 && t.wYear <= 30828 && date.ok() && t.wHour < 24 && t.wMinute < 60 &&
           t.wSecond < 60 && t.wMilliseconds < 1000;
}

// Ticks since 1601 of fields in range, reckoned here independently of the
// stand-in; unsigned, so that even a wrong year 30828 cannot overflow.
std::uint64_t TicksOf(const SYSTEMTIME &t)
{
    const sys_days date{year{t.wYear} / month{t.wMonth} / day{t.wDay}};
    const auto days_since = static_cast<std::uint64_t>((date - sys_days{year{1601} / January / 1}).count());
    const std::uint64_t seconds =
        days_since * 86'400 + std::uint64_t{t.wHour} * 3'600 + std::uint64_t{t.wMinute} * 60 + t.wSecond;
    return seconds * kTicksPerSecond + std::uint64_t{t.wMilliseconds} * 10'000;
}

// Reads "MM/DD/YYYY  hh:mm" back into a time's fields; false where the text is
// not of that form.
bool ReadBack(std::string_view text, SYSTEMTIME &minute)
{
    constexpr std::string_view kAfter[] = {"/", "/", "  ", ":", ""};
    WORD *const fields[] = {&minute.wMonth, &minute.wDay, &minute.wYear, &minute.wHour, &minute.wMinute};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *fields[i]);
        if (error != std::errc{})
            return false;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (!text.starts_with(kAfter[i]))
            return false;
        text.remove_prefix(kAfter[i].size());
    }
    return text.empty();
}

// The signed difference a - b of two tick counts.
std::int64_t Shift(std::uint64_t a, std::uint64_t b)
{
    return static_cast<std::int64_t>(a - b);
}

void CheckWeekday(const SYSTEMTIME &t)
{
    const weekday wd{sys_days{year{t.wYear} / month{t.wMonth} / day{t.wDay}}};
    Check(t.wDayOfWeek == wd.c_encoding(), "the day of the week matches the date");
}

// Formats `t` within `capacity` into a buffer with guard bytes around it and
// checks the status table; returns the text when it fitted, else null.
const char *CheckFormat(const SYSTEMTIME &t, std::size_t capacity, char (&buffer)[64])
{
    constexpr char kFill = '\x5a';
    std::memset(buffer, kFill, sizeof buffer);
    char whole[128];
    const int length =
        std::snprintf(whole, sizeof whole, kFormat, t.wMonth, t.wDay, t.wYear, t.wHour, t.wMinute);
    Check(length > 0 && static_cast<std::size_t>(length) < sizeof buffer, "the reference text fits");

    const HRESULT status =
        StringCchPrintfA(buffer, capacity, kFormat, t.wMonth, t.wDay, t.wYear, t.wHour, t.wMinute);
    std::size_t touched = 0;
    if (capacity == 0 || capacity > STRSAFE_MAX_CCH) {
        Check(status == E_INVALIDARG, "a capacity of 0 or past the maximum is an invalid argument");
    } else if (static_cast<std::size_t>(length) < capacity) {
        Check(status == S_OK, "a text that fits succeeds");
        Check(std::strcmp(buffer, whole) == 0, "the whole text is written");
        touched = static_cast<std::size_t>(length) + 1;
    } else {
        Check(status == STRSAFE_E_INSUFFICIENT_BUFFER, "a text that does not fit is reported");
        Check(buffer[capacity - 1] == '\0', "a cut text ends in a NUL in the last position");
        Check(std::strncmp(buffer, whole, capacity - 1) == 0, "a cut text is the text's beginning");
        touched = capacity;
    }
    for (std::size_t i = touched; i < sizeof buffer; ++i)
        Check(buffer[i] == kFill, "nothing is written past the text or the capacity");
    return status == S_OK ? buffer : nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Reader in(data, size);
    const std::uint64_t ticks = in.Take(8);
    SYSTEMTIME fields{};
    for (WORD *field : {&fields.wYear, &fields.wMonth, &fields.wDayOfWeek, &fields.wDay, &fields.wHour,
                        &fields.wMinute, &fields.wSecond, &fields.wMilliseconds})
        *field = TakeWord(in);
    // Capacities beyond the buffer are only ever ones the formatter must refuse.
    const std::uint64_t raw_capacity = in.Take(8);
    const std::size_t capacity = raw_capacity > STRSAFE_MAX_CCH ? raw_capacity : raw_capacity % 64;
    setenv("TZ", kZones[in.Take(1) % std::size(kZones)], 1);

    // A FILETIME to its UTC calendar form, on every tick the calendar holds.
    const FILETIME file_time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{};
    const bool converted = FileTimeToSystemTime(&file_time, &utc) != FALSE;
    Check(converted == (ticks <= INT64_MAX), "exactly the ticks without the top bit convert");
    if (converted) {
        Check(FieldsInRange(utc), "the UTC fields are in range");
        CheckWeekday(utc);
        Check(TicksOf(utc) == ticks - ticks % 10'000, "the UTC fields give the ticks back");
    }

    // Arbitrary fields to local time: only valid ones convert, by whole seconds.
    SYSTEMTIME local{};
    if (SystemTimeToTzSpecificLocalTime(nullptr, &fields, &local)) {
        Check(FieldsInRange(fields), "only valid fields convert");
        Check(FieldsInRange(local), "the local fields are in range");
        CheckWeekday(local);
        const std::int64_t shift = Shift(TicksOf(local), TicksOf(fields));
        Check(shift % static_cast<std::int64_t>(kTicksPerSecond) == 0 && shift > -kMaxShift &&
                  shift < kMaxShift,
              "local time differs from UTC by whole seconds, less than 26 hours");
    }

    char buffer[64];
    CheckFormat(fields, capacity, buffer);

    // The tool's road: ticks to the local text, and the text back to the same minute.
    if (converted && SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
        const char *text = CheckFormat(local, sizeof buffer, buffer);
        Check(text != nullptr, "the local text fits 64 characters");
        const std::size_t length = std::strlen(text);
        Check(length == (local.wYear > 9999 ? 18U : 17U),
              "the text is 17 characters, 18 for a five-digit year");
        SYSTEMTIME minute{};
        Check(ReadBack(text, minute), "the text reads back");
        Check(FieldsInRange(minute), "the text's fields are in range");
        // The minute's first tick, moved back by the zone's shift, is at most a
        // minute before the write.
        // A zone's shift may carry seconds (local mean time), so that start may
        // fall before 1601: reckon it signed.
        const std::int64_t back =
            static_cast<std::int64_t>(TicksOf(minute)) - Shift(TicksOf(local), TicksOf(utc));
        const auto written = static_cast<std::int64_t>(ticks);
        Check(back <= written && written - back < static_cast<std::int64_t>(kTicksPerMinute),
              "the text is the minute the write fell in");
    }
    return 0;
}
