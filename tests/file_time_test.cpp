// The stand-in's file calls: what an open accepts, and a modification time read
// as ticks since 1601.
#include "support.h"
#include "ticks.h" // the stand-in's own conversion

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct StampCase {
    const char *what;
    std::int64_t seconds; // since 1970
    long nanoseconds;
    std::optional<std::uint64_t> ticks; // none: no FILETIME holds it
};

constexpr StampCase kStampCases[] = {
    {"POSIX epoch", 0, 0, 116'444'736'000'000'000},
    {"nanoseconds are truncated to ticks", 1'425'737'133, 123'456'789, 130'702'107'331'234'567},
    {"just before the POSIX epoch", -1, 999'999'999, 116'444'735'999'999'999},
    {"first tick", -11'644'473'600, 0, 0},
    {"before 1601", -11'644'473'601, 999'999'999, std::nullopt},
    {"last calendar tick", 910'692'730'085, 477'580'700, INT64_MAX},
    {"one tick past the calendar", 910'692'730'085, 477'580'800, std::uint64_t{1} << 63},
    {"largest FILETIME", 1'833'029'933'770, 955'161'500, UINT64_MAX},
    {"one tick past the largest FILETIME", 1'833'029'933'770, 955'161'600, std::nullopt},
    {"largest time_t", INT64_MAX, 0, std::nullopt},
    {"smallest time_t", INT64_MIN, 0, std::nullopt},
};

TEST(GetFileTime, ReadsTheModificationTimeAsTicks)
{
    const ScratchDir dir;
    std::vector<std::string> unkept;
    for (const StampCase &c : kStampCases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.MakeFile("stamp", c.seconds, c.nanoseconds);
        if (path.empty()) {
            unkept.emplace_back(c.what);
            continue;
        }
        HANDLE file =
            CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "cannot open " << path << ", error " << GetLastError();
            continue;
        }
        FILETIME written{0xDEADBEEF, 0xDEADBEEF};
        const BOOL ok = GetFileTime(file, nullptr, nullptr, &written);
        EXPECT_EQ(ok != FALSE, c.ticks.has_value());
        if (c.ticks) {
            EXPECT_EQ(ToTicks(written), *c.ticks);
        } else {
            EXPECT_EQ(GetLastError(), DWORD{EOVERFLOW});
        }
        EXPECT_TRUE(CloseHandle(file));
    }
    SkipUnkeptStamps(unkept);
}

// The conversion behind GetFileTime, for what no file system here can be made
// to keep: a nanosecond field out of range, as a damaged ext4 inode carries
// it (30 bits there) and the kernel passes it on.
constexpr std::int64_t kSecond59 = 1'425'740'759; // 2015-03-07 15:05:59 UTC

constexpr StampCase kFieldCases[] = {
    {"the last valid nanosecond", kSecond59, 999'999'999, TicksAt(kSecond59, 9'999'999)},
    {"one nanosecond too many: the second's last tick", kSecond59, 1'000'000'000,
     TicksAt(kSecond59, 9'999'999)},
    {"the most an ext4 inode holds", kSecond59, 1'073'741'823, TicksAt(kSecond59, 9'999'999)},
    {"the most a long holds", kSecond59, 2'147'483'647, TicksAt(kSecond59, 9'999'999)},
    {"negative: the second's first tick", kSecond59, -1, TicksAt(kSecond59)},
    {"the most negative long", kSecond59, -2'147'483'647 - 1, TicksAt(kSecond59)},
    {"too many in the first second", -11'644'473'600, 1'000'000'000, 9'999'999},
    {"too many in the last second that holds them", 1'833'029'933'769, 1'500'000'000,
     TicksAt(1'833'029'933'769, 9'999'999)},
    {"too many in the largest FILETIME's second, past its last tick", 1'833'029'933'770, 1'500'000'000,
     std::nullopt},
};

TEST(GetFileTime, KeepsANanosecondFieldOutOfRangeInItsSecond)
{
    for (const StampCase &c : kFieldCases) {
        SCOPED_TRACE(c.what);
        std::uint64_t ticks = 0xDEADBEEF;
        const bool ok = winapi_posix::posix_time_to_ticks(c.seconds, c.nanoseconds, ticks);
        EXPECT_EQ(ok, c.ticks.has_value());
        if (c.ticks) {
            EXPECT_EQ(ticks, *c.ticks);
        }
    }
    // Every valid field converts as GetFileTime reads it from a file.
    for (const StampCase &c : kStampCases) {
        SCOPED_TRACE(c.what);
        std::uint64_t ticks = 0;
        EXPECT_EQ(winapi_posix::posix_time_to_ticks(c.seconds, c.nanoseconds, ticks), c.ticks.has_value());
        if (c.ticks) {
            EXPECT_EQ(ticks, *c.ticks);
        }
    }
}

TEST(GetFileTime, FailsOnAHandleThatIsNoOpenFile)
{
    const ScratchDir dir;
    const std::string path = dir.MakeFile("closed", 0);
    HANDLE open_file =
        CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(open_file, INVALID_HANDLE_VALUE);
    HANDLE file =
        CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(file));

    std::vector<HANDLE> handles{file, INVALID_HANDLE_VALUE};
    if (sizeof(HANDLE) > sizeof(int)) {
        // More than a descriptor holds, though its low half names an open one.
        const std::int64_t wide = (std::int64_t{1} << 32) | reinterpret_cast<std::intptr_t>(open_file);
        handles.push_back(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(wide)));
    }
    FILETIME written{};
    for (HANDLE handle : handles) {
        EXPECT_FALSE(GetFileTime(handle, nullptr, nullptr, &written));
        EXPECT_EQ(GetLastError(), DWORD{EBADF});
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(GetLastError(), DWORD{EBADF});
    }
    EXPECT_TRUE(CloseHandle(open_file));
}

TEST(CreateFileA, OpensOnlyAnExistingFileForReading)
{
    const ScratchDir dir;
    const std::string path = dir.MakeFile("plain", 0);
    const char *name = path.c_str();
    HANDLE some_handle = reinterpret_cast<HANDLE>(std::intptr_t{1});
    struct Ask {
        const char *what;
        DWORD access;
        DWORD disposition;
        DWORD flags;
        HANDLE templ;
    };
    const Ask unsupported[] = {
        {"write access", 0x40000000, OPEN_EXISTING, 0, nullptr},
        {"creating the file", GENERIC_READ, 1, 0, nullptr},
        {"truncating the file", GENERIC_READ, 5, 0, nullptr},
        {"directory flag", GENERIC_READ, OPEN_EXISTING, 0x02000000, nullptr},
        {"template file", GENERIC_READ, OPEN_EXISTING, 0, some_handle},
    };
    for (const Ask &ask : unsupported) {
        SCOPED_TRACE(ask.what);
        EXPECT_EQ(
            CreateFileA(name, ask.access, FILE_SHARE_READ, nullptr, ask.disposition, ask.flags, ask.templ),
            INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), DWORD{EINVAL});
    }
    EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD{EFAULT});
}

// Runs CreateFileA on path in a child process in which faccessat2 fails with
// error, as on Linux before 5.8 (ENOSYS) or in an older container (EPERM),
// with errno holding another number before the call. The child's status: 0
// when the open succeeded and GetLastError then gave 0, 1 when it gave another
// number, 2 when the open failed, 77 where no seccomp filter can be installed
// (under an emulator, say).
int OpenWithoutFaccessat2(const std::string &path, int error)
{
    const pid_t child = fork();
    if (child == 0) {
        constexpr unsigned faccessat2 = 439; // alike on every architecture
        sock_filter program[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, faccessat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0 ||
            prctl(PR_SET_SECCOMP, static_cast<long>(SECCOMP_MODE_FILTER), &filter, 0L, 0L) != 0)
            _exit(77);
        errno = EBADF;
        HANDLE file =
            CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            _exit(2);
        _exit(GetLastError() == 0 ? 0 : 1);
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(GetLastError, IsZeroAfterACreateFileAThatSucceedsWithoutFaccessat2)
{
    // As on Windows, after an open that succeeded: not what the refused call,
    // or a failure before it, left.
    const ScratchDir dir;
    const std::string path = dir.MakeFile("file", 0, 0);
    ASSERT_FALSE(path.empty());
    for (const int error : {ENOSYS, EPERM}) {
        SCOPED_TRACE(error);
        const int status = OpenWithoutFaccessat2(path, error);
        if (status == 77)
            GTEST_SKIP() << "no seccomp filter can be installed here";
        EXPECT_EQ(status, 0);
    }
}

// The last error is kept where each thread has its own: one stored for the
// whole program would show another thread's failure.
TEST(GetLastError, BelongsToTheThread)
{
    EXPECT_EQ(CreateFileA("", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    std::thread other([] {
        FILETIME written{};
        EXPECT_FALSE(GetFileTime(INVALID_HANDLE_VALUE, nullptr, nullptr, &written));
        EXPECT_EQ(GetLastError(), DWORD{EBADF});
    });
    other.join();
    EXPECT_EQ(GetLastError(), DWORD{ENOENT});
}

} // namespace
