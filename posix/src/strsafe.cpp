/*
 * Formats text into a caller's buffer with vsnprintf and reports truncation as a failure.
 */
#include <strsafe.h>

#include <cstdarg>
#include <cstdio>

HRESULT StringCchPrintfA(char *pszDest, std::size_t cchDest, const char *pszFormat, ...)
{
    if (cchDest == 0 || cchDest > STRSAFE_MAX_CCH)
        return E_INVALIDARG;

    va_list args;
    va_start(args, pszFormat);
    const int length = std::vsnprintf(pszDest, cchDest, pszFormat, args);
    va_end(args);

    // The length excludes the terminator, so 5 characters with cchDest 5 are already cut to 4.
    if (length < 0 || static_cast<std::size_t>(length) >= cchDest) {
        // vsnprintf leaves the buffer unspecified on error: terminate it anyway.
        pszDest[cchDest - 1] = '\0';
        return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    return S_OK;
}
