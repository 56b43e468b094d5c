// Tests of the D-Bus layer on a private bus: typed message round trips,
// errors, matches, the object server and the asio connection.

#include "sdbus/asio_connection.hpp"
#include "sdbus/bus.hpp"
#include "sdbus/event_loop.hpp"
#include "sdbus/match.hpp"
#include "sdbus/object_server.hpp"
#include "testkit/commands.hpp"
#include "testkit/main.hpp"
#include "testkit/wait.hpp"

#include <sys/ioctl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace
{

// The well-known name claimed by the default EchoPeer; tests that need a second peer pass another
// name.
constexpr const char* serviceName = "test.sdbus.Layer";

/** A server on its own thread and connection, as a separate peer would
 *  be; it echoes what it receives and can be told to answer late. */
class EchoPeer
{
  public:
    // The constructor waits, for up to ten seconds, until run has published the interface, so
    // calls made right after construction find the service.
    explicit EchoPeer(std::string busName = serviceName,
                      std::atomic<bool>* gate = nullptr) :
        name(std::move(busName)),
        released(gate)
    {
        thread = std::thread([this] { run(); });
        testkit::waitUntil([this] { return ready.load(); }, 10s);
    }
    ~EchoPeer()
    {
        // stop is posted onto the peer's own loop; run then returns, and its connection and server
        // are destroyed on that thread.
        boost::asio::post(io, [this] { io.stop(); });
        thread.join();
    }

  private:
    void run()
    {
        // The connection, server and interface live on run's stack, so they are built and torn
        // down on the peer's thread, in that thread's connection list.
        sdbus::AsioConnection conn(io, sdbus::Bus::newSystem());
        conn.bus().requestName(name);
        sdbus::ObjectServer server(conn);
        auto iface = server.addInterface("/echo", "test.Echo");
        iface->registerMethod(
            "Nested",
            [](const std::map<std::string,
                              std::vector<std::tuple<int32_t, std::string>>>& m,
               const std::vector<uint8_t>& bytes, const sdbus::ObjectPath& p,
               uint64_t big, int16_t small, double d) {
            // Returns the arguments unchanged, so the reply's signature mirrors the call's.
            return std::tuple(m, bytes, p, big, small, d);
            });
        // Blocks this peer until another peer's Release opens the gate.
        iface->registerMethod("Slow", [this]() {
            // Blocks the peer's whole loop: no other call to this peer is answered until the gate
            // opens or 20 seconds pass.
            testkit::waitUntil([this] { return released->load(); }, 20s);
        });
        // Peers built with the same atomic share this gate, so one peer's Release frees another
        // peer's Slow.
        iface->registerMethod("Release", [this]() { *released = true; });
        iface->registerMethod("Twice", [](int32_t v) { return 2 * v; });
        iface->registerMethod("Fail", []() -> bool {
            // The chosen error name and message reach the caller in the error reply.
            throw sdbus::MethodError("test.Error.Refused", "not today");
        });
        iface->registerMethod("Crash", []() -> bool {
            // Not a MethodError, so the caller gets the generic Failed error with this text.
            throw std::runtime_error("handler broke");
        });
        iface->initialize();
        // Set only after initialize, so the constructor's wait sees a published interface.
        ready = true;
        io.run();
    }

    std::string name;
    // The gate shared with other peers; it is null unless one was passed in.
    std::atomic<bool>* released;
    boost::asio::io_context io;
    std::thread thread;
    std::atomic<bool> ready{false};
};

TEST(SdbusMessage, NestedTypesSurviveARoundTrip)
{
    EchoPeer peer;
    auto bus = sdbus::Bus::newSystem();
    std::map<std::string, std::vector<std::tuple<int32_t, std::string>>> m{
        {"a", {{1, "one"}, {-2, "two"}}}, {"empty", {}}};
    std::vector<uint8_t> bytes{0, 255, 7};
    auto reply = bus.callMethod(serviceName, "/echo", "test.Echo", "Nested", m,
                                bytes, sdbus::ObjectPath("/x/y"),
                                uint64_t{1} << 63, int16_t{-5}, 2.5);
    // a{sa(is)} is the map, ay the bytes, o the path, and t, n and d the unsigned 64-bit, signed
    // 16-bit and double values.
    EXPECT_EQ(reply.signature(), "a{sa(is)}ayotnd");
    auto [m2, b2, p2, big, small, d] =
        reply.unpack<decltype(m), std::vector<uint8_t>, sdbus::ObjectPath,
                     uint64_t, int16_t, double>();
    EXPECT_EQ(m2, m);
    EXPECT_EQ(b2, bytes);
    EXPECT_EQ(p2.str, "/x/y");
    // Using 1 << 63 checks that the top bit of the unsigned 64-bit value survives.
    EXPECT_EQ(big, uint64_t{1} << 63);
    EXPECT_EQ(small, -5);
    EXPECT_EQ(d, 2.5);
}

TEST(SdbusMessage, VariantTakesFirstExactMatchOrDefaultsFirst)
{
    auto bus = sdbus::Bus::newSystem();
    auto m = bus.newMethodCall("a.b", "/", "a.b", "C");
    using V = std::variant<int64_t, double, std::string, bool>;
    // Each variant is appended with the type of the alternative it holds, giving b, s, i and q.
    m.append(V{true}, V{std::string("s")}, std::variant<int32_t>{7},
             std::variant<uint16_t>{uint16_t{9}});
    // Seal the message so it can be read back.
    ASSERT_GE(sd_bus_message_seal(m.get(), 1, 0), 0);
    auto [b, s, i32, q] = m.unpack<V, V, V, V>();
    EXPECT_EQ(std::get<bool>(b), true);
    EXPECT_EQ(std::get<std::string>(s), "s");
    // 'i' and 'q' match no alternative: the first one's default.
    ASSERT_EQ(i32.index(), 0U);
    EXPECT_EQ(std::get<int64_t>(i32), 0);
    EXPECT_EQ(std::get<int64_t>(q), 0);
    EXPECT_TRUE(m.atEnd(true));
}

TEST(SdbusBus, NewConnectionsAreLoggedInAtOnce)
{
    // The bus daemon drops connections that stay unauthenticated past its
    // auth timeout, so one opened now and first used later must already be
    // registered: it shows in ListNames without any call of its own.
    auto observer = sdbus::Bus::newSystem();
    auto names = [&observer] {
        return observer
            .callMethod("org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "ListNames")
            .unpack<std::vector<std::string>>()
            .size();
    };
    // Only the new connection is opened between the two counts, so exactly one more name is
    // expected.
    const auto before = names();
    auto fresh = sdbus::Bus::newSystem();
    EXPECT_EQ(names(), before + 1);
}

TEST(SdbusError, RequestNameTakenAndErrorRepliesCarryNames)
{
    EchoPeer peer;
    auto bus = sdbus::Bus::newSystem();
    try
    {
        // EchoPeer already owns serviceName, so the request fails with FileExists under the
        // sd_bus_request_name prefix.
        bus.requestName(serviceName);
        FAIL() << "a taken name was granted";
    }
    catch (const sdbus::SdBusError& e)
    {
        EXPECT_STREQ(e.what(), "sd_bus_request_name: "
                               "org.freedesktop.DBus.Error.FileExists: "
                               "File exists");
    }

    try
    {
        bus.callMethod(serviceName, "/echo", "test.Echo", "Fail");
        FAIL() << "an error reply did not throw";
    }
    catch (const sdbus::SdBusError& e)
    {
        EXPECT_STREQ(e.what(), "sd_bus_call: test.Error.Refused: not today");
        EXPECT_STREQ(e.name(), "test.Error.Refused");
    }

    // Any other exception in a handler is an error reply; the peer lives.
    EXPECT_THROW(bus.callMethod(serviceName, "/echo", "test.Echo", "Crash"),
                 sdbus::SdBusError);
    // A successful call after the crash shows the peer still serves: Twice doubles 4 to 8.
    auto r = bus.callMethod(serviceName, "/echo", "test.Echo", "Twice", 4);
    EXPECT_EQ(r.unpack<int32_t>(), 8);

    // No one owns this name, so the bus daemon's own error reply is thrown as SdBusError too.
    EXPECT_THROW(bus.callMethod("test.nobody", "/", "a.b", "C"),
                 sdbus::SdBusError);
}

TEST(SdbusError, CallWithATimeoutFailsWhenNoReplyComes)
{
    std::atomic<bool> released{false};
    EchoPeer slow("test.sdbus.Slow", &released);
    auto bus = sdbus::Bus::newSystem();
    auto m = bus.newMethodCall("test.sdbus.Slow", "/echo", "test.Echo", "Slow");
    try
    {
        // 100ms is far below the 20-second wait inside Slow, so the client gives up first with
        // sd-bus's Timeout error.
        bus.call(m, 100ms);
        FAIL() << "a call without a reply returned";
    }
    catch (const sdbus::SdBusError& e)
    {
        EXPECT_STREQ(e.name(), "org.freedesktop.DBus.Error.Timeout");
    }
    // The late reply is dropped: the next call gets its own.
    released = true;
    // Opening the gate lets the peer answer the abandoned Slow call first; the new Twice call must
    // still receive its own reply.
    auto r =
        bus.callMethod("test.sdbus.Slow", "/echo", "test.Echo", "Twice", 4);
    EXPECT_EQ(r.unpack<int32_t>(), 8);
}

// A served object on the test's own thread. Its loop runs only inside spinUntil or explicit run
// calls, so requests and signals are handled at points the test chooses.
struct Served
{
    boost::asio::io_context io;
    sdbus::AsioConnection conn{io, sdbus::Bus::newSystem()};
    sdbus::ObjectServer server{conn};
    std::shared_ptr<sdbus::DbusInterface> iface;

    Served()
    {
        conn.bus().requestName("test.sdbus.Served");
        iface = server.addInterface("/obj", "test.Props");
        // Flag can be read and written; Even accepts only even values through its validator; Name
        // is given no access and the test below expects it to be read-only.
        iface->registerProperty("Flag", true, sdbus::Access::readWrite);
        iface->registerProperty<uint32_t>(
            "Even", 2, [](const uint32_t& req, uint32_t& stored) {
                if (req % 2 != 0)
                {
                    return false;
                }
                stored = req;
                return true;
            });
        iface->registerProperty<std::string>("Name", "first");
        iface->initialize();
    }

    /** Runs the loop until cond holds or the deadline passes. */
    bool spinUntil(const std::function<bool()>& cond,
                   std::chrono::milliseconds deadline = 10s)
    {
        auto end = std::chrono::steady_clock::now() + deadline;
        while (!cond())
        {
            if (std::chrono::steady_clock::now() > end)
            {
                return false;
            }
            // run_for returns after 20ms or once it runs out of work; restart lets the next
            // run_for run after it has stopped that way.
            io.run_for(20ms);
            io.restart();
        }
        return true;
    }
};

TEST(SdbusObjectServer, PropertiesSignalOnlyOnChangeAndRefuseBadWrites)
{
    Served s;
    int signals = 0;
    std::string lastName;
    // Counts every PropertiesChanged from /obj and records the last Name value seen.
    sdbus::Match match(s.conn.bus(),
                       "type='signal',path='/obj',member='PropertiesChanged',"
                       "interface='org.freedesktop.DBus.Properties',",
                       [&](sdbus::Message& m) {
        auto [iface, changed] = m.unpack<
            std::string,
            std::map<std::string, std::variant<bool, std::string, uint32_t>>>();
        ++signals;
        if (changed.contains("Name"))
        {
            lastName = std::get<std::string>(changed["Name"]);
        }
    });

    // busctl blocks, so it runs on its own thread while this thread spins the served loop;
    // otherwise the served connection could never answer it.
    auto busctl = [&s](std::vector<std::string> args) {
        std::atomic<bool> done{false};
        testkit::CommandResult result;
        std::thread t([&] {
            result = testkit::busctl(args);
            done = true;
        });
        s.spinUntil([&] { return done.load(); });
        t.join();
        return result;
    };
    auto set = [&](const std::string& prop, const std::string& sig,
                   const std::string& value) {
        return busctl({"set-property", "test.sdbus.Served", "/obj",
                       "test.Props", prop, sig, value});
    };

    // false differs from the initial true, so exactly one signal follows.
    EXPECT_EQ(set("Flag", "b", "false").status, 0);
    ASSERT_TRUE(s.spinUntil([&] { return signals == 1; }));
    // The same value again is accepted; the count checked below shows that it sent no signal.
    EXPECT_EQ(set("Flag", "b", "false").status, 0);
    // A string sent for a boolean property is refused by its type.
    EXPECT_NE(set("Flag", "s", "no").status, 0);
    EXPECT_NE(set("Even", "u", "3").status, 0);
    EXPECT_NE(set("Name", "s", "x").status, 0) << "read-only accepted";
    EXPECT_EQ(s.iface->getProperty<uint32_t>("Even"), 2U);
    EXPECT_FALSE(s.iface->getProperty<bool>("Flag"));

    // A property set from code signals on change only.
    s.iface->setProperty<std::string>("Name", "first");
    s.iface->setProperty<std::string>("Name", "second");
    ASSERT_TRUE(s.spinUntil([&] { return lastName == "second"; }));
    // Flush with a round trip: the unchanged writes must not have signalled.
    EXPECT_EQ(set("Even", "u", "4").status, 0);
    ASSERT_TRUE(s.spinUntil([&] { return signals == 3; }));
    // Runs a while longer so that a stray extra signal would still show in the count.
    s.io.run_for(50ms);
    EXPECT_EQ(signals, 3);

    auto objects =
        busctl({"call", "test.sdbus.Served", "/",
                "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"});
    // The object manager at the root lists /obj together with Name's current value.
    EXPECT_NE(objects.out.find("\"/obj\""), std::string::npos);
    EXPECT_NE(objects.out.find("\"Name\" s \"second\""), std::string::npos);
}

TEST(SdbusAsioConnection, DeferredCallbackExceptionLeavesTheLoop)
{
    boost::asio::io_context io;
    sdbus::AsioConnection conn(io, sdbus::Bus::newSystem());
    // The callback throws during dispatch; processAll rethrows the deferred exception, and it
    // leaves io.run_for.
    sdbus::Match match(conn.bus(), "type='signal',interface='test.Boom',",
                       [](sdbus::Message&) {
        throw std::runtime_error("from the callback");
    });
    auto emitter = sdbus::Bus::newSystem();
    auto sig = emitter.newSignal("/boom", "test.Boom", "Now");
    emitter.send(sig);
    // flush makes sure the signal has left the emitter before the loop starts.
    emitter.flush();
    try
    {
        io.run_for(10s);
        FAIL() << "the exception did not leave the loop";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "from the callback");
    }
}

TEST(SdbusAsioConnection, LaterCallbackExceptionsAreReportedNotLost)
{
    // One signal, two callbacks that both throw in the same dispatch: one
    // leaves the loop, the other is named on standard error.
    boost::asio::io_context io;
    sdbus::AsioConnection conn(io, sdbus::Bus::newSystem());
    const std::string rule = "type='signal',interface='test.Boom',";
    sdbus::Match first(conn.bus(), rule, [](sdbus::Message&) {
        throw std::runtime_error("first failure");
    });
    sdbus::Match second(conn.bus(), rule, [](sdbus::Message&) {
        throw std::runtime_error("second failure");
    });
    auto emitter = sdbus::Bus::newSystem();
    auto sig = emitter.newSignal("/boom", "test.Boom", "Now");
    emitter.send(sig);
    emitter.flush();
    ::testing::internal::CaptureStderr();
    std::string caught;
    try
    {
        io.run_for(10s);
    }
    catch (const std::runtime_error& e)
    {
        caught = e.what();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The test accepts either order of the two callbacks and checks that the other message was
    // reported.
    ASSERT_TRUE(caught == "first failure" || caught == "second failure")
        << caught;
    const std::string other =
        caught == "first failure" ? "second failure" : "first failure";
    EXPECT_NE(err.find("sdbus: dropped a later exception of a bus callback: " +
                       other),
              std::string::npos)
        << err;
}

TEST(SdbusEventLoop, AFailureLeavingTheLoopEndsWithTheDaemonsStatus)
{
    boost::asio::io_context io;
    boost::asio::post(io, [] { throw std::runtime_error("lost the bus"); });
    ::testing::internal::CaptureStderr();
    // The exception escaping the loop is printed as its own line and turned into the given status,
    // 7; an idle loop that runs out of work returns 0.
    const int status = sdbus::runEventLoop(io, 7);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "lost the bus\n");
    EXPECT_EQ(status, 7);

    boost::asio::io_context idle;
    EXPECT_EQ(sdbus::runEventLoop(idle, 7), 0);
}

TEST(SdbusAsioConnection, QueuedCallsAreServedAfterASynchronousCall)
{
    // A synchronous call made from the loop reads ahead: a request that
    // arrives meanwhile waits inside sd-bus while the socket no longer looks
    // readable, and must still be answered once the call returns.
    std::atomic<bool> released{false};
    EchoPeer slow("test.sdbus.Slow", &released);
    EchoPeer releaser("test.sdbus.Releaser", &released);
    Served s;
    std::atomic<bool> blocking{false};
    // This handler blocks the served loop in a synchronous call until the slow peer's gate opens.
    boost::asio::post(s.io, [&] {
        blocking = true;
        s.conn.bus().callMethod("test.sdbus.Slow", "/echo", "test.Echo",
                                "Slow");
    });

    std::atomic<int> answer{0};
    std::thread client([&] {
        // The client waits until the served loop is inside the blocking call, so the Get arrives
        // while the served loop waits.
        testkit::waitUntil([&] { return blocking.load(); }, 20s);
        sd_bus* bus = nullptr;
        // A raw sd-bus connection, outside the layer under test, acts as an independent client.
        ASSERT_GE(sd_bus_open_system(&bus), 0);
        auto onReply = [](sd_bus_message* m, void* userdata, sd_bus_error*) {
            const char* v = nullptr;
            auto* out = static_cast<std::atomic<int>*>(userdata);
            *out = (sd_bus_message_enter_container(m, 'v', "s") > 0 &&
                    sd_bus_message_read_basic(m, 's', &v) > 0 &&
                    std::string(v) == "first")
                       ? 1
                       : -1;
            return 0;
        };
        ASSERT_GE(sd_bus_call_method_async(
                      bus, nullptr, "test.sdbus.Served", "/obj",
                      "org.freedesktop.DBus.Properties", "Get", onReply,
                      &answer, "ss", "test.Props", "Name"),
                  0);
        // The bus daemon forwards this connection's messages in order, so
        // the Get is queued to the served connection before the release.
        ASSERT_GE(sd_bus_call_method(bus, "test.sdbus.Releaser", "/echo",
                                     "test.Echo", "Release", nullptr, nullptr,
                                     ""),
                  0);
        testkit::waitUntil(
            [&] {
            // Drives the client connection by hand until the Get's reply has run onReply.
            while (sd_bus_process(bus, nullptr) > 0)
            {}
            return answer != 0;
            },
            20s);
        sd_bus_flush_close_unref(bus);
    });
    // The served loop must answer the Get that was queued during the synchronous call, through the
    // turn the after-call hook posts.
    EXPECT_TRUE(s.spinUntil([&] { return answer != 0; }, 20s));
    client.join();
    EXPECT_EQ(answer, 1);
}

TEST(SdbusAsioConnection, AFloodIsHandledInTurnsWithTheRestOfTheLoop)
{
    // Many signals wait on the socket before the loop runs; a handler
    // posted meanwhile runs after one bounded turn, not after all of them.
    constexpr int sent = 1000;
    boost::asio::io_context io;
    sdbus::AsioConnection conn(io, sdbus::Bus::newSystem());
    int seen = 0;
    sdbus::Match match(conn.bus(), "type='signal',interface='test.Flood',",
                       [&](sdbus::Message&) { ++seen; });
    auto emitter = sdbus::Bus::newSystem();
    for (int i = 0; i < sent; ++i)
    {
        auto sig = emitter.newSignal("/flood", "test.Flood", "Now");
        emitter.send(sig);
    }
    emitter.flush();
    // FIONREAD on this socket gives the number of bytes waiting unread on the served connection.
    const int fd = sd_bus_get_fd(conn.get());
    // Each of these signals takes less than 128 bytes: once this many are
    // on the socket, more than 128 signals wait there.
    constexpr int leastBytes = 16 * 1024;
    ASSERT_TRUE(testkit::waitUntil(
        [&] {
        int queued = 0;
        return ::ioctl(fd, FIONREAD, &queued) == 0 && queued >= leastBytes;
        },
        20s));

    int seenByTheOther = -1;
    // Posted after the signals are already waiting: with bounded turns, it runs after the first
    // turn, so at most messagesPerTurn, 64, have been seen by then.
    boost::asio::post(io, [&] { seenByTheOther = seen; });
    ASSERT_TRUE(testkit::waitUntil(
        [&] {
        io.run_for(20ms);
        io.restart();
        return seen == sent;
        },
        20s));
    EXPECT_GE(seenByTheOther, 0);
    EXPECT_LE(seenByTheOther,
              static_cast<int>(sdbus::AsioConnection::messagesPerTurn));
}

/** Serves a method that cannot allocate, and calls it. */
void callAHandlerThatCannotAllocate()
{
    boost::asio::io_context io;
    sdbus::AsioConnection conn(io, sdbus::Bus::newSystem());
    sdbus::ObjectServer server(conn);
    auto iface = server.addInterface("/obj", "test.Greedy");
    // The bad_alloc thrown here reaches replyError, which ends the process; the death test below
    // checks for that.
    iface->registerMethod("Take", []() -> bool { throw std::bad_alloc(); });
    iface->initialize();
    auto caller = sdbus::Bus::newSystem();
    auto call = caller.newMethodCall(conn.bus().uniqueName(), "/obj",
                                     "test.Greedy", "Take");
    caller.send(call);
    caller.flush();
    // The process is expected to exit inside this run; returning normally would fail the death
    // test.
    io.run_for(10s);
}

TEST(SdbusObjectServerDeathTest, AHandlerThatCannotAllocateEndsTheDaemon)
{
    // It would otherwise go on, deaf to what needs memory; its unit
    // restarts it.
    EXPECT_EXIT(callAHandlerThatCannotAllocate(), ::testing::ExitedWithCode(1),
                "sdbus: out of memory in a method handler, exiting");
}

} // namespace

int main(int argc, char** argv)
{
    return testkit::runTests(argc, argv, {});
}
