/*
 * Keeps one D-Bus interface per device in a three-level map keyed by resource, controller and
 * drive, and sends every published value through one template. That template registers the value
 * on an interface that is not yet initialized, or sets it on one that is. Values of the watched
 * device whose names pass isInventoryProperty are also copied into the collecting cache under
 * cacheLock, and each store that reaches the bus sets _cacheUpdated. The caches, the two version
 * counters and the two locks are globals shared with the scan code, and resetDeviceState takes
 * scanLock before cacheLock. Lookups and removal walk the map one level at a time, and removal
 * prunes levels left empty.
 */
#include "property_cache.hpp"

#include "inventory_files.hpp"
#include "output.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <string_view>

namespace arrayscout
{

// When this is null, dropStaleDevices and resetDeviceState still erase BusMap entries but skip
// removing the interfaces from a server.
sdbus::ObjectServer* objectServer = nullptr;
InterfaceMap BusMap;
DeviceCache _collectingCache;
DeviceCache _confirmingCache;
DeviceCache _publishedCache;
bool _cacheUpdated = false;
int32_t _collectingCacheVersion = 0;
int32_t _confirmingCacheVersion = 0;
std::shared_mutex cacheLock;
std::shared_mutex scanLock;

namespace
{

// Accepts only ASCII letters, digits and underscore. For example, "PD-names" fails at '-'. An
// empty name passes, because it has no character to reject. Names are checked only before
// registration, because a set can only reach a name that was registered.
bool validName(const std::string& name)
{
    constexpr std::string_view allowed = "abcdefghijklmnopqrstuvwxyz"
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789_";
    return name.find_first_not_of(allowed) == std::string::npos;
}

// Returns nullptr at the first level that is missing. It takes no lock, and it returns whatever
// pointer is stored, so a null entry looks the same to store as a missing device.
std::shared_ptr<sdbus::DbusInterface> interfaceOf(int resource, int controller,
                                                  int drive)
{
    auto r = BusMap.find(resource);
    if (r == BusMap.end())
    {
        return nullptr;
    }
    auto c = r->second.find(controller);
    if (c == r->second.end())
    {
        return nullptr;
    }
    auto d = c->second.find(drive);
    if (d == c->second.end())
    {
        return nullptr;
    }
    return d->second;
}

template <typename T>
void store(int resource, int controller, int drive, const std::string& name,
           const T& value)
{
    // An interface must already be in BusMap for the device; store never creates one.
    auto iface = interfaceOf(resource, controller, drive);
    if (!iface)
    {
        // A store always follows the creation of its device; without one
        // there is nothing to publish on.
        printOut("set_property %s failed!\n", name.c_str());
        return;
    }
    // While the interface is uninitialized, new names can still be added. After initialization
    // only existing names can change.
    if (!iface->isInitialized())
    {
        if (!validName(name))
        {
            printOut("register_property %s failed!\n", name.c_str());
            return;
        }
        // A second store of the same name in the first refresh replaces the
        // value still waiting to be announced.
        if (!iface->registerProperty<T>(name, value) &&
            !iface->setProperty<T>(name, value))
        {
            printOut("register_property %s failed!\n", name.c_str());
            return;
        }
    }
    else if (!iface->setProperty<T>(name, value))
    {
        printOut("set_property %s failed!\n", name.c_str());
        return;
    }

    // Every store counts as a refreshed scan; only what the end of a scan
    // reads is kept.
    const bool kept = resource == watchedDevice.resource &&
                      controller == watchedDevice.controller &&
                      drive == watchedDevice.drive && isInventoryProperty(name);
    // The lock covers only the flag and the cache writes. The D-Bus calls above run without it.
    std::unique_lock lock(cacheLock);
    // The flag is set even when nothing is kept, so a store to any device marks the scan as
    // refreshed.
    _cacheUpdated = true;
    if (kept)
    {
        // operator[] creates any missing resource, controller and drive levels. A later store
        // under the same name overwrites the value with the alternative chosen by T.
        _collectingCache[resource][controller][drive][name] = value;
    }
}

} // namespace

// Each overload fixes T from its parameter type, and T picks the variant alternative. For example,
// int32_t{7} is stored at index 1.
void registerOrSetProperty(int resource, int controller, int drive,
                           const std::string& name, int64_t value)
{
    store(resource, controller, drive, name, value);
}

void registerOrSetProperty(int resource, int controller, int drive,
                           const std::string& name, int32_t value)
{
    store(resource, controller, drive, name, value);
}

void registerOrSetProperty(int resource, int controller, int drive,
                           const std::string& name, const std::string& value)
{
    store(resource, controller, drive, name, value);
}

void registerOrSetProperty(int resource, int controller, int drive,
                           const std::string& name,
                           const std::vector<int32_t>& value)
{
    store(resource, controller, drive, name, value);
}

void registerOrSetProperty(int resource, int controller, int drive,
                           const std::string& name,
                           const std::vector<std::string>& value)
{
    store(resource, controller, drive, name, value);
}

void registerOrSetProperty(int resource, int controller, int drive,
                           const std::string& name,
                           const std::vector<std::vector<int32_t>>& value)
{
    store(resource, controller, drive, name, value);
}

void registerOrSetProperty(int resource, int controller, int drive,
                           const std::string& name,
                           const std::vector<int64_t>& value)
{
    store(resource, controller, drive, name, value);
}

void publishProperties(int resource, int controller, int drive,
                       const PropertyList& values)
{
    for (const auto& entry : values)
    {
        const std::string& name = entry.first;
        // std::visit calls the overload that matches the held alternative, in list order. A failed
        // store prints its message and the loop goes on with the next entry.
        std::visit(
            [&](const auto& v) {
            registerOrSetProperty(resource, controller, drive, name, v);
            },
            entry.second);
    }
}

// Prints a line at each level it finds, so a known resource with a missing controller still prints
// the resource line before returning false. A null pointer stored at the drive level also gives
// false.
bool isInBusMap(int resource, int controller, int drive)
{
    auto r = BusMap.find(resource);
    if (r == BusMap.end())
    {
        return false;
    }
    printOut("This resource already in BusMap[%d]!\n", resource);
    auto c = r->second.find(controller);
    if (c == r->second.end())
    {
        return false;
    }
    printOut("This ctrl already in BusMap[%d][%d]!\n", resource, controller);
    auto d = c->second.find(drive);
    if (d == c->second.end())
    {
        return false;
    }
    printOut("This driver already in BusMap[%d][%d][%d]!\n", resource,
             controller, drive);
    return d->second != nullptr;
}

void dropStaleDevices(int resource, int controller, int drive)
{
    std::shared_ptr<sdbus::DbusInterface> iface =
        interfaceOf(resource, controller, drive);
    // The interface is removed from the server while iface still holds it. Only then is the map
    // entry erased.
    if (iface && objectServer != nullptr)
    {
        objectServer->removeInterface(iface);
    }
    auto r = BusMap.find(resource);
    if (r != BusMap.end())
    {
        auto c = r->second.find(controller);
        if (c != r->second.end())
        {
            c->second.erase(drive);
            if (c->second.empty())
            {
                r->second.erase(c);
            }
        }
        // This runs even when the controller was not found, so an empty resource map is erased
        // too. A resource that is not present changes nothing.
        if (r->second.empty())
        {
            BusMap.erase(r);
        }
    }
    // The last reference goes with `iface`.
}

// The pointer stays valid only until that entry is erased or the cache is cleared. No lock is
// taken here, so the caller must hold cacheLock.
const PropertyMap* findDevice(const DeviceCache& cache, int resource,
                              int controller, int drive)
{
    auto r = cache.find(resource);
    if (r == cache.end())
    {
        return nullptr;
    }
    auto c = r->second.find(controller);
    if (c == r->second.end())
    {
        return nullptr;
    }
    auto d = c->second.find(drive);
    if (d == c->second.end())
    {
        return nullptr;
    }
    return &d->second;
}

bool hasDriveNames(int resource, int controller, int drive,
                   const DeviceCache& cache)
{
    const PropertyMap* device = findDevice(cache, resource, controller, drive);
    // Only the key is tested. A "PD_names" entry holding an empty vector still counts.
    return device != nullptr && device->contains("PD_names");
}

bool hasPublishedDriveNames(int resource, int controller, int drive)
{
    // A shared lock lets readers run together. They still exclude store, which takes the lock
    // uniquely.
    std::shared_lock lock(cacheLock);
    return hasDriveNames(resource, controller, drive, _publishedCache);
}

int updateResourceDevice(const std::vector<int>& found)
{
    std::cout << "updateResourceDevice!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"
              << std::endl;
    // (0,0,0) is not the watched device, so neither value enters the caches, though the flag is
    // set. For example, found {0,1} gives resourceNum 2 and resourceI2CList {0,1}.
    registerOrSetProperty(0, 0, 0, "resourceNum",
                          static_cast<int32_t>(found.size()));
    registerOrSetProperty(0, 0, 0, "resourceI2CList",
                          std::vector<int32_t>(found.begin(), found.end()));
    return 0;
}

void resetDeviceState()
{
    // scanLock is taken before cacheLock, the same order the scan code is told to use, which keeps
    // the two from deadlocking.
    std::unique_lock scan(scanLock);
    std::unique_lock cache(cacheLock);
    // Interfaces are taken off the server before BusMap is cleared, which drops the map's
    // references.
    if (objectServer != nullptr)
    {
        for (auto& [r, controllers] : BusMap)
        {
            for (auto& [c, drives] : controllers)
            {
                for (auto& [d, iface] : drives)
                {
                    objectServer->removeInterface(iface);
                }
            }
        }
    }
    BusMap.clear();
    _collectingCache.clear();
    _confirmingCache.clear();
    _publishedCache.clear();
    _cacheUpdated = false;
    _collectingCacheVersion = 0;
    _confirmingCacheVersion = 0;
}

} // namespace arrayscout
