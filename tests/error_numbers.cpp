// Test helper for Linux: prints "NAME N" for each error that the tests name, N
// being the number that this build's C library gives it, which is the target's
// own (MIPS numbers many of them otherwise than x86 and ARM do). The tests
// expect errors by name and turn them into numbers with it.
#include <cerrno>
#include <cstdio>

namespace {

struct Error {
    const char *name;
    int number;
};

// The errors that an open or a look at a file can give.
constexpr Error errors[] = {
    {"EPERM", EPERM},
    {"ENOENT", ENOENT},
    {"EINTR", EINTR},
    {"EIO", EIO},
    {"ENXIO", ENXIO},
    {"E2BIG", E2BIG},
    {"EBADF", EBADF},
    {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},
    {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},
    {"EXDEV", EXDEV},
    {"ENODEV", ENODEV},
    {"ENOTDIR", ENOTDIR},
    {"EISDIR", EISDIR},
    {"EINVAL", EINVAL},
    {"ENFILE", ENFILE},
    {"EMFILE", EMFILE},
    {"ETXTBSY", ETXTBSY},
    {"EFBIG", EFBIG},
    {"ENOSPC", ENOSPC},
    {"EROFS", EROFS},
    {"EPIPE", EPIPE},
    {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENOSYS", ENOSYS},
    {"ELOOP", ELOOP},
    {"EOVERFLOW", EOVERFLOW},
    {"EOPNOTSUPP", EOPNOTSUPP},
    {"ENOTSUP", ENOTSUP},
    {"ENOTSOCK", ENOTSOCK},
    {"ESTALE", ESTALE},
    {"EDQUOT", EDQUOT},
    {"ENOMEDIUM", ENOMEDIUM},
    {"ENOTCONN", ENOTCONN},
    {"ECONNREFUSED", ECONNREFUSED},
    // Linux's own: a folder encrypted with fscrypt whose key is absent.
    {"ENOKEY", ENOKEY},
};

} // namespace

int main()
{
    for (const Error &error : errors) {
        std::printf("%s %d\n", error.name, error.number);
    }
    return 0;
}
