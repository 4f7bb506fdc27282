/* The tool's job, as a minimal C program would do it: the yardstick that
 * bench/fallback_cost.py measures the tool against. The same checks and the
 * same lines, in one function on the C library's calls: no Windows calls'
 * stand-in around them, and no fallback for kernels without faccessat2. A
 * regular file or a folder is opened through its descriptor's number in the
 * kernel's /proc/self/fd (checked to be procfs), where descriptors are free
 * for that, and closed at once; a symbolic link itself gives ELOOP; the rest,
 * and a file where no open can be made so, are looked at. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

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
    struct statfs fs;
    int error = 0;
    int answered = 0; /* by the open of a regular file */
    if (fstat(fd, &st) != 0) {
        error = errno;
        answered = 1;
    } else if (S_ISLNK(st.st_mode)) {
        error = ELOOP;
        answered = 1;
    } else if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        int numbers = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (numbers < 0 && errno == ENFILE) {
            error = ENFILE;
            answered = 1;
        } else if (numbers >= 0) {
            if (fstatfs(numbers, &fs) == 0 && fs.f_type == 0x9fa0) {
                char name[12], digits[10];
                int count = 0, at = 0;
                for (unsigned value = (unsigned)fd; count == 0 || value != 0; value /= 10)
                    digits[count++] = (char)('0' + value % 10);
                while (count > 0)
                    name[at++] = digits[--count];
                name[at] = '\0';
                int folder = S_ISDIR(st.st_mode);
                int opened = openat(numbers, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | (folder ? O_DIRECTORY : 0));
                if (opened >= 0) {
                    close(opened);
                    error = folder ? EISDIR : 0;
                    answered = 1;
                } else if (errno != EMFILE) {
                    error = errno;
                    answered = 1;
                }
            }
            close(numbers);
        }
    }
    if (!answered && faccessat(fd, "", R_OK, AT_EMPTY_PATH | AT_EACCESS) != 0) {
        error = errno;
    } else if (!answered) {
        int known = fstatfs(fd, &fs) == 0;
        mode_t kind = st.st_mode & S_IFMT;
        if ((kind == S_IFCHR || kind == S_IFBLK) && known && (fs.f_flags & 0x20) && (fs.f_flags & ST_NODEV))
            error = EACCES;
        else if (kind == S_IFSOCK || (kind == 0 && !(known && fs.f_type == 0x50494446)) ||
                 (known && fs.f_type == 0x5345434d))
            error = ENXIO;
        else if (kind == S_IFDIR)
            error = EISDIR;
    }
    if (error != 0) {
        close(fd);
        printf("CreateFile failed with %d\n", error);
        return 0;
    }
    time_t seconds = st.st_mtim.tv_sec;
    struct tm local;
    if (localtime_r(&seconds, &local) != NULL)
        printf("Last write time is: %02d/%02d/%d  %02d:%02d\n", local.tm_mon + 1, local.tm_mday,
               local.tm_year + 1900, local.tm_hour, local.tm_min);
    close(fd);
    return 0;
}
