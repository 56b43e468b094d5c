/*
 * Keeps the set of missing drive names, sorted and without duplicates, and writes it to its file
 * only when it has changed. load resets the set from the file; add, remove and forgetPresent mark
 * it unsaved only when they change it; save writes it and clears that mark.
 */
#include "missing_drives.hpp"

#include "files/regular_file.hpp"
#include "inventory_files.hpp"
#include "journal/journal.hpp"

#include <fcntl.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

namespace arrayscout
{

MissingDrives::MissingDrives(std::string path) : path(std::move(path)) {}

void MissingDrives::load()
{
    names.clear();
    unsaved = false;
    std::string content;
    if (!files::readRegular(path.c_str(), content, O_NOFOLLOW))
    {
        if (errno != ENOENT)
        {
            // Kept as a fault: the list cannot be saved there either.
            journal::log(LOG_ERR,
                         "cannot read " + path + ": " + std::strerror(errno));
        }
        return;
    }
    std::istringstream lines(content);
    std::string name;
    while (std::getline(lines, name))
    {
        if (!name.empty())
        {
            names.insert(name);
        }
    }
}

void MissingDrives::add(const std::string& name)
{
    // insert runs before the ||, so the drive is always added, and an earlier unsaved change stays
    // marked.
    unsaved = names.insert(name).second || unsaved;
}

void MissingDrives::remove(const std::string& name)
{
    unsaved = names.erase(name) != 0 || unsaved;
}

bool MissingDrives::forgetPresent(const std::vector<std::string>& present)
{
    bool forgot = false;
    for (const auto& name : present)
    {
        // A name may be erased at most once; names that are not in the set change nothing.
        forgot = names.erase(name) != 0 || forgot;
    }
    unsaved = unsaved || forgot;
    return forgot;
}

bool MissingDrives::empty() const
{
    return names.empty();
}

void MissingDrives::save()
{
    if (!unsaved)
    {
        return;
    }
    std::string content;
    // An empty set writes an empty file rather than removing it.
    for (const auto& name : names)
    {
        content += name;
        content += '\n';
    }
    if (writeFileIfChanged(content, path))
    {
        unsaved = false;
        failing = false;
        return;
    }
    // Said once for a run of failures: every confirmed scan tries again.
    if (!failing)
    {
        journal::log(LOG_ERR, "cannot write " + path);
    }
    failing = true;
}

} // namespace arrayscout
