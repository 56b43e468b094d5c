// The fan manager: confirmation delays, marker files, fan and redundancy
// events, on a clock moved by hand.

#include "fan_dbus_passive.hpp"
#include "fan_manager.hpp"
#include "test_support.hpp"

namespace bmcmon::test
{
namespace
{

namespace fs = std::filesystem;
using testing::_;
using testing::ElementsAre;
using testing::InSequence;
using testing::StrictMock;

// Marker directory; the error messages below show it is /var/inventory/fan, so removing
// /var/inventory in SetUp clears every marker.
const fs::path inventory = FanManager::inventoryDir;

class FanManagerTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Skipped outside a sandbox, because the fixture deletes and writes real paths under /var
        // and /usr/share.
        if (!testkit::sandboxed())
        {
            GTEST_SKIP() << testkit::sandboxRefusal();
        }
        fs::remove_all("/var/inventory");
        // Fans 0 to 3 start at 3000, a healthy reading, so only the fans a test changes can fail.
        for (uint32_t id = 0; id < 4; ++id)
        {
            platform.fan(id, 3000.0);
        }
    }

    FanDbusPassive& fan(uint32_t id)
    {
        // Readers are indexed by fan id; at throws for an id past the table, and the cast relies
        // on each reader being a FanDbusPassive.
        return static_cast<FanDbusPassive&>(*manager.getReaders().at(id));
    }

    /** One pass with the host running since long ago, its events sent. */
    bool pass()
    {
        // An hour since the host changed is well past the 60 s settle time shown in
        // ConfirmationWaitsForARunningSettledHost.
        return confirm(HostPowerState::running, clock.steadyNow - 1h);
    }

    /** One pass with this host state and change time, its events sent. */
    bool confirm(int hostState, SteadyPoint hostChanged)
    {
        const bool ok = manager.confirmFanChanges(hostState, hostChanged);
        // Events go out only from sendFanEvents, so a pass that confirms without this call raises
        // nothing on the mock.
        manager.sendFanEvents();
        return ok;
    }

    /** Sets up fans 0 to 3 and confirms their first states. */
    void settled()
    {
        manager.setupFans({0, 1, 2, 3});
        // At start every fan is pending; 10 s later all are confirmed healthy, with no event,
        // since none was recorded failed.
        pass();
        clock.advance(10s);
        pass();
        ASSERT_TRUE(manager.getPendingChanges().empty());
        // Cleared so that a test can compare the exact text it causes.
        err.clear();
    }

    FakePlatform platform;
    FakeClock clock;
    BusLoop loop;
    // With a StrictMock, any event a test did not expect fails it, so a test without expectations
    // asserts that nothing is sent.
    std::shared_ptr<StrictMock<MockEvents>> events =
        std::make_shared<StrictMock<MockEvents>>();
    StderrCapture err;
    FanManager manager{loop.bus(), platform.factory(), clock.clock(), events};
};

TEST_F(FanManagerTest, ReaderTableFollowsTheIds)
{
    // The table gets one slot per id up to the largest, so 3 gives 4 slots; a helper is made for
    // each listed entry, the duplicate too, hence 3.
    manager.setupFans({3, 1, 3});
    EXPECT_THAT(manager.getFanIds(), ElementsAre(3, 1, 3));
    ASSERT_EQ(manager.getReaders().size(), 4u);
    EXPECT_EQ(manager.getReaders()[0], nullptr);
    EXPECT_NE(manager.getReaders()[1], nullptr);
    EXPECT_EQ(manager.getReaders()[2], nullptr);
    EXPECT_NE(manager.getReaders()[3], nullptr);
    EXPECT_EQ(platform.helpersMade, 3);

    // A fan whose sensor cannot be read is listed without a reader.
    platform.absent.insert(fanPath(7));
    // A second call appends to the id list and grows the table to 8 slots for id 7.
    manager.setupFans({7});
    EXPECT_THAT(manager.getFanIds(), ElementsAre(3, 1, 3, 7));
    ASSERT_EQ(manager.getReaders().size(), 8u);
    EXPECT_EQ(manager.getReaders()[7], nullptr);
}

TEST_F(FanManagerTest, EveryFanIsConfirmedOnceAtStartUp)
{
    // 0 rpm is below one, so fan 2 reads as failed from its first value.
    platform.fan(2, 0.0);
    manager.setupFans({0, 2});
    EXPECT_TRUE(fs::is_directory(inventory));
    EXPECT_TRUE(pass());
    EXPECT_TRUE(err.has("Load fan states. ID: 0, Failed: 0.\n"
                        "Load fan states. ID: 2, Failed: 0.\n"));
    EXPECT_TRUE(err.has("Fan is added to be confirmed. id: 0, recordFailed: "
                        "0, currentFailed: 0\n"
                        "Fan is added to be confirmed. id: 2, recordFailed: "
                        "0, currentFailed: 1\n"));
    ASSERT_EQ(manager.getPendingChanges().size(), 2u);

    clock.advance(10s);
    EXPECT_CALL(*events, fanRemoved(2));
    EXPECT_FALSE(pass());
    // Confirmed failures are a bit mask by fan id, so 0b100 is fan 2; healthy fan 0 gets no event
    // and no marker.
    EXPECT_EQ(manager.getConfirmed(), 0b100u);
    EXPECT_TRUE(fs::exists(inventory / "f2"));
    EXPECT_FALSE(fs::exists(inventory / "f0"));
    EXPECT_TRUE(manager.getPendingChanges().empty());
    EXPECT_TRUE(err.has("Fan status confirmed. FanId: 2, Failed: 1, "
                        "recordFailed: 0, RepotTime: "));
}

TEST_F(FanManagerTest, ConfirmationTakesTenSeconds)
{
    settled();
    fan(2).updateFanValue(0.0, false);
    pass();
    EXPECT_EQ(err.text(), "Fan state changed. id: 2, value: 3000 -> 0\n"
                          "Fan is added to be confirmed. id: 2, "
                          "recordFailed: 0, currentFailed: 1\n");

    // At 9999 ms the change is still pending, and pass returns true, as it does whenever no fan
    // stands confirmed failed.
    clock.advance(9999ms);
    EXPECT_TRUE(pass());
    EXPECT_FALSE(fs::exists(inventory / "f2"));

    // The full 10 s since the change was seen confirms it.
    clock.advance(1ms);
    EXPECT_CALL(*events, fanRemoved(2));
    EXPECT_FALSE(pass());
    EXPECT_EQ(manager.getConfirmed(), 0b100u);
    EXPECT_TRUE(fs::exists(inventory / "f2"));
}

TEST_F(FanManagerTest, ConfirmationWaitsForARunningSettledHost)
{
    settled();
    fan(1).updateFanValue(0.0, false);
    confirm(HostPowerState::off, clock.steadyNow - 1h);
    ASSERT_EQ(manager.getPendingChanges().size(), 1u);
    // since holds the time the change was first seen; waiting on the host must not move it.
    const SteadyPoint since = manager.getPendingChanges().at(1).since;

    clock.advance(30s);
    // A host that is off, or in another state, blocks confirmation however old the change is.
    EXPECT_TRUE(confirm(HostPowerState::off, clock.steadyNow - 1h));
    EXPECT_TRUE(confirm(HostPowerState::other, clock.steadyNow - 1h));
    // The host changed 30 s ago.
    EXPECT_TRUE(confirm(HostPowerState::running, clock.steadyNow - 30s));
    // 59 s after the host change is still too early.
    EXPECT_TRUE(confirm(HostPowerState::running, clock.steadyNow - 59s));
    EXPECT_EQ(manager.getPendingChanges().at(1).since, since);
    EXPECT_FALSE(fs::exists(inventory / "f1"));

    // Exactly 60 s after the change is enough.
    EXPECT_CALL(*events, fanRemoved(1));
    EXPECT_FALSE(confirm(HostPowerState::running, clock.steadyNow - 60s));
    EXPECT_TRUE(err.has("Fan status confirmed. FanId: 1, Failed: 1, "
                        "recordFailed: 0, RepotTime: "));
}

TEST_F(FanManagerTest, FlipBackRestartsTheDelay)
{
    settled();
    // A stray marker for a fan that is not confirmed failed.
    fs::create_directories(inventory);
    writeFile(inventory / "f3", "");

    fan(3).updateFanValue(0.0, false);
    pass();
    clock.advance(6s);
    // Back to healthy 6 s in: the pending entry flips to not failed and its since restarts at now.
    fan(3).updateFanValue(2500.0, false);
    pass();
    EXPECT_TRUE(err.has("Change its state to be confirmed. id: 3, "
                        "recordFailed: 0, confirmFailed: 1 -> 0\n"));
    EXPECT_EQ(manager.getPendingChanges().at(3).since, clock.steadyNow);

    clock.advance(6s);
    // 12 s after the first change but only 6 s after the flip back, so the change is still
    // pending.
    pass();
    EXPECT_FALSE(manager.getPendingChanges().empty());

    // Confirmed as not failed: no event; a stray marker goes.
    clock.advance(4s);
    // 10 s after the flip back it is confirmed healthy; it was recorded healthy, so no event is
    // sent.
    EXPECT_TRUE(pass());
    EXPECT_TRUE(manager.getPendingChanges().empty());
    EXPECT_FALSE(fs::exists(inventory / "f3"));
}

TEST_F(FanManagerTest, MarkerFromBeforeARestart)
{
    fs::create_directories(inventory);
    writeFile(inventory / "f1", "");
    manager.setupFans({0, 1});
    EXPECT_TRUE(err.has("Load fan states. ID: 1, Failed: 1.\n"));
    // A marker loaded at setup sets the confirmed bit before any pass, so the first pass already
    // returns false.
    EXPECT_EQ(manager.getConfirmed(), 0b10u);
    EXPECT_FALSE(pass());

    // Fan 1 is healthy now: inserted, and its marker goes.
    clock.advance(10s);
    EXPECT_CALL(*events, fanInserted(1));
    EXPECT_TRUE(pass());
    EXPECT_FALSE(fs::exists(inventory / "f1"));
}

TEST_F(FanManagerTest, StillFailedAfterARestartRaisesNoNewEvent)
{
    fs::create_directories(inventory);
    writeFile(inventory / "f0", "");
    platform.fan(0, 0.0);
    manager.setupFans({0, 1});
    pass();
    clock.advance(10s);
    // Confirmed failed and recorded failed agree, so no event is sent and the marker stays.
    EXPECT_FALSE(pass());
    EXPECT_TRUE(fs::exists(inventory / "f0"));
    EXPECT_TRUE(err.has("Fan status confirmed. FanId: 0, Failed: 1, "
                        "recordFailed: 1, RepotTime: "));
}

TEST_F(FanManagerTest, RedundancyLostAndRegained)
{
    settled();
    {
        // InSequence makes the order of the events part of the test.
        InSequence order;
        EXPECT_CALL(*events, fanRemoved(0));
        EXPECT_CALL(*events, fanRemoved(1));
        // Redundancy is lost at the second failure; the 2 matches the failures counted, and the
        // event comes after that fan's removal.
        EXPECT_CALL(*events, fanRedundancyLost(2));
        EXPECT_CALL(*events, fanRemoved(2));
        EXPECT_CALL(*events, fanInserted(2));
        EXPECT_CALL(*events, fanInserted(1));
        // Regained once the count drops back to one, right after fan 1 is inserted.
        EXPECT_CALL(*events, fanRedundancyRegained());
        EXPECT_CALL(*events, fanInserted(0));
    }
    // Shadows the fixture's confirm: it changes one fan and lets the 10 s delay pass.
    auto confirm = [this](uint32_t id, double value) {
        fan(id).updateFanValue(value, false);
        pass();
        clock.advance(10s);
        pass();
    };
    confirm(0, 0.0); // one failed: redundancy holds
    confirm(1, 0.0); // two: lost
    confirm(2, 0.0); // three: nothing more
    confirm(2, 3000.0);
    confirm(1, 3000.0); // one left: regained
    confirm(0, 3000.0); // none: nothing more
    EXPECT_EQ(manager.getConfirmed(), 0u);
}

TEST_F(FanManagerTest, TwoFailuresInOnePass)
{
    settled();
    EXPECT_CALL(*events, fanRemoved(1));
    EXPECT_CALL(*events, fanRemoved(3));
    EXPECT_CALL(*events, fanRedundancyLost(2));
    fan(1).updateFanValue(0.0, false);
    // 0.5 is below one, so fan 3 fails too; both are confirmed in one pass, loss is sent once, and
    // the order is not checked.
    fan(3).updateFanValue(0.5, false);
    pass();
    clock.advance(10s);
    EXPECT_FALSE(pass());
    EXPECT_EQ(manager.getConfirmed(), 0b1010u);
}

TEST_F(FanManagerTest, RedundancyAcrossARestartFollowsTheMarkers)
{
    // Two fans marked failed before the restart and still stopped: their
    // redundancy loss was told then, not again.
    fs::create_directories(inventory);
    writeFile(inventory / "f0", "");
    writeFile(inventory / "f2", "");
    platform.fan(0, 0.0);
    platform.fan(2, 0.0);
    manager.setupFans({0, 1, 2, 3});
    pass();
    clock.advance(10s);
    // Both markers match the stopped fans, so the StrictMock sees no event.
    EXPECT_FALSE(pass());

    // Both started while the daemon was down: inserted, and redundancy
    // regained.
    platform.fan(0, 3000.0);
    platform.fan(2, 3000.0);
    // A second manager over the same markers acts as the daemon started again.
    FanManager restarted(loop.bus(), platform.factory(), clock.clock(), events);
    restarted.setupFans({0, 1, 2, 3});
    // Runs without sendFanEvents, so this startup pass raises nothing before the expectations
    // below are set.
    restarted.confirmFanChanges(HostPowerState::running, clock.steadyNow - 1h);
    clock.advance(10s);
    {
        InSequence order;
        EXPECT_CALL(*events, fanInserted(0));
        EXPECT_CALL(*events, fanInserted(2));
        EXPECT_CALL(*events, fanRedundancyRegained());
    }
    // Both fans were recorded failed and now read healthy, giving one inserted event for each and
    // one regained as the count goes from 2 to 0.
    EXPECT_TRUE(restarted.confirmFanChanges(HostPowerState::running,
                                            clock.steadyNow - 1h));
    restarted.sendFanEvents();
    EXPECT_FALSE(fs::exists(inventory / "f0"));
    EXPECT_FALSE(fs::exists(inventory / "f2"));
}

TEST_F(FanManagerTest, AFanListedTwiceCountsTwice)
{
    platform.fan(2, 0.0);
    // Fan 2 listed twice counts twice: one removal, but a failure count of 2 and so a loss of
    // redundancy.
    manager.setupFans({2, 2});
    pass();
    clock.advance(10s);
    EXPECT_CALL(*events, fanRemoved(2));
    EXPECT_CALL(*events, fanRedundancyLost(2));
    EXPECT_FALSE(pass());
}

TEST_F(FanManagerTest, NothingPendingNothingWritten)
{
    settled();
    clock.advance(1h);
    EXPECT_TRUE(pass());
    // A pass with nothing pending writes nothing to stderr.
    EXPECT_EQ(err.text(), "");
}

TEST_F(FanManagerTest, InventoryThatCannotBeWritten)
{
    // A file where a folder should be: no folder, no markers, and each
    // says so.
    writeFile("/var/inventory", "not a folder");
    platform.fan(1, 0.0);
    manager.setupFans({1});
    // With /var/inventory a regular file, creating the marker directory below it fails at setup.
    EXPECT_TRUE(err.has("Failed to create fan inventory directory. Error: "));
    pass();
    clock.advance(10s);
    EXPECT_CALL(*events, fanRemoved(1));
    // The event and the confirmed bit still follow, even though the marker write fails with
    // ENOTDIR.
    EXPECT_FALSE(pass());
    EXPECT_TRUE(err.has("Failed to write fan state file "
                        "/var/inventory/fan/f1. Error: Not a directory\n"));
    EXPECT_EQ(manager.getConfirmed(), 0b10u);
}

TEST_F(FanManagerTest, MarkerThatCannotBeRemovedIsReported)
{
    // A non-empty directory stands where marker f0 goes: it counts as a marker, hence bit 0 at
    // setup, yet it cannot be removed.
    fs::create_directories(inventory / "f0" / "inside");
    manager.setupFans({0});
    EXPECT_EQ(manager.getConfirmed(), 1u);
    pass();
    clock.advance(10s);
    EXPECT_CALL(*events, fanInserted(0));
    EXPECT_TRUE(pass());
    // The failed removal is reported once, and the confirmed bit clears anyway.
    EXPECT_EQ(
        err.count("Failed to remove fan state file /var/inventory/fan/f0: "
                  "Directory not empty\n"),
        1u);
    EXPECT_EQ(manager.getConfirmed(), 0u);

    // Confirmed healthy again: no second inserted event.
    fan(0).updateFanValue(0.0, false);
    // Failed and back before a pass, so the pending change is healthy, which matches the record,
    // and the StrictMock sees no second inserted event.
    fan(0).updateFanValue(3000.0, false);
    pass();
    clock.advance(10s);
    EXPECT_TRUE(pass());
}

TEST_F(FanManagerTest, AFanWithoutAReaderIsNotConfirmed)
{
    // Fan 1 listed twice: its first reader notifies, its second cannot be
    // made. Its marker stands and still counts.
    fs::create_directories(inventory);
    writeFile(inventory / "f1", "");
    // The second helper finds fan 1's sensor absent, so the second entry leaves slot 1 with no
    // reader.
    HelperFactory second = [this, made = 0]() mutable {
        if (++made == 2)
        {
            platform.absent.insert(fanPath(1));
        }
        return platform.factory()();
    };
    FanManager twice(loop.bus(), second, clock.clock(), events);
    twice.setupFans({1, 1});
    ASSERT_EQ(twice.getReaders()[1], nullptr);
    twice.confirmFanChanges(HostPowerState::running, clock.steadyNow - 1h);
    clock.advance(10s);
    // A fan with no reader is not queued, so its marker stands and keeps the confirmed bit, which
    // makes this pass false.
    EXPECT_FALSE(
        twice.confirmFanChanges(HostPowerState::running, clock.steadyNow - 1h));
    twice.sendFanEvents();
    EXPECT_TRUE(twice.getPendingChanges().empty());
    EXPECT_TRUE(fs::exists(inventory / "f1"));
}

TEST_F(FanManagerTest, AnAlarmBetweenTwoReadings)
{
    // A critical alarm sets the flag silently; the stop that follows is
    // still told and confirmed, and so is the recovery after the alarm has
    // gone.
    sdbus::Bus sender = serviceConnection();
    settled();
    auto alarm = [&](bool raised) {
        emitChanged(sender, fanPath(1),
                    "xyz.openbmc_project.Sensor.Threshold.Critical",
                    changed("CriticalAlarmLow", raised));
        // runUntil pumps the bus until the reader has taken the signal.
        ASSERT_TRUE(loop.runUntil([&] { return fan(1).isFailed() == raised; }));
    };
    alarm(true);
    // The pass below must still queue fan 1, even though the alarm had already set its flag before
    // this reading.
    fan(1).updateFanValue(0.0, false);
    pass();
    clock.advance(10s);
    EXPECT_CALL(*events, fanRemoved(1));
    EXPECT_FALSE(pass());

    alarm(false);
    fan(1).updateFanValue(3000.0, false);
    pass();
    clock.advance(10s);
    EXPECT_CALL(*events, fanInserted(1));
    EXPECT_TRUE(pass());
}

TEST_F(FanManagerTest, SystemClockStepsMoveNoDelay)
{
    settled();
    fan(2).updateFanValue(0.0, false);
    pass();
    // The delay runs on the steady clock, so stepping the system clock back an hour does not hold
    // up the confirmation.
    clock.stepSystemClock(-1h);
    clock.advance(10s);
    EXPECT_CALL(*events, fanRemoved(2));
    EXPECT_FALSE(pass());
}

TEST_F(FanManagerTest, PowerCapFlagFile)
{
    EXPECT_TRUE(manager.writePowerCapFlag("true"));
    EXPECT_EQ(readFile(FanManager::powerCapFlagFile), "true");
    EXPECT_TRUE(manager.writePowerCapFlag("false"));
    EXPECT_EQ(readFile(FanManager::powerCapFlagFile), "false");

    // Without its directory the flag write fails; the directory is made again so that later tests
    // still have it.
    fs::remove_all("/usr/share/breezekeeper");
    EXPECT_FALSE(manager.writePowerCapFlag("true"));
    fs::create_directories("/usr/share/breezekeeper");
}

} // namespace
} // namespace bmcmon::test
