#include <strsafe.h>

#include <cstdarg>
#include <cstdio>

namespace {

// Whether every conversion in format is one that format_plainly makes as
// vsnprintf makes it: %d, with a 0 flag or not and a width of at most three
// digits, a plain %s, and %%. Anything else goes to vsnprintf.
bool plain(const char *format)
{
    for (const char *at = format; *at != '\0'; ++at) {
        if (*at != '%')
            continue;
        ++at;
        if (*at == '%' || *at == 's')
            continue;
        if (*at == '0')
            ++at;
        for (int digits = 0; *at >= '0' && *at <= '9'; ++at) {
            if (++digits > 3)
                return false;
        }
        if (*at != 'd')
            return false;
    }
    return true;
}

// The text as it is made: written into the buffer up to its last character
// but one, counted whole.
struct Text {
    char *buffer;
    std::size_t room;
    std::size_t length;

    void put(char c)
    {
        if (length < room)
            buffer[length] = c;
        ++length;
    }
};

// The formatting of a format that plain accepts, without the C library's
// general machinery (its string stream, its locale's digits and grouping,
// which %d without the ' flag never uses): a twentieth of the instructions.
void format_plainly(Text &text, const char *format, va_list arguments)
{
    for (const char *at = format; *at != '\0'; ++at) {
        if (*at != '%') {
            text.put(*at);
            continue;
        }
        ++at;
        if (*at == '%') {
            text.put('%');
            continue;
        }
        if (*at == 's') {
            const char *string = va_arg(arguments, const char *);
            for (const char *c = string == nullptr ? "(null)" : string; *c != '\0'; ++c)
                text.put(*c);
            continue;
        }
        const bool zeros = *at == '0';
        if (zeros)
            ++at;
        std::size_t width = 0;
        for (; *at != 'd'; ++at)
            width = width * 10 + static_cast<std::size_t>(*at - '0');
        const int value = va_arg(arguments, int);
        // The unsigned negation is defined for every value, INT_MIN's too.
        unsigned magnitude = value < 0 ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
        char digits[10];
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        const std::size_t used = value < 0 ? count + 1 : count;
        for (std::size_t i = used; i < width && !zeros; ++i)
            text.put(' ');
        if (value < 0)
            text.put('-');
        for (std::size_t i = used; i < width && zeros; ++i)
            text.put('0');
        while (count > 0)
            text.put(digits[--count]);
    }
}

} // namespace

HRESULT StringCchPrintfA(char *pszDest, std::size_t cchDest, const char *pszFormat, ...)
{
    if (cchDest == 0 || cchDest > STRSAFE_MAX_CCH)
        return E_INVALIDARG;

    va_list args;
    va_start(args, pszFormat);
    if (plain(pszFormat)) {
        Text text{pszDest, cchDest - 1, 0};
        format_plainly(text, pszFormat, args);
        va_end(args);
        pszDest[text.length < cchDest ? text.length : cchDest - 1] = '\0';
        return text.length < cchDest ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    const int length = std::vsnprintf(pszDest, cchDest, pszFormat, args);
    va_end(args);

    if (length < 0 || static_cast<std::size_t>(length) >= cchDest) {
        // vsnprintf leaves the buffer unspecified on error: terminate it anyway.
        pszDest[cchDest - 1] = '\0';
        return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    return S_OK;
}
