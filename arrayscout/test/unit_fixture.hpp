/*
 * Gives each test a fresh bus connection and object server, installs the server as the daemon's
 * global objectServer, resets device state and sends std::cout and std::cerr into string streams
 * the test can read. The helpers look a device's properties up either in the scan's collecting
 * cache or on its interface in BusMap. When a device or property is missing they record a
 * non-fatal gtest failure and return an empty or default value, so the test keeps running. SetUp
 * must run before any helper is used.
 */
#pragma once

// The daemon's process-wide state on a connection of the test's private
// bus, with its messages taken from std::cout and std::cerr, and a
// description file for the simulated library and I2C buses.

#include "property_cache.hpp"
#include "sdbus/bus.hpp"
#include "sdbus/object_server.hpp"
#include "storesim_description.hpp"

#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace arrayscout_test
{

class DaemonState : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        bus.emplace(sdbus::Bus::newSystem());
        server.emplace(*bus);
        // The global points into the optional, so TearDown clears it before server.reset()
        // destroys the object it points at.
        arrayscout::objectServer = &*server;
        arrayscout::resetDeviceState();
        // rdbuf swaps in the new buffer and returns the previous one, which is saved so TearDown
        // can put it back.
        oldOut = std::cout.rdbuf(out.rdbuf());
        oldErr = std::cerr.rdbuf(err.rdbuf());
    }

    void TearDown() override
    {
        std::cout.rdbuf(oldOut);
        std::cerr.rdbuf(oldErr);
        // Reset again so the next test starts empty, and this happens while the server the state
        // was built on still exists.
        arrayscout::resetDeviceState();
        arrayscout::objectServer = nullptr;
        server.reset();
        bus.reset();
    }

    /** The properties the running scan stored for a device. */
    const arrayscout::PropertyMap& collected(int r, int c, int d = 0)
    {
        const auto* p =
            arrayscout::findDevice(arrayscout::_collectingCache, r, c, d);
        // ADD_FAILURE does not stop the test, so a reference is still needed; a function-local
        // static empty map stays valid after the return.
        if (p == nullptr)
        {
            static const arrayscout::PropertyMap none;
            ADD_FAILURE() << "no cached device " << r << "," << c << "," << d;
            return none;
        }
        return *p;
    }

    /** A device's interface, where every store lands (the caches keep
     *  only what the end of a scan reads). */
    struct Stored
    {
        std::shared_ptr<sdbus::DbusInterface> iface;

        template <typename T>
        bool has(const std::string& name) const
        {
            // Reading the property is the test: any std::invalid_argument from the read turns into
            // false, and other exceptions pass through.
            try
            {
                iface->getProperty<T>(name);
                return true;
            }
            catch (const std::invalid_argument&)
            {
                return false;
            }
        }
    };

    Stored stored(int r, int c, int d = 0)
    {
        std::shared_ptr<sdbus::DbusInterface> iface;
        // Each level is checked with contains before it is indexed, so a missing key at any level
        // leaves iface null and leads to the failure below.
        if (arrayscout::BusMap.contains(r) &&
            arrayscout::BusMap[r].contains(c) &&
            arrayscout::BusMap[r][c].contains(d))
        {
            iface = arrayscout::BusMap[r][c][d];
        }
        if (!iface)
        {
            ADD_FAILURE() << "no device " << r << "," << c << "," << d;
        }
        return {iface};
    }

    template <typename T>
    T value(const Stored& device, const std::string& name)
    {
        // Both overloads return a value-initialized T after the failure, so value<int> of a
        // missing name yields 0 and the test goes on.
        if (!device.iface || !device.has<T>(name))
        {
            ADD_FAILURE() << "no property " << name << " of that type";
            return T{};
        }
        return device.iface->getProperty<T>(name);
    }

    template <typename T>
    T value(const arrayscout::PropertyMap& map, const std::string& name)
    {
        auto it = map.find(name);
        if (it == map.end() || !std::holds_alternative<T>(it->second))
        {
            ADD_FAILURE() << "no property " << name << " of that type";
            return T{};
        }
        return std::get<T>(it->second);
    }

    /** A device interface in BusMap, not yet initialized. */
    std::shared_ptr<sdbus::DbusInterface> addDevice(int r, int c, int d)
    {
        // The object path is built from the three indices, so addDevice(1, 0, 3) gives
        // /xyz/openbmc_project/Raid/rs1cs0ds3.
        auto iface = server->addInterface(
            "/xyz/openbmc_project/Raid/rs" + std::to_string(r) + "cs" +
                std::to_string(c) + "ds" + std::to_string(d),
            "xyz.openbmc_project.Raid.Device");
        // Registering the interface here is what lets stored() find the device later.
        arrayscout::BusMap[r][c][d] = iface;
        return iface;
    }

    std::optional<sdbus::Bus> bus;
    std::optional<sdbus::ObjectServer> server;
    std::ostringstream out;
    std::ostringstream err;
    std::streambuf* oldOut = nullptr;
    std::streambuf* oldErr = nullptr;
    Description sim;
};

} // namespace arrayscout_test
