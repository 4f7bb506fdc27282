#include "last_error.h"
#include "ticks.h"

#include <cerrno>
#include <climits>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winapi_posix {
namespace {

thread_local DWORD last_error = 0;

HANDLE to_handle(int fd)
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd));
}

// The descriptor behind a handle, or -1 for a value that cannot be one.
int to_fd(HANDLE handle)
{
    const auto value = reinterpret_cast<std::intptr_t>(handle);
    return value >= 0 && value <= INT_MAX ? static_cast<int>(value) : -1;
}

} // namespace

BOOL fail(int error)
{
    last_error = static_cast<DWORD>(error);
    return FALSE;
}

} // namespace winapi_posix

using namespace winapi_posix;

DWORD GetLastError()
{
    return last_error;
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD /*dwShareMode*/,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    if (lpFileName == nullptr) {
        fail(EFAULT);
        return INVALID_HANDLE_VALUE;
    }
    if (dwDesiredAccess != GENERIC_READ || lpSecurityAttributes != nullptr ||
        dwCreationDisposition != OPEN_EXISTING || dwFlagsAndAttributes != 0 || hTemplateFile != nullptr) {
        fail(EINVAL);
        return INVALID_HANDLE_VALUE;
    }

    // O_PATH names the file without opening it: a FIFO's writer is not
    // released, a terminal is not taken, a device's driver is never called.
    // What an open for reading would have refused is then refused here, in the
    // order the kernel's open checks it: read permission for the effective ids,
    // then a socket, then a directory.
    const int fd = open(lpFileName, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        fail(errno);
        return INVALID_HANDLE_VALUE;
    }
    struct stat status {};
    int error = 0;
    if (faccessat(fd, "", R_OK, AT_EMPTY_PATH | AT_EACCESS) != 0 || fstat(fd, &status) != 0)
        error = errno;
    else if (S_ISSOCK(status.st_mode))
        error = ENXIO;
    else if (S_ISDIR(status.st_mode))
        error = EISDIR;
    if (error != 0) {
        close(fd);
        fail(error);
        return INVALID_HANDLE_VALUE;
    }
    return to_handle(fd);
}

BOOL CloseHandle(HANDLE hObject)
{
    const int fd = to_fd(hObject);
    if (fd < 0)
        return fail(EBADF);
    // Linux releases the descriptor even when close reports an error: never retry.
    if (close(fd) != 0)
        return fail(errno);
    return TRUE;
}

BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                 LPFILETIME lpLastWriteTime)
{
    if (lpCreationTime != nullptr || lpLastAccessTime != nullptr)
        return fail(EINVAL);
    const int fd = to_fd(hFile);
    if (fd < 0)
        return fail(EBADF);
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return fail(errno);
    if (lpLastWriteTime == nullptr)
        return TRUE;

    // Before 1601 or past the last tick that 64 bits hold, there is no FILETIME.
    const std::int64_t seconds = status.st_mtim.tv_sec;
    constexpr auto max_seconds =
        static_cast<std::int64_t>(UINT64_MAX / ticks_per_second) - epoch_1601_to_1970;
    if (seconds < -epoch_1601_to_1970 || seconds > max_seconds)
        return fail(EOVERFLOW);
    const auto whole = static_cast<std::uint64_t>(seconds + epoch_1601_to_1970) * ticks_per_second;
    const auto fraction = static_cast<std::uint64_t>(status.st_mtim.tv_nsec) / nanoseconds_per_tick;
    if (fraction > UINT64_MAX - whole)
        return fail(EOVERFLOW);

    *lpLastWriteTime = to_filetime(whole + fraction);
    return TRUE;
}
