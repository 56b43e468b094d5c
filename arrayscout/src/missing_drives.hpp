#pragma once

// The drives reported removed and not seen since. The disk flag is healthy
// only while there is none; the list outlives the daemon in a file of its
// own, one name a line.

#include <set>
#include <string>
#include <vector>

namespace arrayscout
{

constexpr const char* missingDrivesFile = "/var/lib/arrayscout/missing-drives";

class MissingDrives
{
  public:
    explicit MissingDrives(std::string path);

    /** Takes the list of the file, or an empty one when there is none or
     *  it is not a regular file (a link is not followed). */
    void load();

    /** A drive reported removed. */
    void add(const std::string& name);

    /** A drive reported inserted. */
    void remove(const std::string& name);

    /** Forgets the drives of a confirmed drive list; whether any was
     *  there. */
    bool forgetPresent(const std::vector<std::string>& present);

    bool empty() const;

    /** Replaces the file when the list changed since it was last written;
     *  a write that fails is tried again by the next save. */
    void save();

  private:
    std::string path;
    std::set<std::string> names;
    bool unsaved = false;
    bool failing = false;
};

} // namespace arrayscout
