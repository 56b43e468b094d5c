// The scan in-process: the I2C probe over the simulated buses, the found
// list, the resource and controller objects, and controllers whose first
// refresh fails.

#include "scan.hpp"
#include "unit_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace arrayscout;
using arrayscout_test::card;
using arrayscout_test::controller;
using arrayscout_test::DaemonState;
using arrayscout_test::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Scan = DaemonState;

// Bus 15 holds a card, and bus 16 is present with no card, so it answers not found. Bus 14 is
// absent from the simulation, so opening it fails. anyRaidCardPresent turns false only once no bus
// holds a card.
TEST_F(Scan, ProbeAnswersWhereACardIs)
{
    sim.write({{"buses", json::array({card(15, json::array()),
                                      card(16, json::array(), false)})}});
    EXPECT_TRUE(probeRaidCard("/dev/i2c-15"));
    EXPECT_THAT(out.str(), HasSubstr("RAID card found at /dev/i2c-15\n"));
    EXPECT_FALSE(probeRaidCard("/dev/i2c-16"));
    EXPECT_THAT(err.str(), HasSubstr("RAID card not found at /dev/i2c-16\n"));
    EXPECT_FALSE(probeRaidCard("/dev/i2c-14"));
    EXPECT_THAT(err.str(), HasSubstr("Failed to open I2C device!\n"));
    EXPECT_TRUE(anyRaidCardPresent());

    sim.write({{"buses", json::array()}});
    EXPECT_FALSE(anyRaidCardPresent());
}

TEST_F(Scan, NoCardChangesNothing)
{
    sim.write({{"buses", json::array()}});
    // With no card the scan reports false, creates no bus entries and leaves the cache version at
    // 1.
    EXPECT_FALSE(agentSynchronizeData());
    EXPECT_TRUE(BusMap.empty());
    EXPECT_EQ(_collectingCacheVersion, 1);
}

TEST_F(Scan, CardOnBus16Only)
{
    sim.write(
        {{"buses", json::array({card(16, json::array({controller(3, 1),
                                                      controller(4, 0)}))})}});
    EXPECT_TRUE(agentSynchronizeData());
    // Key 0 holds the resource object. Here it lists one card, at I2C index 2 for bus 16.
    EXPECT_EQ(value<int32_t>(stored(0, 0), "resourceNum"), 1);
    EXPECT_THAT(value<std::vector<int32_t>>(stored(0, 0), "resourceI2CList"),
                ElementsAre(2));
    // The tests show bus 14 stored under key 1, bus 15 under 2 and bus 16 under 3, with one object
    // per controller index. Object paths follow the rs<bus>cs<controller>ds<device> pattern.
    ASSERT_TRUE(BusMap.contains(3));
    EXPECT_EQ(BusMap[3][0][0]->path(), "/xyz/openbmc_project/Raid/rs3cs0ds0");
    EXPECT_EQ(BusMap[3][1][0]->path(), "/xyz/openbmc_project/Raid/rs3cs1ds0");
    // The second controller has no drives and is still initialized, with its own MemberId.
    EXPECT_TRUE(BusMap[3][1][0]->isInitialized());
    EXPECT_EQ(value<int32_t>(stored(3, 1), "MemberId"), 4);
    EXPECT_EQ(devicePath(0, 0, 0), "/xyz/openbmc_project/Raid/rs0cs0ds0");
}

TEST_F(Scan, NoControllerBehindTheCard)
{
    sim.write({{"buses", json::array({card(14, json::array())})}});
    EXPECT_TRUE(agentSynchronizeData());
    EXPECT_THAT(err.str(), HasSubstr("No raid controller found!\n"));
    // The resource entry under key 0 is created even when the card reports no controller, but no
    // bus entry is.
    EXPECT_TRUE(BusMap.contains(0));
    EXPECT_FALSE(BusMap.contains(1));
}

TEST_F(Scan, FailedInitSkipsTheBus)
{
    json b14 = card(14, json::array({controller(0, 1)}));
    // A non-zero init status skips only bus 14; bus 15 is still scanned under key 2.
    b14["initStatus"] = 5;
    sim.write(
        {{"buses",
          json::array({b14, card(15, json::array({controller(1, 1)}))})}});
    EXPECT_TRUE(agentSynchronizeData());
    EXPECT_THAT(err.str(), HasSubstr("init : ProcessLibCommand fail!!!!!!!\n"));
    EXPECT_FALSE(BusMap.contains(1));
    EXPECT_TRUE(BusMap.contains(2));
}

TEST_F(Scan, FirstRefreshFailureIsRetried)
{
    json c = controller(0, 1);
    c["fail"] = {{"SL_GET_PD_LIST", 4}};
    sim.write({{"buses", json::array({card(14, json::array({c}))})}});
    EXPECT_TRUE(agentSynchronizeData());
    // A controller whose first refresh fails gets no object, so the next scan must create it
    // again.
    EXPECT_FALSE(BusMap.contains(1));
    EXPECT_THAT(err.str(), HasSubstr("update device failed0 0\n"));

    c.erase("fail");
    sim.write({{"buses", json::array({card(14, json::array({c}))})}});
    EXPECT_TRUE(agentSynchronizeData());
    ASSERT_TRUE(BusMap.contains(1));
    EXPECT_TRUE(BusMap[1][0][0]->isInitialized());

    // A later failure keeps the object and its values.
    c["fail"] = {{"SL_GET_CTRL_INFO", 4}};
    sim.write({{"buses", json::array({card(14, json::array({c}))})}});
    EXPECT_TRUE(agentSynchronizeData());
    EXPECT_TRUE(BusMap.contains(1));
    // Once an object exists, a later failed refresh keeps the object and its last published
    // values, here PDcount 1.
    EXPECT_EQ(BusMap[1][0][0]->getProperty<int32_t>("PDcount"), 1);
}

TEST_F(Scan, ControllerCountBeyondTheReplyArea)
{
    json b = card(14, json::array({controller(5, 0)}));
    b["reportedCount"] = 1000;
    sim.write({{"buses", json::array({b})}});
    EXPECT_TRUE(agentSynchronizeData());
    // A controller count above the 64-entry area is logged. The library answers only for
    // controller 5, so every other entry fails its first refresh and is dropped, leaving one
    // object.
    EXPECT_THAT(err.str(), HasSubstr("ctrlList.count 1000 above 64"));
    // The library knows controller 5 only: the others fail and are dropped.
    ASSERT_TRUE(BusMap.contains(1));
    EXPECT_EQ(BusMap[1].size(), 1U);
}

TEST_F(Scan, FailureOfAnyKindEndsOnlyTheScan)
{
    json c = controller(0, 1);
    // Throws a value that is not a std::exception, so guardedScan must also catch unknown
    // exception types.
    c["throw"] = {{"SL_GET_PD_LIST", 7}}; // not a std::exception
    sim.write({{"buses", json::array({card(14, json::array({c}))})}});
    // The failed scan returns false and publishes nothing. The following scan on the same state
    // succeeds.
    EXPECT_FALSE(guardedScan());
    EXPECT_THAT(err.str(), HasSubstr("scan failed: unknown exception\n"));
    EXPECT_FALSE(BusMap.contains(1));

    c.erase("throw");
    sim.write({{"buses", json::array({card(14, json::array({c}))})}});
    EXPECT_TRUE(guardedScan());
    EXPECT_TRUE(BusMap[1][0][0]->isInitialized());
}

TEST_F(Scan, ReadingOvertakenByALaterScanIsDropped)
{
    json c = controller(0, 1);
    sim.write({{"buses", json::array({card(14, json::array({c}))})}});
    // Takes a reading and holds it while a later full scan publishes newer drive state.
    ScanReading polled = readRaidCards();
    c["drives"][0]["fwState"] = 0x18;
    sim.write({{"buses", json::array({card(14, json::array({c}))})}});
    EXPECT_TRUE(agentSynchronizeData());
    // Publishing the older reading is refused, and the values from the later scan stay.
    EXPECT_FALSE(publishScan(polled));
    EXPECT_THAT(
        BusMap[1][0][0]->getProperty<std::vector<std::string>>("PD_fwStates"),
        ElementsAre("ONLINE"));
}
