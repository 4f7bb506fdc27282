// Bounded formatting: what is written, and the status, for every capacity.
#include <windows.h>

#include <strsafe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct FormatCase {
    const char *what;
    std::size_t capacity;
    HRESULT status;
    const char *text; // what the buffer then starts with; null: nothing written
};

// The text "03/07/2015  14:05" is 17 characters.
constexpr FormatCase kFormatCases[] = {
    {"room to spare", 260, S_OK, "03/07/2015  14:05"},
    {"exactly enough", 18, S_OK, "03/07/2015  14:05"},
    {"one short", 17, STRSAFE_E_INSUFFICIENT_BUFFER, "03/07/2015  14:0"},
    {"room for the terminator only", 1, STRSAFE_E_INSUFFICIENT_BUFFER, ""},
    {"no room at all", 0, E_INVALIDARG, nullptr},
    {"largest capacity", STRSAFE_MAX_CCH, S_OK, "03/07/2015  14:05"},
    {"top bit set", std::size_t{0x80000000}, E_INVALIDARG, nullptr},
    {"largest size_t", SIZE_MAX, E_INVALIDARG, nullptr},
};

TEST(StringCchPrintfA, FollowsTheStatusTable)
{
    constexpr std::size_t kBufferSize = 300;
    constexpr char kFill = '#';
    for (const FormatCase &c : kFormatCases) {
        SCOPED_TRACE(c.what);
        char buffer[kBufferSize];
        std::memset(buffer, kFill, sizeof buffer);
        // Large capacities are only claimed: the text is short and never reaches past the buffer.
        const HRESULT status =
            StringCchPrintfA(buffer, c.capacity, "%02d/%02d/%d  %02d:%02d", 3, 7, 2015, 14, 5);
        EXPECT_EQ(status, c.status);

        const std::size_t written = c.text == nullptr ? 0 : std::strlen(c.text) + 1;
        if (c.text != nullptr) {
            EXPECT_STREQ(buffer, c.text);
        }
        EXPECT_EQ(std::string(buffer + written, kBufferSize - written),
                  std::string(kBufferSize - written, kFill))
            << "written past the text and its terminator";
    }
}

// The stand-in formats through vsnprintf and cuts the text to the buffer: it
// must give what snprintf gives, whole and cut at every capacity.
TEST(StringCchPrintfA, FormatsAsSnprintfDoes)
{
    // Every format takes an int, an int and a string.
    constexpr const char *kFormats[] = {
        "%02d/%02d/%s", "%d %d %s",   "%3d|%05d|%s|%%", "%0d%000d%s", "%999d%d%s",
        "%-4d|%+d|%s",  "%1000d%d%s", "%d %x %s",       "%.3d%d%s",   "%d%d%5s",
    };
    constexpr int kValues[] = {0, 7, -7, 2015, -30828, INT32_MAX, INT32_MIN};
    for (const char *format : kFormats) {
        for (const int a : kValues) {
            for (const int b : {5, -123}) {
                SCOPED_TRACE(testing::Message() << format << " with " << a << ", " << b);
                std::string whole(2048, '\0');
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                const int length = std::snprintf(whole.data(), whole.size(), format, a, b, "ab");
                ASSERT_GT(length, 0);
                whole.resize(static_cast<std::size_t>(length));
                for (std::size_t capacity = 1; capacity <= whole.size() + 2; ++capacity) {
                    std::string buffer(whole.size() + 8, '#');
                    const HRESULT status = StringCchPrintfA(buffer.data(), capacity, format, a, b, "ab");
#pragma GCC diagnostic pop
                    const std::size_t kept = std::min(capacity - 1, whole.size());
                    EXPECT_EQ(status, kept == whole.size() ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER)
                        << capacity;
                    EXPECT_EQ(buffer.substr(0, kept + 1), whole.substr(0, kept) + '\0') << capacity;
                    EXPECT_EQ(buffer.substr(kept + 1), std::string(buffer.size() - kept - 1, '#'))
                        << capacity;
                }
            }
        }
    }
}

} // namespace
