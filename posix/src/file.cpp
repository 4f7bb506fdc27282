#include "last_error.h"
#include "ticks.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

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

// Whether the permission classes of the file's mode let the effective ids read
// it. Root, which an open does not stop, reads anything.
bool mode_lets_read(const struct stat &status)
{
    const uid_t user = geteuid();
    if (user == 0)
        return true;
    if (status.st_uid == user)
        return (status.st_mode & S_IRUSR) != 0;
    if (status.st_gid == getegid() || group_member(status.st_gid) != 0)
        return (status.st_mode & S_IRGRP) != 0;
    return (status.st_mode & S_IROTH) != 0;
}

// 0 when the effective ids may read the file that fd names, as an open for
// reading would decide it; otherwise the error that says why not.
int read_permission(int fd, const struct stat &status)
{
    if (faccessat(fd, "", R_OK, AT_EMPTY_PATH | AT_EACCESS) == 0)
        return 0;
    // AT_EMPTY_PATH needs faccessat2 (Linux 5.8). Without it the C library
    // gives EINVAL or ENOSYS, and older containers' filters refuse it with EPERM.
    if (errno != EINVAL && errno != ENOSYS && errno != EPERM)
        return errno;

    // The older call checks for the real ids only: where they are not the
    // effective ones (a program started set-user-id), the mode decides.
    if (getuid() != geteuid() || getgid() != getegid())
        return mode_lets_read(status) ? 0 : EACCES;
    // The descriptor's name in /proc leads to the file itself, not to whatever
    // its path names now, and the kernel checks it as an open would. Where that
    // name is not the file (no /proc mounted, as in a bare chroot or container,
    // or something else in its place), the mode decides.
    char name[32]; // 14 characters, a number of at most 10 digits and a NUL
    static_cast<void>(std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd));
    struct stat named {};
    if (stat(name, &named) != 0 || named.st_dev != status.st_dev || named.st_ino != status.st_ino)
        return mode_lets_read(status) ? 0 : EACCES;
    return access(name, R_OK) == 0 ? 0 : errno;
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
    int error = fstat(fd, &status) == 0 ? read_permission(fd, status) : errno;
    if (error == 0 && S_ISSOCK(status.st_mode))
        error = ENXIO;
    else if (error == 0 && S_ISDIR(status.st_mode))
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
