#include "last_error.h"
#include "ticks.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace winapi_posix {
namespace {

// Before main: a write to a pipe whose reader has gone fails with EPIPE, as it
// does on Windows, instead of ending the program by SIGPIPE. The line is lost,
// the exit status stays 0. Here, in the file that CreateFileA is in, so that
// every program that calls it links this too, the static one included. The
// setting is the whole program's, and the programs it starts inherit it, as
// windows.h says.
[[gnu::constructor]] void ignore_broken_pipes()
{
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
}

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

// The status of the file that fd names: fstatat on the empty name is fstat,
// and serves the /proc name below too, with one call bound at start-up.
int status_of(int fd, struct stat &status)
{
    return fstatat(fd, "", &status, AT_EMPTY_PATH);
}

// The real and effective ids, as the fallback compares them.
struct Ids {
    uid_t real_user;
    uid_t effective_user;
    gid_t real_group;
    gid_t effective_group;
};

// The process's ids, or false where the kernel does not give them: the caller
// then denies, rather than read ids it was not given (0 would be root's).
bool ids(Ids &result)
{
    uid_t saved_user = 0;
    gid_t saved_group = 0;
    return getresuid(&result.real_user, &result.effective_user, &saved_user) == 0 &&
           getresgid(&result.real_group, &result.effective_group, &saved_group) == 0;
}

// Whether group is one of the process's supplementary groups: 1 if it is, 0 if
// not, -1 where the list cannot be read (Linux allows NGROUPS_MAX, 65,536).
int in_supplementary_groups(gid_t group)
{
    const int count = getgroups(0, nullptr);
    if (count <= 0)
        return count;
    auto *groups = static_cast<gid_t *>(std::malloc(static_cast<std::size_t>(count) * sizeof(gid_t)));
    if (groups == nullptr)
        return -1;
    // A list that grew since it was counted (another thread's setgroups) fails.
    const int listed = getgroups(count, groups);
    int found = listed < 0 ? -1 : 0;
    for (int i = 0; i < listed && found == 0; ++i) {
        if (groups[i] == group)
            found = 1;
    }
    std::free(groups);
    return found;
}

// The older check, for the real ids, made as access makes it: the C library's
// access makes the kernel's access call, or its faccessat where the
// architecture has none, never faccessat2 (glibc's faccessat tries that one
// first, and gives up on its EPERM).
int read_for_real_ids(const char *name)
{
    return access(name, R_OK);
}

// The capabilities that let a process read a file whatever its mode: either
// one, in the effective set, lets it read (and CAP_DAC_READ_SEARCH search a
// folder), as the kernel's permission check lets it.
constexpr std::uint32_t read_any_file = (1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH);

// Of those two, the ones in the effective and in the permitted set, from
// capget, made through syscall: the C library declares no capget. Where the
// kernel does not give them, effective user 0 counts as holding both, as it
// did before Linux had capabilities, and nobody else as holding either.
struct ReadCapabilities {
    std::uint32_t effective;
    std::uint32_t permitted;
};

ReadCapabilities read_capabilities(const Ids &who)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, sets) != 0) {
        const std::uint32_t held = who.effective_user == 0 ? read_any_file : 0;
        return {held, held};
    }
    return {sets[0].effective & read_any_file, sets[0].permitted & read_any_file};
}

// 0 when the permission classes of the file's mode let the effective ids read
// it, or the effective set holds a capability that reads any file; else
// EACCES, also where the supplementary groups that decide it cannot be read.
// Root without those capabilities (a bounding set without them, securebits'
// noroot, a set-user-id-root program under such a set) is checked against the
// mode like any user, as an open checks it.
int mode_lets_read(const struct stat &status, const Ids &who, const ReadCapabilities &held)
{
    if (held.effective != 0)
        return 0;
    mode_t bit = S_IROTH;
    if (status.st_uid == who.effective_user) {
        bit = S_IRUSR;
    } else if (status.st_gid == who.effective_group) {
        bit = S_IRGRP;
    } else {
        const int member = in_supplementary_groups(status.st_gid);
        if (member < 0)
            return EACCES;
        if (member > 0)
            bit = S_IRGRP;
    }
    return (status.st_mode & bit) != 0 ? 0 : EACCES;
}

// "/proc/self/fd/" and the decimal number of fd, which is not negative.
struct ProcName {
    char text[32]; // 14 characters, at most 10 digits and a NUL

    // The number alone, as the folder /proc/self/fd names it.
    [[nodiscard]] const char *number() const
    {
        return text + 14;
    }
};

ProcName proc_name(int fd)
{
    ProcName name{"/proc/self/fd/"};
    char digits[10];
    int count = 0;
    auto value = static_cast<unsigned>(fd);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char *end = name.text + 14;
    while (count > 0)
        *end++ = digits[--count];
    *end = '\0';
    return name;
}

// Whether name, fd's name in /proc, leads to the file that fd names and that
// status describes: not where no /proc is mounted (a bare chroot or container)
// or something else is in its place.
bool leads_to_the_file(const ProcName &name, const struct stat &status)
{
    struct stat named {};
    return fstatat(AT_FDCWD, name.text, &named, 0) == 0 && named.st_dev == status.st_dev &&
           named.st_ino == status.st_ino;
}

// The permission as read_permission below gives it, where faccessat2 failed.
// Cold, and so laid out apart: the path that faccessat2 serves stays as short
// as with the fallback written inline (a few instructions more a run without).
[[gnu::cold]] int read_permission_without_faccessat2(int fd, const struct stat &status)
{
    Ids who{};
    if (!ids(who))
        return EACCES;
    const ReadCapabilities held = read_capabilities(who);
    // The older call checks for the real ids only: where they are not the
    // effective ones (a program started set-user-id), the mode decides. It
    // also checks with capabilities of its own: a real user 0 with all that
    // it is permitted, any other with none. Where those are not the effective
    // ones (root whose capabilities are permitted but not effective, a user
    // with file capabilities), the mode decides too.
    const std::uint32_t older_call_holds = who.real_user == 0 ? held.permitted : 0;
    if (who.real_user != who.effective_user || who.real_group != who.effective_group ||
        older_call_holds != held.effective)
        return mode_lets_read(status, who, held);
    // The descriptor's name in /proc leads to the file itself, not to whatever
    // its path names now, and the kernel checks it as an open would. Where that
    // name is not the file, the mode decides.
    const ProcName name = proc_name(fd);
    if (!leads_to_the_file(name, status))
        return mode_lets_read(status, who, held);
    return read_for_real_ids(name.text) == 0 ? 0 : errno;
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
    return read_permission_without_faccessat2(fd, status);
}

// File system magic numbers, as statfs gives them in f_type.
constexpr std::uint32_t anonymous_inode_file_system = 0x09041934;
constexpr std::uint32_t secret_memory_file_system = 0x5345434d;
constexpr std::uint32_t pidfd_file_system = 0x50494446; // Linux 6.9
// statfs's f_flags holds the mount's flags where this bit is set (Linux 2.6.36).
constexpr unsigned long mount_flags_valid = 0x0020;

// 0 when an open for reading would go past the permission check for the file
// that fd names, else the error it gives. The open's other refusals, which the
// look through O_PATH does not meet:
// - a device node on a mount without devices (nodev) is refused with EACCES,
//   to root too;
// - a socket, and a kernel object that has no open of its own, named through
//   /proc/PID/fd/N, give ENXIO.
// Which kernel objects open was tried (Linux 6.x and 7.x), comparing an open
// for reading of /proc/self/fd/N with what fstat and fstatfs say of the O_PATH
// look. An eventfd, timerfd, signalfd, epoll, inotify, fanotify, userfaultfd,
// io_uring, perf event, BPF map and file system context, all on the anonymous
// inode file system (0x09041934) with no file type in their mode, give ENXIO;
// so does a memfd_secret's, a regular file on a file system of its own. An
// inode of the anonymous inode file system has no open, whatever its mode:
// one with a file type of its own (KVM's guest_memfd is a regular file there)
// is refused too. A pidfd has no file type either, but on the pidfd file
// system (Linux 6.9; before, an anonymous inode) it opens; so do a memfd, a
// pipe's ends, a namespace and a detached mount tree, which have a type. So:
// the anonymous inode and secret memory file systems refuse, and so does no
// file type, but on the pidfd file system. fstatfs on an O_PATH descriptor
// needs Linux 3.12: where it fails, devices on nodev mounts, secret memory and
// the anonymous inodes with a type go unseen, and every object with no file
// type is refused (there is no pidfd file system there either).
// Unseen too: a nodev that a mount's superblock holds, not the mount itself,
// as a file system mounted in a user namespace other than the first one gets
// (its devices are refused by the open, but statfs's f_flags shows the
// mount's flags only).
int open_refusal(int fd, const struct stat &status)
{
    struct statfs file_system {};
    const bool known = fstatfs(fd, &file_system) == 0;
    const auto type = static_cast<std::uint32_t>(file_system.f_type);
    const auto flags = static_cast<unsigned long>(file_system.f_flags);
    const mode_t kind = status.st_mode & S_IFMT;
    if ((kind == S_IFCHR || kind == S_IFBLK) && known && (flags & mount_flags_valid) != 0 &&
        (flags & ST_NODEV) != 0)
        return EACCES;
    if (kind == S_IFSOCK || (kind == 0 && !(known && type == pidfd_file_system)) ||
        (known && (type == anonymous_inode_file_system || type == secret_memory_file_system)))
        return ENXIO;
    return 0;
}

// The magic number of the kernel's /proc (procfs), as statfs gives it in f_type.
constexpr std::uint32_t proc_file_system = 0x9fa0;

// What an open for reading answers, for a regular file or a folder, made on
// the file that fd names through its number in the kernel's /proc/self/fd,
// which leads to that very file, not to whatever its path names by now; the
// new descriptor is closed at once, and nothing is read. The open, not a look,
// is the question the tool answers (the Windows program's CreateFile opens the
// file too), so that every refusal of the kernel's is met: the permission bits
// and access lists, and what no look sees, as a Landlock sandbox (which
// refuses a folder's read on its own right), an LSM's policy, an on-access
// scanner's fanotify denial, an fscrypt folder whose key is gone, or root
// whose capabilities are not effective. A folder that opens gives EISDIR, as
// the look gives it. The open has the effects of any reader's open: inotify's
// IN_OPEN, a scanner's scan, and the break of a write lease that another
// process holds, for which it waits as any reader's open waits (up to
// /proc/sys/fs/lease-break-time, after which the kernel takes the lease away),
// rather than answer at once with EWOULDBLOCK a question that the lease's
// holder answers in a moment: O_NONBLOCK would not spare the holder its break.
// The folder of numbers is opened once and checked to be procfs, and the open
// goes through it by number (openat): no name is looked up again between the
// check and the open, so a /proc that is not the kernel's (a tmpfs with links
// in it, changed at any moment) is never opened through, and nothing else (a
// FIFO, whose open would wait) is opened in the file's place.
// no_answer where that /proc is not there (no /proc, another file system in
// its place) and where no descriptor is free for the folder of numbers or the
// open (EMFILE: a limit of ulimit -n 4 or 5 leaves the tool one or two, and
// the O_PATH name takes one; a reader's own open would need only that one):
// the look decides then. ENFILE, the system's table of open files full, is the
// answer: a reader's open would meet it too.
constexpr int no_answer = -1;

int open_answer(int fd, const struct stat &status)
{
    const int numbers = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (numbers < 0)
        return errno == ENFILE ? ENFILE : no_answer;
    struct statfs file_system {};
    int error = no_answer;
    if (fstatfs(numbers, &file_system) == 0 &&
        static_cast<std::uint32_t>(file_system.f_type) == proc_file_system) {
        const bool folder = S_ISDIR(status.st_mode);
        const int opened = openat(numbers, proc_name(fd).number(),
                                  O_RDONLY | O_CLOEXEC | O_NOCTTY | (folder ? O_DIRECTORY : 0));
        if (opened >= 0) {
            close(opened);
            error = folder ? EISDIR : 0;
        } else if (errno != EMFILE) {
            error = errno;
        }
    }
    close(numbers);
    return error;
}

// The look through O_PATH, for what is not a regular file or a folder, and for
// those where /proc gives no open of them: what an open for reading would have
// refused is refused here, in the order the kernel's open checks it: a
// symbolic link, then read permission for the effective ids, then a device on
// a nodev mount, then a socket or another object with no open, then a
// directory. A symbolic link itself is named only through /proc/PID/fd/N of an
// O_PATH | O_NOFOLLOW descriptor (the tool's O_PATH follows every other); its
// open gives ELOOP before any other check, to root too.
int look(int fd, const struct stat &status)
{
    if (S_ISLNK(status.st_mode))
        return ELOOP;
    int error = read_permission(fd, status);
    if (error == 0)
        error = open_refusal(fd, status);
    if (error == 0 && S_ISDIR(status.st_mode))
        error = EISDIR;
    return error;
}

// 0 when the file may be read as the tool reads it, else the error that an
// open for reading gives. A regular file or a folder is opened (open_answer);
// a FIFO, a device or a socket never is, since an open there has effects of
// its own: a FIFO's writer would be released, a terminal taken, a driver
// called.
int answer(int fd, const struct stat &status)
{
    if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
        const int error = open_answer(fd, status);
        if (error != no_answer)
            return error;
    }
    return look(fd, status);
}

} // namespace

BOOL fail(int error)
{
    errno = error;
    return FALSE;
}

} // namespace winapi_posix

using namespace winapi_posix;

DWORD GetLastError()
{
    return static_cast<DWORD>(errno);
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

    // The time zone is loaded now, while a descriptor is free to read its file
    // with: loaded later, with the one taken below held, it would fail where
    // the limit leaves just one (ulimit -n 4), and the C library would fall
    // back to UTC without a word. Where even this load finds no descriptor,
    // the open below finds none either and fails with EMFILE: a run shows the
    // zone it was asked for or that error, never another zone.
    tzset();

    // O_PATH names the file without opening it: a FIFO's writer is not
    // released, a terminal is not taken, a device's driver is never called.
    // A regular file or a folder is then opened through that name, and the
    // rest is looked at (answer, above).
    const int fd = open(lpFileName, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        fail(errno);
        return INVALID_HANDLE_VALUE;
    }
    struct stat status {};
    const int error = status_of(fd, status) == 0 ? answer(fd, status) : errno;
    if (error != 0) {
        close(fd);
        fail(error);
        return INVALID_HANDLE_VALUE;
    }
    // Windows gives 0 after a CreateFile that opens an existing file: what a
    // refused faccessat2, or a look in a /proc that is not there, left in errno
    // goes.
    errno = 0;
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
    if (status_of(fd, status) != 0)
        return fail(errno);
    if (lpLastWriteTime == nullptr)
        return TRUE;

    std::uint64_t ticks = 0;
    if (!posix_time_to_ticks(status.st_mtim.tv_sec, status.st_mtim.tv_nsec, ticks))
        return fail(EOVERFLOW);
    *lpLastWriteTime = to_filetime(ticks);
    return TRUE;
}
