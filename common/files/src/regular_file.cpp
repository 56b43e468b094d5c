/*
 * Opens, reads, removes and writes files, but only when the target is a regular file. openRegular
 * opens without blocking so that a FIFO or a device cannot stall the open. makeReady then checks
 * the descriptor with fstat, truncates only after that check, and makes the descriptor blocking
 * again. readRegular reads through openRegular, and writeAll writes to whatever descriptor it is
 * given.
 */
#include "files/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace files
{

namespace
{

/** 0 when `fd` is a regular file made ready for use (truncated when asked,
 *  blocking again), else the errno of what failed. */
int makeReady(int fd, bool truncate)
{
    struct stat st
    {};
    if (::fstat(fd, &st) != 0)
    {
        return errno;
    }
    if (!S_ISREG(st.st_mode))
    {
        return EINVAL;
    }
    if (truncate && ::ftruncate(fd, 0) != 0)
    {
        return errno;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
    {
        return errno;
    }
    return 0;
}

} // namespace

int openRegular(const char* path, int flags, mode_t mode)
{
    // O_TRUNC is taken out here so that a target that is not a regular file is never truncated;
    // makeReady applies it only after the type check.
    int fd = ::open(path, (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
    {
        return -1;
    }
    if (int error = makeReady(fd, (flags & O_TRUNC) != 0); error != 0)
    {
        ::close(fd);
        // close may change errno, so the error saved from makeReady is put back after it.
        errno = error;
        return -1;
    }
    return fd;
}

bool readRegular(const char* path, std::string& out, int flags)
{
    int fd = openRegular(path, O_RDONLY | flags);
    if (fd < 0)
    {
        return false;
    }
    std::string content;
    char buffer[4096];
    bool ok = true;
    while (true)
    {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            ok = false;
            break;
        }
        if (n == 0)
        {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    // errno is saved before close so that a failed read reports the read's own error; when the
    // read succeeds the saved value is not used.
    int error = errno;
    ::close(fd);
    if (!ok)
    {
        errno = error;
        return false;
    }
    out = std::move(content);
    return true;
}

bool removeIfRegular(const char* path)
{
    struct stat st
    {};
    // lstat does not follow a symbolic link, so a link at this path is seen as a link and left in
    // place.
    return ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) &&
           ::unlink(path) == 0;
}

bool writeAll(int fd, const std::string& data)
{
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0)
    {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // A write that returns zero bytes while data is left counts as failure rather than being
        // retried, so the loop cannot spin forever.
        if (n <= 0)
        {
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace files
