/*
 * Replaces a file's contents in one step: the data goes to a sibling ".tmp" file, is flushed, and
 * is renamed over the target, after which the folder is flushed so the rename itself persists. A
 * reader sees either the old or the new contents.
 */
#include "file_util.hpp"

#include "files/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace bmcmon
{

namespace
{

std::string folderOf(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
    {
        return ".";
    }
    // For "/data" the folder is "/", for "a/b" it is "a", and for a bare name it is ".".
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool writeFileAtomically(const std::string& path, const std::string& data)
{
    if (path.empty())
    {
        // Its temporary file would land in the working directory.
        return false;
    }
    const std::string tmp = path + ".tmp";
    int fd = files::openRegular(tmp.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    if (fd < 0)
    {
        return false;
    }
    bool ok = files::writeAll(fd, data) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    // On any failure, the temporary file is removed and the target keeps its old contents.
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0)
    {
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself reaches the storage with the folder.
    int dir =
        ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0)
    {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace bmcmon
