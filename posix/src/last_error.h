// The error number behind GetLastError: errno itself, which is the thread's
// own, as Windows keeps a thread's last error. A thread storage of the
// stand-in's own would cost every program a thread-local block to set up at
// start (some 200 instructions of the dynamic loader's, and __tls_get_addr).
#pragma once

#include <windows.h>

namespace winapi_posix {

// Records error as the failure of the current call, in errno; returns FALSE
// so that a failing call can end with `return fail(errno);`.
BOOL fail(int error);

} // namespace winapi_posix
