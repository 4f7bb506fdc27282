// Bounded formatting: what is written, and the status, for every capacity.
#include <windows.h>

#include <strsafe.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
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

} // namespace
