/* The tool's job, as a minimal C program would do it: the yardstick that
 * bench/fallback_cost.py measures the tool against. The same checks and the
 * same lines, in one function on the C library's calls: no Windows calls'
 * stand-in around them, and no fallback for kernels without faccessat2. */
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
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (faccessat(fd, "", R_OK, AT_EMPTY_PATH | AT_EACCESS) != 0)
        error = errno;
    else {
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
