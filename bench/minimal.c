/* The tool's job, as a minimal C program would do it: the yardstick that
 * bench/fallback_cost.py measures the tool against. The same checks and the
 * same lines, in a few functions on the C library's calls: no Windows calls'
 * stand-in around them. A regular file or a folder is opened through its
 * descriptor's number in the kernel's /proc/self/fd (checked to be procfs),
 * where descriptors are free for that, and closed at once; a symbolic link
 * itself gives ELOOP; the rest, and a file where no open can be made so, are
 * looked at. Where faccessat2 fails (Linux before 5.8, older containers'
 * filters), the older access call checks through /proc when the ids and
 * capabilities agree, and the mode bits decide when not. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* Writes "/proc/self/fd/" and fd's number into name; returns the number. */
static const char *proc_name(int fd, char name[32])
{
    char digits[10];
    int count = 0, at = 14;
    memcpy(name, "/proc/self/fd/", 14);
    for (unsigned value = (unsigned)fd; count == 0 || value != 0; value /= 10)
        digits[count++] = (char)('0' + value % 10);
    while (count > 0)
        name[at++] = digits[--count];
    name[at] = '\0';
    return name + 14;
}

static int in_supplementary_groups(gid_t group)
{
    int count = getgroups(0, NULL);
    if (count <= 0)
        return count;
    gid_t *groups = malloc((size_t)count * sizeof(gid_t));
    if (groups == NULL)
        return -1;
    int listed = getgroups(count, groups), found = listed < 0 ? -1 : 0;
    for (int i = 0; i < listed && found == 0; ++i)
        found = groups[i] == group;
    free(groups);
    return found;
}

/* 0 when the effective ids may read the file, else the error. */
static int read_permission(int fd, const struct stat *st)
{
    if (faccessat(fd, "", R_OK, AT_EMPTY_PATH | AT_EACCESS) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EPERM)
        return errno;
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0)
        return EACCES;
    const uint32_t any = (1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH);
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {{0}};
    uint32_t effective = euid == 0 ? any : 0, permitted = effective;
    if (syscall(SYS_capget, &header, sets) == 0) {
        effective = sets[0].effective & any;
        permitted = sets[0].permitted & any;
    }
    if (ruid == euid && rgid == egid && (ruid == 0 ? permitted : 0) == effective) {
        char name[32];
        struct stat named;
        proc_name(fd, name);
        if (stat(name, &named) == 0 && named.st_dev == st->st_dev && named.st_ino == st->st_ino)
            return access(name, R_OK) == 0 ? 0 : errno;
    }
    if (effective != 0)
        return 0;
    mode_t bit = S_IROTH;
    if (st->st_uid == euid) {
        bit = S_IRUSR;
    } else if (st->st_gid == egid) {
        bit = S_IRGRP;
    } else {
        int member = in_supplementary_groups(st->st_gid);
        if (member < 0)
            return EACCES;
        if (member > 0)
            bit = S_IRGRP;
    }
    return (st->st_mode & bit) != 0 ? 0 : EACCES;
}

/* What the open of a regular file or a folder answers, or -1 where it
 * cannot be made through the kernel's /proc. */
static int open_answer(int fd, const struct stat *st)
{
    int numbers = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (numbers < 0)
        return errno == ENFILE ? ENFILE : -1;
    struct statfs fs;
    int error = -1;
    if (fstatfs(numbers, &fs) == 0 && fs.f_type == 0x9fa0) {
        char name[32];
        int folder = S_ISDIR(st->st_mode);
        int opened = openat(numbers, proc_name(fd, name), O_RDONLY | O_CLOEXEC | O_NOCTTY | (folder ? O_DIRECTORY : 0));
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

static int look(int fd, const struct stat *st)
{
    if (S_ISLNK(st->st_mode))
        return ELOOP;
    int error = read_permission(fd, st);
    if (error != 0)
        return error;
    struct statfs fs;
    int known = fstatfs(fd, &fs) == 0;
    mode_t kind = st->st_mode & S_IFMT;
    if ((kind == S_IFCHR || kind == S_IFBLK) && known && (fs.f_flags & 0x20) && (fs.f_flags & ST_NODEV))
        return EACCES;
    if (kind == S_IFSOCK || (kind == 0 && !(known && fs.f_type == 0x50494446)) ||
        (known && (fs.f_type == 0x09041934 || fs.f_type == 0x5345434d)))
        return ENXIO;
    return kind == S_IFDIR ? EISDIR : 0;
}

int main(int argc, char *argv[])
{
    if (argc != 2) {
        puts("This sample takes a file name as a parameter");
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    tzset();
    int fd = open(argv[1], O_PATH | O_CLOEXEC);
    if (fd < 0) {
        printf("CreateFile failed with %d\n", errno);
        return 0;
    }
    struct stat st;
    int error = fstat(fd, &st) != 0 ? errno : -1;
    if (error < 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        error = open_answer(fd, &st);
    if (error < 0)
        error = look(fd, &st);
    if (error != 0) {
        close(fd);
        printf("CreateFile failed with %d\n", error);
        return 0;
    }
    /* The text made into a buffer, then printed, as the tool's main makes it
     * (the Windows program's StringCchPrintfA, then printf). */
    time_t seconds = st.st_mtim.tv_sec;
    struct tm local;
    char text[260];
    if (localtime_r(&seconds, &local) != NULL &&
        snprintf(text, sizeof text, "%02d/%02d/%d  %02d:%02d", local.tm_mon + 1, local.tm_mday,
                 local.tm_year + 1900, local.tm_hour, local.tm_min) < (int)sizeof text)
        printf("Last write time is: %s\n", text);
    close(fd);
    return 0;
}
