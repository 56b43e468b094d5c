#include "sim_config.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace storesim
{

bool SimConfig::refresh()
{
    const char* name = std::getenv(configVariable);
    if (name == nullptr || *name == '\0')
    {
        return false;
    }
    struct stat st
    {};
    if (::stat(name, &st) != 0)
    {
        return false;
    }
    int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                    st.st_mtim.tv_nsec;
    if (path == name && mtime == mtimeNs && st.st_size == size &&
        st.st_ino == inode)
    {
        return false;
    }
    // Read into a string of this library's own (not through a string
    // stream, whose text libstdc++ allocates), so that what the stand-in
    // counts of its heap is its own.
    std::ifstream in(name, std::ios::binary);
    std::string text;
    char chunk[4096];
    while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0)
    {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    auto parsed = nlohmann::json::parse(text, nullptr, false, true);
    if (parsed.is_discarded() || !parsed.is_object())
    {
        std::fprintf(stderr, "storesim: %s is not a JSON object\n", name);
        return false;
    }
    description = std::move(parsed);
    path = name;
    mtimeNs = mtime;
    size = st.st_size;
    inode = st.st_ino;
    return true;
}

} // namespace storesim
