// The passive reader and the redundancy set on the asio loop, following the
// platform simulator's signals on the private bus.

#include "bmcmon/dbus_helper.hpp"
#include "bmcmon/dbus_passive.hpp"
#include "bmcmon/dbus_passive_redundancy.hpp"
#include "sdbus/asio_connection.hpp"
#include "sim_fragments.hpp"
#include "testkit/simulator.hpp"
#include "testkit/wait.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace bmcmon::test
{
namespace
{

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using json = nlohmann::json;

// Tests the passive fan reader and the redundancy set against a simulated bus, with each test
// driving a boost asio loop until the expected state shows. OnLoop holds the simulator, the
// io_context and an asio connection built on it. Each test builds the simulator first, then the
// connection, then the reader or set under test. It then changes properties or sends raw signals
// through the simulator or a second connection, and polls the loop with runUntil until the change
// shows or 10 s pass. Captured standard error checks the exact messages logged for malformed
// signals and failed bus calls.
const std::string fan0 = std::string(fanPath) + "FAN0";
const std::string fan1 = std::string(fanPath) + "FAN1";
const std::string fan2 = std::string(fanPath) + "FAN2";
const std::string fan3 = std::string(fanPath) + "FAN3";
constexpr const char* redundancyService = "xyz.openbmc_project.FanRedundancy";
constexpr const char* redundancyRoot = "/xyz/openbmc_project/control/fanred/";
constexpr const char* failedState =
    "xyz.openbmc_project.Control.FanRedundancy.State.Failed";
constexpr const char* fullState =
    "xyz.openbmc_project.Control.FanRedundancy.State.Full";

class OnLoop : public ::testing::Test
{
  protected:
    /** Runs the loop until cond holds; false at the deadline. */
    bool runUntil(const std::function<bool()>& cond)
    {
        // Each check restarts the context if it has stopped, which poll does when it runs out of
        // work and which would make later polls return at once. It then runs only the handlers
        // that are ready, so cond is tested between batches of bus work.
        return testkit::waitUntil(
            [&] {
            if (io.stopped())
            {
                io.restart();
            }
            io.poll();
            return cond();
            },
            10s);
    }

    std::unique_ptr<testkit::Simulator> sim;
    boost::asio::io_context io;
    // Built on io, so the readers' signal handling on this connection happens only while runUntil
    // polls.
    std::unique_ptr<sdbus::AsioConnection> conn;
};

class PassiveOnBus : public OnLoop
{
  protected:
    void SetUp() override
    {
        // FAN0 starts at 3000 and FAN1 at 0. The simulator must be on the bus before the
        // connection and any reader are made, since a reader reads its sensor when it is created.
        json sensors = json::array({sensorObject(fan0, {"d", 3000.0}),
                                    sensorObject(fan1, {"d", 0.0})});
        sim = std::make_unique<testkit::Simulator>(
            json{{"services", {service(sensorService, sensors)}}});
        conn = std::make_unique<sdbus::AsioConnection>(io,
                                                       sdbus::Bus::newSystem());
    }

    std::unique_ptr<ReadInterface>
        create(const std::string& id,
               const std::shared_ptr<DbusPassiveRedundancy>& r = nullptr)
    {
        // The reader follows signals on conn's bus but gets its own helper on a separate
        // system-bus connection. Passing a redundancy set makes membership in that set count
        // toward the reader's failure.
        return createDbusPassive(
            conn->bus(), "fan", id,
            std::make_unique<DbusHelper>(sdbus::Bus::newSystem()),
            {.type = "fan", .readPath = "", .skipDbusMinMax = true}, r);
    }

    // Writes FAN0's Value with the given D-Bus signature, so a test can publish the same number as
    // a double or as an integer.
    void setValue(const std::string& sig, const json& v)
    {
        sim->setProperty(sensorService, fan0, valueIntf, "Value", sig, v);
    }
};

TEST_F(PassiveOnBus, FollowsValueAlarmsAndStatus)
{
    auto reader = create("FAN0");
    ASSERT_NE(reader, nullptr);
    auto* p = dynamic_cast<DbusPassive*>(reader.get());
    EXPECT_EQ(p->getValue(), 3000);
    // The creation time of the reading, so the next step can check that a signal moves it forward.
    auto created = p->read().updated;

    setValue("d", 2500.0);
    ASSERT_TRUE(runUntil([&] { return p->getValue() == 2500; }));
    EXPECT_GT(p->read().updated, created);

    // A tachometer published as 'i' reads as its number.
    setValue("i", 1200);
    ASSERT_TRUE(runUntil([&] { return p->getValue() == 1200; }));

    // A raised CriticalAlarmHigh marks the reader failed, and clearing it clears the failure.
    sim->setProperty(sensorService, fan0, criticalIntf, "CriticalAlarmHigh",
                     "b", true);
    ASSERT_TRUE(runUntil([&] { return p->isFailed(); }));
    sim->setProperty(sensorService, fan0, criticalIntf, "CriticalAlarmHigh",
                     "b", false);
    ASSERT_TRUE(runUntil([&] { return !p->isFailed(); }));

    // Functional false also marks it failed. Throughout, the value stays at the last published
    // number, 1200.
    sim->setProperty(sensorService, fan0, statusIntf, "Functional", "b", false);
    ASSERT_TRUE(runUntil([&] { return p->isFailed(); }));
    sim->setProperty(sensorService, fan0, statusIntf, "Functional", "b", true);
    ASSERT_TRUE(runUntil([&] { return !p->isFailed(); }));
    EXPECT_EQ(p->getValue(), 1200);
}

TEST_F(PassiveOnBus, NotFiniteValueMarksBadReading)
{
    auto reader = create("FAN0");
    ASSERT_NE(reader, nullptr);
    // A value sent at the sensor's path by another connection than the
    // sensor service's is dropped; the service's own NaN is taken.
    sdbus::Bus emitter = sdbus::Bus::newSystem();
    // The spoofed 0.0 comes from emitter, not the sensor service; if it were taken, the value
    // below would read 0 instead of 3000.
    sdbus::Message spoof = emitter.newSignal(
        fan0, "org.freedesktop.DBus.Properties", "PropertiesChanged");
    spoof.append(std::string(valueIntf),
                 std::map<std::string, std::variant<double>>{{"Value", 0.0}},
                 std::vector<std::string>{});
    emitter.send(spoof);
    emitter.flush();
    // The NaN from the service marks the reading bad but keeps the last good value, 3000.
    publishNaN(sensorService, fan0);
    ASSERT_TRUE(runUntil([&] { return reader->isFailed(); }));
    EXPECT_EQ(reader->read().value, 3000);

    // A finite value from the service clears the failure again.
    setValue("d", 3100.0);
    ASSERT_TRUE(runUntil([&] { return reader->read().value == 3100; }));
    EXPECT_FALSE(reader->isFailed());
}

TEST_F(PassiveOnBus, BadSignalBodiesNeverEndTheLoop)
{
    auto reader = create("FAN0");
    ASSERT_NE(reader, nullptr);

    // Three malformed updates follow: a string alarm, an integer Functional and a
    // PropertiesChanged whose body is "si" rather than the usual interface, dictionary and array.
    // The loop must log each one and still follow the Value change after them.
    testing::internal::CaptureStderr();
    sim->setProperty(sensorService, fan0, criticalIntf, "CriticalAlarmLow", "s",
                     "on");
    sim->setProperty(sensorService, fan0, statusIntf, "Functional", "i", 0);
    sim->emitRaw(sensorService, fan0, "org.freedesktop.DBus.Properties",
                 "PropertiesChanged", "si", json::array({valueIntf, 5}));
    setValue("d", 2000.0);
    bool followed = runUntil([&] { return reader->read().value == 2000; });
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(followed);
    EXPECT_FALSE(reader->isFailed());
    // Exactly three lines, one per malformed update, with nothing else logged.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
    EXPECT_THAT(err, HasSubstr("ignoring CriticalAlarmLow of " + fan0 +
                               ": not a boolean\n"));
    EXPECT_THAT(
        err, HasSubstr("ignoring Functional of " + fan0 + ": not a boolean\n"));
    EXPECT_THAT(err, HasSubstr("ignoring unreadable signal of " + fan0));
}

TEST_F(PassiveOnBus, AbsentSensorGivesNoReader)
{
    // With the sensor service reporting ResourceNotFound, creation throws inside
    // createDbusPassive, and the exception is logged and turned into a null reader.
    sim->setAbsent(sensorService, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(create("FAN0"), nullptr);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                ::testing::StartsWith(
                    "createDbusPassive: exception: sd_bus_call: "
                    "xyz.openbmc_project.Common.Error.ResourceNotFound"));
}

TEST_F(PassiveOnBus, ReadAgainWhenPublishedAnew)
{
    auto reader = create("FAN0");
    ASSERT_NE(reader, nullptr);

    // The service restarts: its new instance publishes the sensor, stopped
    // and alarmed, and sends no change signal.
    json restarted =
        service(sensorService, {sensorObject(fan0, {"d", 0.0}, 0, 0, 0, true)});
    // The new instance publishes under an object manager, so the removeObject and addObject below
    // reach the reader as object-manager signals.
    restarted["objectManager"] = "/xyz/openbmc_project/sensors";
    // The old instance goes away before the new one starts, so the service's name leaves the bus
    // and comes back.
    sim.reset();
    sim = std::make_unique<testkit::Simulator>(
        json{{"services", json::array({restarted})}});
    // The reader picks up the new instance's stopped, alarmed state even though no
    // PropertiesChanged is ever sent.
    ASSERT_TRUE(runUntil([&] { return reader->isFailed(); }));
    EXPECT_EQ(reader->read().value, 0);

    // The object published anew under its object manager.
    sim->removeObject(sensorService, fan0);
    sim->addObject(sensorService, sensorObject(fan0, {"d", 2700.0}));
    ASSERT_TRUE(runUntil([&] { return reader->read().value == 2700; }));
    EXPECT_FALSE(reader->isFailed());
}

TEST_F(PassiveOnBus, ForgedInterfacesAddedReadNothingAgain)
{
    auto reader = create("FAN0");
    ASSERT_NE(reader, nullptr);
    // Clears the simulator's log so the GetAll count below covers only what follows.
    sim->clearLog();
    // Another connection than the sensor service's says the sensor was
    // published anew; the bus daemon has routed it all before the
    // service's own change is sent.
    sdbus::Bus emitter = sdbus::Bus::newSystem();
    // Twenty forged InterfacesAdded signals for FAN0, sent from a connection that is not the
    // sensor service's.
    for (int i = 0; i < 20; ++i)
    {
        sdbus::Message added = emitter.newSignal(
            "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded");
        added.append(
            sdbus::ObjectPath(fan0),
            std::map<std::string, std::map<std::string, std::variant<double>>>{
                {valueIntf, {{"Value", 0.0}}}});
        emitter.send(added);
    }
    // The reply to this round trip comes only after the daemon has handled every earlier message
    // from emitter, so all the forged signals are routed before the real change below.
    emitter.callMethod("org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus", "GetId");
    setValue("d", 3100.0);
    ASSERT_TRUE(runUntil([&] { return reader->read().value == 3100; }));
    // No GetAll at all means none of the forged signals made the reader fetch the sensor again.
    EXPECT_EQ(sim->count("GetAll"), 0U);
    EXPECT_FALSE(reader->isFailed());
}

TEST_F(PassiveOnBus, DestroyedReaderStopsFollowing)
{
    auto other = create("FAN1");
    auto reader = create("FAN0");
    // FAN0's reader is destroyed before its sensor changes. The test passes only if the loop
    // handles that change and goes on to deliver FAN1's update to the surviving reader.
    reader.reset();
    setValue("d", 1.0);
    sim->setProperty(sensorService, fan1, valueIntf, "Value", "d", 5.0);
    ASSERT_TRUE(runUntil([&] { return other->read().value == 5; }));
}

class RedundancyOnBus : public OnLoop
{
  protected:
    // Publishes FAN0 at 3000 beside the given redundancy objects, then connects; the set under
    // test is built by each test afterwards.
    void start(json objects)
    {
        json services = json::array(
            {service(sensorService, {sensorObject(fan0, {"d", 3000.0})}),
             service(redundancyService, std::move(objects))});
        sim =
            std::make_unique<testkit::Simulator>(json{{"services", services}});
        conn = std::make_unique<sdbus::AsioConnection>(io,
                                                       sdbus::Bus::newSystem());
    }

    void setStatus(const std::string& name, const std::string& sig,
                   const json& status)
    {
        sim->setProperty(redundancyService, redundancyRoot + name,
                         redundancyIntf, "Status", sig, status);
    }

    // Turns a brace list into a std::set so it can be compared with getFailedSet.
    std::set<std::string> set(std::initializer_list<std::string> paths)
    {
        return paths;
    }
};

TEST_F(RedundancyOnBus, PopulatesFromEveryFailedObject)
{
    start({redundancyObject(redundancyRoot + std::string("a"),
                            {"s", failedState}, {"as", {fan0, fan1}}),
           redundancyObject(redundancyRoot + std::string("b"), {"s", fullState},
                            {"ao", {fan2}}),
           redundancyObject(redundancyRoot + std::string("c"),
                            {"s", failedState}, {"i", 5}),
           redundancyObject(redundancyRoot + std::string("d"),
                            {"s", failedState}, nullptr),
           redundancyObject(redundancyRoot + std::string("e"),
                            {"s", failedState}, {"ao", {fan3}}),
           redundancyObject(redundancyRoot + std::string("f"), {"i", 1},
                            {"as", {"/x"}})});
    // Construction fills the set at once. Only Failed objects whose Collection is a string or
    // object-path array contribute: a gives fan0 and fan1, and e gives fan3. Object b is Full, c
    // has an integer Collection, d has none, and f has an integer Status.
    DbusPassiveRedundancy r(conn->bus());
    EXPECT_EQ(r.getFailedSet(), set({fan0, fan1, fan3}));
}

TEST_F(RedundancyOnBus, FollowsStatusSignals)
{
    start({redundancyObject(redundancyRoot + std::string("a"),
                            {"s", failedState}, {"as", {fan0, fan1}}),
           redundancyObject(redundancyRoot + std::string("b"), {"s", fullState},
                            {"ao", {fan1, fan2}})});
    DbusPassiveRedundancy r(conn->bus());
    ASSERT_EQ(r.getFailedSet(), set({fan0, fan1}));

    // b turning Failed adds its collection, fan1 and fan2, and fan1 is already present.
    setStatus("b", "s", failedState);
    ASSERT_TRUE(runUntil([&] { return r.getFailedSet().contains(fan2); }));
    EXPECT_EQ(r.getFailedSet(), set({fan0, fan1, fan2}));

    // The set holds no count: b's recovery drops fan1 though a failed.
    setStatus("b", "s", fullState);
    ASSERT_TRUE(runUntil([&] { return !r.getFailedSet().contains(fan2); }));
    EXPECT_EQ(r.getFailedSet(), set({fan0}));

    // A signal without Status changes nothing, whatever it carries.
    sim->setProperty(redundancyService, redundancyRoot + std::string("a"),
                     redundancyIntf, "Collection", "as", json::array({fan3}));
    // b fails again and adds fan1 and fan2, giving fan0, fan1 and fan2.
    setStatus("b", "s", failedState);
    ASSERT_TRUE(runUntil([&] { return r.getFailedSet().contains(fan2); }));
    EXPECT_EQ(r.getFailedSet(), set({fan0, fan1, fan2}));

    // The collection a Get answers, as a list of strings...
    setStatus("a", "s", failedState);
    ASSERT_TRUE(runUntil([&] { return r.getFailedSet().contains(fan3); }));
    // ... or of another type, which counts as empty.
    sim->setProperty(redundancyService, redundancyRoot + std::string("a"),
                     redundancyIntf, "Collection", "i", 5);
    // From fan0, fan1, fan2 and fan3: a turning Full removes nothing, since its Collection is now
    // an integer. b turning Full removes fan1 and fan2, leaving fan0 and fan3.
    setStatus("a", "s", fullState);
    setStatus("b", "s", fullState);
    ASSERT_TRUE(runUntil([&] { return !r.getFailedSet().contains(fan2); }));
    EXPECT_EQ(r.getFailedSet(), set({fan0, fan3}));
}

TEST_F(RedundancyOnBus, BadSignalsAndFailedReadsChangeNothing)
{
    start({redundancyObject(redundancyRoot + std::string("a"), {"s", fullState},
                            {"as", {fan0}}),
           redundancyObject(redundancyRoot + std::string("b"), {"s", fullState},
                            {"ao", {fan1}})});
    DbusPassiveRedundancy r(conn->bus());
    ASSERT_TRUE(r.getFailedSet().empty());

    testing::internal::CaptureStderr();
    // Three bad inputs for a follow: a body that cannot be read, an integer Status, and a Failed
    // status whose collection Get is made to fail. None of them may change the set.
    sim->emitRaw(redundancyService, redundancyRoot + std::string("a"),
                 "org.freedesktop.DBus.Properties", "PropertiesChanged", "si",
                 json::array({redundancyIntf, 1}));
    setStatus("a", "i", 3);
    sim->setError(redundancyService, "Get", "org.freedesktop.DBus.Error.Failed",
                  "busy");
    setStatus("a", "s", failedState);
    // Waits for the Get of a's Failed signal before lifting the error, so that it is this Get that
    // fails.
    bool refused = runUntil([&] { return sim->count("Get") == 1; });
    sim->setError(redundancyService, "Get", "", "");
    // b turning Failed, with Get working again, shows the loop kept going and that only fan1 was
    // added.
    setStatus("b", "s", failedState);
    bool seen = runUntil([&] { return r.getFailedSet().contains(fan1); });
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(refused);
    ASSERT_TRUE(seen);
    EXPECT_EQ(r.getFailedSet(), set({fan1}));
    const std::string a = std::string(redundancyRoot) + "a";
    EXPECT_THAT(err, ::testing::StartsWith(
                         "DbusPassiveRedundancy: ignoring unreadable signal "
                         "of " +
                         a + ": "));
    EXPECT_THAT(err, ::testing::EndsWith(
                         "\nDbusPassiveRedundancy: ignoring signal of " + a +
                         ": Status is not a string\n"
                         "Error reading match data: sd_bus_call: "
                         "org.freedesktop.DBus.Error.Failed: busy\n"));
    // One line for each of the three bad inputs.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
}

TEST_F(RedundancyOnBus, SenderThatNeverAnswersHoldsTheLoopBriefly)
{
    start({redundancyObject(redundancyRoot + std::string("a"), {"s", fullState},
                            {"as", {fan0}})});
    DbusPassiveRedundancy r(conn->bus());

    // A timer ticking on the loop shows how long the loop was held.
    boost::asio::steady_timer tick(io);
    auto due = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration late{};
    int ticks = 0;
    // Each tick is due 100 ms after the previous due time rather than after it ran. A tick held
    // back by a blocked loop therefore fires late against its own due time, and `late` keeps the
    // worst case.
    std::function<void()> arm = [&] {
        due += 100ms;
        tick.expires_at(due);
        tick.async_wait([&](const boost::system::error_code& ec) {
            // A cancelled wait carries an error and stops re-arming.
            if (!ec)
            {
                late = std::max(late, std::chrono::steady_clock::now() - due);
                ++ticks;
                arm();
            }
        });
    };
    arm();

    // The redundancy service now delays its answers, so a's collection Get waits until the call
    // times out.
    sim->setDelay(redundancyService, 60000);
    testing::internal::CaptureStderr();
    setStatus("a", "s", failedState);
    int ticksAtGet = -1;
    bool ticked = runUntil([&] {
        if (ticksAtGet < 0 && sim->count("Get") == 1)
        {
            ticksAtGet = ticks;
        }
        // Two ticks after the Get was sent show that the loop kept running while the call was
        // outstanding.
        return ticksAtGet >= 0 && ticks >= ticksAtGet + 2;
    });
    std::string err = testing::internal::GetCapturedStderr();
    tick.cancel();
    ASSERT_TRUE(ticked);
    // The loop was held for at most 3 s, and the Get that timed out added nothing to the set.
    EXPECT_LE(late, 3s);
    EXPECT_TRUE(r.getFailedSet().empty());
    EXPECT_THAT(err, HasSubstr("Error reading match data: sd_bus_call: "
                               "org.freedesktop.DBus.Error.Timeout"));
}

TEST_F(RedundancyOnBus, PopulationStopsAtFirstFailure)
{
    start({redundancyObject(redundancyRoot + std::string("a"),
                            {"s", failedState}, {"as", {fan0}})});
    // With the mapper's GetSubTree failing, construction logs the mapper error and the call's
    // message and leaves the set empty.
    sim->setError("xyz.openbmc_project.ObjectMapper", "GetSubTree",
                  "org.freedesktop.DBus.Error.Failed", "down");
    testing::internal::CaptureStderr();
    DbusPassiveRedundancy noMapper(conn->bus());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Populate Failures Mapper Error\n"
              "DbusPassiveRedundancy: sd_bus_call: "
              "org.freedesktop.DBus.Error.Failed: down\n");
    EXPECT_TRUE(noMapper.getFailedSet().empty());

    sim->setError("xyz.openbmc_project.ObjectMapper", "GetSubTree", "", "");
    // With the mapper working but GetAll on the redundancy object failing, the same two lines are
    // logged and again nothing is added.
    sim->setError(redundancyService, "GetAll",
                  "org.freedesktop.DBus.Error.Failed", "down");
    testing::internal::CaptureStderr();
    DbusPassiveRedundancy noObject(conn->bus());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Populate Failures Mapper Error\n"
              "DbusPassiveRedundancy: sd_bus_call: "
              "org.freedesktop.DBus.Error.Failed: down\n");
    EXPECT_TRUE(noObject.getFailedSet().empty());
}

TEST_F(RedundancyOnBus, ReaderNamedInTheSetIsFailed)
{
    start({redundancyObject(redundancyRoot + std::string("a"),
                            {"s", failedState}, {"as", {fan0}})});
    // Shared, because the reader keeps it to check its own path against the failed set.
    auto r = std::make_shared<DbusPassiveRedundancy>(conn->bus());
    auto reader = createDbusPassive(
        conn->bus(), "fan", "FAN0",
        std::make_unique<DbusHelper>(sdbus::Bus::newSystem()),
        {.type = "fan", .readPath = "", .skipDbusMinMax = true}, r);
    ASSERT_NE(reader, nullptr);
    // FAN0 reads 3000 with no alarm, so its failure comes only from being listed in a's failed
    // collection; a turning Full clears it.
    EXPECT_TRUE(reader->isFailed());
    setStatus("a", "s", fullState);
    ASSERT_TRUE(runUntil([&] { return !reader->isFailed(); }));
}

} // namespace
} // namespace bmcmon::test
