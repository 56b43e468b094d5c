// registerOrSetProperty, the device map and the presence tests.

#include "property_cache.hpp"
#include "unit_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace arrayscout;
using arrayscout_test::DaemonState;
using ::testing::HasSubstr;
using ::testing::Not;

using Cache = DaemonState;

// Covers both phases of store. Before initialize(), a repeated name falls back to setProperty
// after registerProperty fails. After it, only setProperty is used.
TEST_F(Cache, FirstRefreshRegistersLaterOnesSet)
{
    auto iface = addDevice(1, 0, 0);
    registerOrSetProperty(1, 0, 0, "PD_names",
                          std::vector<std::string>{"disk0"});
    // A second store before the object is announced replaces the value.
    registerOrSetProperty(1, 0, 0, "PD_names",
                          std::vector<std::string>{"disk0", "disk1"});
    EXPECT_EQ(iface->getProperty<std::vector<std::string>>("PD_names"),
              (std::vector<std::string>{"disk0", "disk1"}));
    EXPECT_EQ(value<std::vector<std::string>>(collected(1, 0), "PD_names"),
              (std::vector<std::string>{"disk0", "disk1"}));
    EXPECT_TRUE(_cacheUpdated);

    // After this the interface accepts sets only. The flag and the collecting cache are reset by
    // hand, as a scan's start would reset them.
    iface->initialize();
    _cacheUpdated = false;
    _collectingCache.clear();
    // The same value again: stored, flag set.
    registerOrSetProperty(1, 0, 0, "PD_names",
                          std::vector<std::string>{"disk0", "disk1"});
    EXPECT_TRUE(_cacheUpdated);
    EXPECT_TRUE(hasDriveNames(1, 0, 0, _collectingCache));

    // A property the first refresh did not register can never be set.
    registerOrSetProperty(1, 0, 0, "Model", std::string("X"));
    EXPECT_THAT(out.str(), HasSubstr("set_property Model failed!\n"));
    EXPECT_FALSE(collected(1, 0).contains("Model"));
    // Nor one of another type.
    registerOrSetProperty(1, 0, 0, "PD_names", int32_t{3});
    EXPECT_EQ(iface->getProperty<std::vector<std::string>>("PD_names"),
              (std::vector<std::string>{"disk0", "disk1"}));
}

TEST_F(Cache, InvalidNameIsNeitherPublishedNorCached)
{
    auto iface = addDevice(1, 0, 0);
    // The '-' makes validName fail, so store returns before the lock is taken. The flag stays
    // false, no cache entry is made, and the interface never learns the name.
    registerOrSetProperty(1, 0, 0, "PD-names", int32_t{1});
    EXPECT_THAT(out.str(), HasSubstr("register_property PD-names failed!\n"));
    EXPECT_FALSE(_cacheUpdated);
    EXPECT_EQ(findDevice(_collectingCache, 1, 0, 0), nullptr);
    EXPECT_THROW(iface->getProperty<int32_t>("PD-names"),
                 std::invalid_argument);
}

// The expected indices follow the order of PropertyValue: int64_t 0, int32_t 1, string 2,
// vector<int32_t> 3, vector<string> 4, and vector<int64_t> 6. Index 5, the nested vector, is not
// stored here.
TEST_F(Cache, EveryValueTypeKeepsItsAlternative)
{
    addDevice(1, 0, 0);
    registerOrSetProperty(1, 0, 0, "SASAddress", int64_t{-5});
    registerOrSetProperty(1, 0, 0, "TotalCacheSizeMiB", int32_t{7});
    registerOrSetProperty(1, 0, 0, "Model", std::string("t"));
    registerOrSetProperty(1, 0, 0, "PD_ids", std::vector<int32_t>{1});
    registerOrSetProperty(1, 0, 0, "PD_names", std::vector<std::string>{"a"});
    registerOrSetProperty(1, 0, 0, "PD_capacityBytes",
                          std::vector<int64_t>{1LL << 40});
    const auto& m = collected(1, 0);
    EXPECT_EQ(m.at("SASAddress").index(), 0U);
    EXPECT_EQ(m.at("TotalCacheSizeMiB").index(), 1U);
    EXPECT_EQ(m.at("Model").index(), 2U);
    EXPECT_EQ(m.at("PD_ids").index(), 3U);
    EXPECT_EQ(m.at("PD_names").index(), 4U);
    EXPECT_EQ(m.at("PD_capacityBytes").index(), 6U);
}

TEST_F(Cache, OnlyWhatTheEndOfAScanReadsIsKept)
{
    // Published, not kept: another property of the watched device, and the
    // properties of every other device.
    addDevice(1, 0, 0);
    addDevice(1, 1, 0);
    // Both stores reach the interfaces and set the flag. The first is on the watched device but
    // its name is not one that is kept. The second is on controller 1, which is not watched.
    registerOrSetProperty(1, 0, 0, "PD_capableSpeedGbss",
                          std::vector<std::vector<int32_t>>{{1, 5}});
    registerOrSetProperty(1, 1, 0, "PD_names", std::vector<std::string>{"a"});
    EXPECT_EQ(value<std::vector<std::vector<int32_t>>>(stored(1, 0),
                                                       "PD_capableSpeedGbss"),
              (std::vector<std::vector<int32_t>>{{1, 5}}));
    EXPECT_EQ(value<std::vector<std::string>>(stored(1, 1), "PD_names"),
              std::vector<std::string>{"a"});
    EXPECT_TRUE(_cacheUpdated);
    EXPECT_TRUE(_collectingCache.empty());
}

TEST_F(Cache, PresenceAndDropping)
{
    addDevice(1, 1, 0);
    // Resource 1 already exists through (1,1,0), so only the resource line prints before
    // controller 0 is found missing.
    EXPECT_FALSE(isInBusMap(1, 0, 0));
    EXPECT_EQ(out.str(), "This resource already in BusMap[1]!\n");
    out.str("");
    EXPECT_TRUE(isInBusMap(1, 1, 0));
    EXPECT_THAT(out.str(),
                HasSubstr("This driver already in BusMap[1][1][0]!"));

    // Dropping one of two controllers leaves the other.
    addDevice(1, 0, 0);
    // Pruning stops at the controller that became empty. Resource 1 still holds controller 1.
    dropStaleDevices(1, 0, 0);
    EXPECT_TRUE(BusMap.at(1).contains(1));
    EXPECT_FALSE(BusMap.at(1).contains(0));

    // The only controller of a resource takes the resource with it.
    addDevice(2, 0, 0);
    // (2,0,0) is not watched, so this store only sets the flag. Dropping the device then removes
    // the whole resource.
    registerOrSetProperty(2, 0, 0, "PDcount", int32_t{1});
    dropStaleDevices(2, 0, 0);
    EXPECT_FALSE(BusMap.contains(2));
    // Dropping what is not there changes nothing.
    dropStaleDevices(3, 0, 0);
    EXPECT_EQ(BusMap.size(), 1U);
}

TEST_F(Cache, ResourceDevice)
{
    addDevice(0, 0, 0);
    // {2} has one entry, so resourceNum is 1 and the list is {2}.
    EXPECT_EQ(updateResourceDevice({2}), 0);
    EXPECT_EQ(value<int32_t>(stored(0, 0), "resourceNum"), 1);
    EXPECT_EQ(value<std::vector<int32_t>>(stored(0, 0), "resourceI2CList"),
              std::vector<int32_t>{2});
    // Stores never write the published cache, so it stays empty.
    EXPECT_FALSE(hasPublishedDriveNames(0, 0, 0));
}
