#include "drive_events.hpp"

#include "events/redfish_log_command.hpp"
#include "events/shell_command.hpp"
#include "events/snmp_trap_command.hpp"
#include "inventory_files.hpp"
#include "missing_drives.hpp"
#include "output.hpp"
#include "property_cache.hpp"
#include "sdbus/name_owner_watch.hpp"

#include <atomic>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

namespace arrayscout
{

namespace
{

const std::vector<std::string>* driveNames(const DeviceCache& cache)
{
    const PropertyMap* device =
        findDevice(cache, watchedDevice.resource, watchedDevice.controller,
                   watchedDevice.drive);
    if (device == nullptr)
    {
        return nullptr;
    }
    auto it = device->find("PD_names");
    if (it == device->end())
    {
        return nullptr;
    }
    return std::get_if<std::vector<std::string>>(&it->second);
}

/** The disk flag as last set: healthy only while no drive is missing. */
std::atomic<bool> diskHealthy{true};
/** Whether a confirmed drive list since start-up sent the flag. */
std::atomic<bool> flagSent{false};

/** The drives reported removed and not seen since; only scans use it. */
MissingDrives missingDrives(missingDrivesFile);

/** The drive list that the last run left in the drive inventory file, the
 *  published list of the first confirmation; taken under cacheLock. */
std::optional<std::vector<std::string>> startDriveNames;

constexpr const char* healthService = "xyz.openbmc_project.vigilhub";

void runShell(const std::string& line)
{
    // The exit status is not acted on: the next change sends its own.
    events::runCommand(line, std::cerr);
}

} // namespace

std::string snmpTrapCommandLine(const std::string& trapOid,
                                const std::string& oid1,
                                const std::string& text,
                                const std::string& oid2, int number)
{
    return events::SnmpTrapCommand(trapOid,
                                   {events::TrapBinding::text(oid1, text),
                                    events::TrapBinding::integer(oid2, number)},
                                   false)
        .str();
}

std::string logCommandLine(const std::string& messageId,
                           const std::string& args, const std::string& message)
{
    constexpr std::string_view prefix = "OpenBMC.0.1.";
    std::string id = messageId;
    if (id.starts_with(prefix))
    {
        id.erase(0, prefix.size());
    }
    std::vector<std::string> list;
    if (!args.empty())
    {
        list.push_back(args);
    }
    return events::RedfishLogCommand(events::RedfishLogCommand::priorityFault,
                                     id, list, message)
        .str();
}

std::string stateCommandLine(bool healthy)
{
    return std::string("busctl --timeout=2 set-property "
                       "xyz.openbmc_project.vigilhub "
                       "/xyz/openbmc_project/vigilhub/disk "
                       "xyz.openbmc_project.Status Health b ") +
           (healthy ? "true" : "false");
}

void sendSNMPTrap(const std::string& trapOid, const std::string& oid1,
                  const std::string& text, const std::string& oid2, int number)
{
    std::string line = snmpTrapCommandLine(trapOid, oid1, text, oid2, number);
    std::cout << "sendSNMPTrap cmd: " << line << std::endl;
    runShell(line);
}

void sendLog(const std::string& messageId, const std::string& args,
             const std::string& message)
{
    std::string line = logCommandLine(messageId, args, message);
    std::cout << "sendLog cmd : " << line << std::endl;
    runShell(line);
}

void setState(bool healthy)
{
    diskHealthy = healthy;
    std::string line = stateCommandLine(healthy);
    std::cout << "setState cmd : " << line << std::endl;
    runShell(line);
}

bool diffPhysicalDisks(const std::vector<std::string>& oldList,
                       const std::vector<std::string>& newList)
{
    bool reported = false;
    std::set<std::string> oldSet(oldList.begin(), oldList.end());
    std::set<std::string> newSet(newList.begin(), newList.end());

    for (const auto& name : oldSet)
    {
        std::cout << "old_set: " << name << std::endl;
        if (!newSet.contains(name))
        {
            std::cerr << "Strings present in old_pdnames but not in "
                         "new_pdnames:"
                      << name << std::endl;
            sendSNMPTrap(trap::driveRemoved, trap::objectName, name,
                         trap::state, trap::driveState);
            sendLog(diskRemovedId, name, name + " removed.");
            missingDrives.add(name);
            setState(false);
            reported = true;
        }
    }
    for (const auto& name : newSet)
    {
        std::cout << "new_set: " << name << std::endl;
        if (!oldSet.contains(name))
        {
            std::cerr << "Strings present in new_pdnames but not in "
                         "old_pdnames:"
                      << name << std::endl;
            sendSNMPTrap(trap::driveInserted, trap::objectName, name,
                         trap::state, trap::driveState);
            sendLog(diskInsertedId, name, name + " inserted.");
            missingDrives.remove(name);
            setState(missingDrives.empty());
            reported = true;
        }
    }
    return reported;
}

namespace
{

/** What a confirmed scan acts on, copied under cacheLock. */
struct Confirmed
{
    /** The first confirmation since start-up. */
    bool first = false;
    /** The published list, or at the first confirmation the last run's. */
    std::optional<std::vector<std::string>> oldNames;
    std::vector<std::string> newNames;
    PropertyMap published;
};

/** The confirming cache takes the collecting one (cacheLock held). */
void keepForConfirmation()
{
    _confirmingCacheVersion = _collectingCacheVersion;
    _confirmingCache = _collectingCache;
}

/** Steps 1 to 7 under cacheLock: whether this scan confirms the previous
 *  one's drive list; if it does, its cache is published and `out` holds
 *  what the events and the files need. */
bool confirmScan(Confirmed& out)
{
    std::unique_lock lock(cacheLock);
    if (!_cacheUpdated)
    {
        return false;
    }
    const auto* collecting = driveNames(_collectingCache);
    if (collecting == nullptr)
    {
        return false;
    }
    const auto* confirming = driveNames(_confirmingCache);
    if (_confirmingCacheVersion + 1 != _collectingCacheVersion ||
        confirming == nullptr)
    {
        keepForConfirmation();
        return false;
    }
    if (*confirming != *collecting)
    {
        std::string names;
        for (const auto& n : *collecting)
        {
            names += n;
        }
        printErr("%s: replace confirming cache. _confirmingCacheVersion: "
                 "%d, _collectingCacheVersion: %d, dev: %s\n",
                 "tryToUpdateCache", _confirmingCacheVersion,
                 _collectingCacheVersion, names.c_str());
        keepForConfirmation();
        return false;
    }

    keepForConfirmation();
    out.newNames = *collecting;
    if (const auto* old = driveNames(_publishedCache))
    {
        out.oldNames = *old;
    }
    else
    {
        out.first = true;
        out.oldNames = std::exchange(startDriveNames, std::nullopt);
    }
    _publishedCache = _collectingCache;
    out.published = *findDevice(_publishedCache, watchedDevice.resource,
                                watchedDevice.controller, watchedDevice.drive);
    return true;
}

} // namespace

void tryToUpdateCache()
{
    // The commands and the file writes run after cacheLock is released, on
    // the copies made under it, in the same order.
    Confirmed confirmed;
    if (!confirmScan(confirmed))
    {
        return;
    }
    // A drive of the confirmed list is not missing, whether or not it was
    // reported back (the inventory file may be older than the list).
    const bool forgot = missingDrives.forgetPresent(confirmed.newNames);
    bool flagged = false;
    if (confirmed.oldNames && *confirmed.oldNames != confirmed.newNames)
    {
        flagged = diffPhysicalDisks(*confirmed.oldNames, confirmed.newNames);
    }
    missingDrives.save();
    // The health service keeps the flag of before a restart of this daemon,
    // or starts with it true: the first confirmed list since start-up sends
    // it once, when its events did not.
    if (!flagged && (confirmed.first || forgot))
    {
        setState(missingDrives.empty());
    }
    if (confirmed.first)
    {
        flagSent = true;
    }
    writeRaidMapToFile(confirmed.published);
}

void loadDriveState()
{
    missingDrives.load();
    removeStaleTempFiles(missingDrivesFile);
    std::unique_lock lock(cacheLock);
    startDriveNames = inventoryDriveNames(diskInventoryFile);
    flagSent = false;
    diskHealthy = true;
}

void resendDiskFlag()
{
    // Before the first confirmed list there is no flag to send yet: that
    // list sends it.
    if (flagSent)
    {
        setState(diskHealthy);
    }
}

std::unique_ptr<sdbus::NameOwnerWatch> followHealthService(sdbus::Bus& bus)
{
    // A health service that (re)starts has every flag true.
    return std::make_unique<sdbus::NameOwnerWatch>(
        bus, healthService, [](const std::string&) { resendDiskFlag(); });
}

} // namespace arrayscout
