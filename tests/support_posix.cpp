/*
 * Switches the time zone and makes time-stamped files for tests on POSIX systems. A zone object
 * saves TZ, replaces it and restores it on destruction, so nested ones must end in reverse order.
 * A scratch folder is filled through MakeFile and deleted with its contents; an empty path marks a
 * folder or file that could not be made as asked.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

bool ZoneIsInstalled(const char *zone)
{
    const char *folder = std::getenv("TZDIR");
    const std::string path = std::string(folder != nullptr ? folder : "/usr/share/zoneinfo") + "/" + zone;
    struct stat status {};
    // A folder of zones, such as "America", exists too but is no zone.
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

ScopedZone::ScopedZone(const char *zone)
{
    const char *previous = std::getenv("TZ");
    had_zone_ = previous != nullptr;
    // Copied, because the setenv below may invalidate the string getenv returned. An unset TZ is
    // remembered apart from an empty one.
    if (had_zone_)
        previous_ = previous;
    setenv("TZ", zone, 1);
}

ScopedZone::~ScopedZone()
{
    if (had_zone_)
        setenv("TZ", previous_.c_str(), 1);
    else
        unsetenv("TZ");
}

ScratchDir::ScratchDir()
{
    std::string pattern = ::testing::TempDir() + "lastwrite-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        ADD_FAILURE() << "cannot make a scratch folder from " << pattern;
    else
        path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    if (path_.empty())
        return;
    // Depth first, since remove takes a folder only once it is empty; links are removed, not
    // followed.
    nftw(
        path_.c_str(), [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); },
        16, FTW_DEPTH | FTW_PHYS);
}

std::string ScratchDir::MakeFile(const std::string &name, std::int64_t seconds, long nanoseconds) const
{
    const std::string path = path_ + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create " << path;
        return {};
    }
    // An access time unlike every modification time in the tables: the last
    // second that a FILETIME reaches, its nanoseconds past the last tick there.
    const timespec times[2] = {{1'833'029'933'770, 999'999'999}, {seconds, nanoseconds}};
    const bool set = futimens(fd, times) == 0;
    struct stat status {};
    // Read back, because a file system may round or clamp a stamp and still report success.
    const bool kept = set && fstat(fd, &status) == 0 && status.st_mtim.tv_sec == seconds &&
                      status.st_mtim.tv_nsec == nanoseconds;
    close(fd);
    return kept ? path : std::string{};
}
