// The Windows types, constants and calls that lastwrite uses, provided for POSIX.
// Types keep their Windows widths on every data model, so that, say, a DWORD is
// 32 bits on LP64 too. Only what the tool calls is here.
//
// Linking the stand-in changes one process-wide setting: before main, a
// constructor in its file.cpp sets SIGPIPE to be ignored, so that a write to a
// pipe whose reader has gone fails with EPIPE, as on Windows, instead of ending
// the program. That holds for the whole of every program that links it, and
// programs it starts inherit it (an ignored signal stays ignored across exec).
#pragma once

#include <cstddef>
#include <cstdint>

using BOOL = int;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using HANDLE = void *;
using LPSTR = char *;
using LPCSTR = const char *;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME *;

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME *;

// Only ever passed as null: the stand-ins reject anything else.
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES *;
struct TIME_ZONE_INFORMATION;

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD OPEN_EXISTING = 3;

// A handle here is a file descriptor; -1, all bits set, is no file. A macro, as
// on Windows, since no cast to a pointer can be constexpr.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

// Gives a handle to an existing file from which its time stamps can be read,
// never creating or truncating it. A regular file is opened for reading once,
// through its descriptor's name in /proc, and closed at once: the handle is
// the open's answer, every refusal of the kernel's included (a sandbox's, a
// scanner's, an encrypted folder's), and a write lease held by another process
// is waited for, as any reader's open waits. Anything else is never opened, so
// that a FIFO, a terminal or a device notices nothing, and is refused as an
// open for reading would refuse it: a file the effective ids may not read
// (EACCES), a device node on a nodev mount (EACCES, to root too), a socket or
// a kernel object with no open of its own, such as an eventfd named through
// /proc/PID/fd/N (ENXIO), and a directory (EISDIR), in that order. Without
// faccessat2 (Linux before 5.8), the permission is asked through /proc, or read
// from the mode and the effective capabilities where that cannot be; a regular
// file is looked at in the same way where /proc is not there or no second
// descriptor is free. Loads the time zone first, while a descriptor is free
// for its file.
// Accepts only GENERIC_READ, OPEN_EXISTING, no flags, no security attributes
// and no template; the share mode is accepted and not enforced. Returns
// INVALID_HANDLE_VALUE on failure, with errno's number in GetLastError.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Releases a handle that CreateFileA returned. Returns FALSE on failure.
BOOL CloseHandle(HANDLE hObject);

// The errno number of the last failed call of this stand-in on this thread,
// kept in errno itself. A CreateFileA that succeeds sets errno to 0, as Windows
// gives 0 after a CreateFile that opens an existing file; the other calls that
// succeed leave errno as it was. Any call of the C library in
// between may replace it: a failing one, as a failing Windows call replaces
// the last error, but a successful one too, which may leave errno changed
// where Windows would keep the last error as it was.
DWORD GetLastError();

// Delivers the file's modification time as 100-ns ticks since 1601-01-01 UTC,
// truncated; a nanosecond field out of range (a damaged inode's) stays in its
// second. POSIX keeps no creation time and the tool needs no access time, so
// both must be null. Returns FALSE on failure, EOVERFLOW for a time before 1601
// or past what a FILETIME holds.
BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                 LPFILETIME lpLastWriteTime);

// Calendar form of a FILETIME, in UTC, every field set. Returns FALSE when the
// top bit of the 64-bit value is set: past 30828-09-14 02:48:05.4775807.
BOOL FileTimeToSystemTime(const FILETIME *lpFileTime, LPSYSTEMTIME lpSystemTime);

// Local time of the active zone (TZ, else /etc/localtime) for a UTC calendar
// time, as the C library's localtime_r gives it: the offset that the zone's
// rules give for that moment, less the leap seconds of a zone that counts them,
// and a leap second (:60) as the last second of its minute. The zone
// argument must be null. Returns FALSE for input that is not a valid calendar
// time and for a local time outside the range that FileTimeToSystemTime gives.
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION *lpTimeZoneInformation,
                                     const SYSTEMTIME *lpUniversalTime, LPSYSTEMTIME lpLocalTime);
