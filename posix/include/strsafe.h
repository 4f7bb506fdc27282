// Bounded string formatting as Windows' strsafe.h gives it, provided for POSIX.
#pragma once

#include <cstddef>
#include <cstdint>

using HRESULT = std::int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT STRSAFE_E_INSUFFICIENT_BUFFER = static_cast<HRESULT>(0x8007007A);
constexpr std::size_t STRSAFE_MAX_CCH = 0x7FFFFFFF;

// Formats into pszDest, which holds cchDest characters with the terminator.
// cchDest of 0 or above STRSAFE_MAX_CCH: E_INVALIDARG, nothing written. Text
// longer than cchDest - 1: its first cchDest - 1 characters and a NUL,
// STRSAFE_E_INSUFFICIENT_BUFFER. A formatter error: whatever the formatter
// wrote before it failed, which may be less or nothing, and a NUL in the last
// position, STRSAFE_E_INSUFFICIENT_BUFFER. Otherwise the whole text and a NUL,
// S_OK.
[[gnu::format(printf, 3, 4)]] HRESULT StringCchPrintfA(char *pszDest, std::size_t cchDest,
                                                       const char *pszFormat, ...);
