// The per-thread error number behind GetLastError.
#pragma once

#include <windows.h>

namespace winapi_posix {

// Records errno's number as the failure of the current call; returns FALSE so
// that a failing call can end with `return fail(errno);`.
BOOL fail(int error);

} // namespace winapi_posix
