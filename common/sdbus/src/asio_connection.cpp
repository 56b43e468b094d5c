/*
 * Drives an sd-bus connection from an asio io_context. Each AsioConnection waits on the bus
 * descriptor for reading, and for writing when sd-bus has output, and arms a steady_timer for
 * sd-bus's next deadline; any of these, or a posted turn, runs processAll. processAll dispatches
 * at most messagesPerTurn messages, posts another turn if more may remain, and re-arms the waits
 * through rearm. A thread-local list of live connections lets the after-call hook and postOnLoop
 * reach every connection of the calling thread. Handlers hold a weak token of `alive`, so one that
 * runs after destruction returns without touching the object.
 */
#include "sdbus/asio_connection.hpp"

#include "sdbus/error.hpp"

#include <poll.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <new>
#include <vector>

namespace sdbus
{

namespace
{

// Each connection adds itself here in its constructor and removes itself in its destructor, so
// lookups see only live connections built on the calling thread.
thread_local std::vector<AsioConnection*> connections;

// A synchronous call can read ahead and leave messages inside sd-bus while the socket looks quiet,
// so every connection of this thread gets a turn posted.
void scheduleAll()
{
    for (AsioConnection* c : connections)
    {
        c->schedule();
    }
}

int fdOf(const Bus& bus)
{
    int fd = sd_bus_get_fd(bus.get());
    detail::check(fd, "sd_bus_get_fd");
    return fd;
}

} // namespace

AsioConnection::AsioConnection(boost::asio::io_context& ioc, Bus b) :
    io(ioc), conn(std::move(b)), descriptor(ioc, fdOf(conn)), timer(ioc)
{
    // The hook is installed on every construction; the first turn is posted at once, so messages
    // already queued are handled without waiting for the socket.
    connections.push_back(this);
    detail::afterCallHook = scheduleAll;
    schedule();
}

AsioConnection::~AsioConnection()
{
    *alive = false;
    connections.erase(std::remove(connections.begin(), connections.end(), this),
                      connections.end());
    // The hook serves all connections of this thread, so it is cleared only when the last one
    // goes.
    if (connections.empty())
    {
        detail::afterCallHook = nullptr;
    }
    boost::system::error_code ec;
    descriptor.cancel(ec);
    // release() gives the descriptor back without closing it, because the bus owns it; cancel
    // comes first so pending waits complete as aborted.
    descriptor.release();
    // A destructor must not throw. A timer left armed is harmless: its
    // handler sees `alive` false and does nothing.
    try
    {
        timer.cancel();
    }
    catch (const boost::system::system_error& e)
    {
        std::cerr << "sdbus: the connection's timer was not cancelled: "
                  << e.what() << "\n";
    }
}

void postOnLoop(sd_bus* bus, std::function<void()> handler)
{
    // The first connection whose sd_bus pointer matches gets the handler posted; with no match the
    // handler runs inline on the caller's stack.
    for (AsioConnection* c : connections)
    {
        if (c->get() == bus)
        {
            boost::asio::post(c->context(), std::move(handler));
            return;
        }
    }
    handler();
}

void AsioConnection::schedule()
{
    // Repeated requests before the posted turn runs fold into one turn. The flag is cleared inside
    // the handler before processAll, so processAll can post the next turn.
    if (scheduled)
    {
        return;
    }
    scheduled = true;
    std::weak_ptr<bool> token = alive;
    boost::asio::post(io, [this, token]() {
        if (token.expired())
        {
            return;
        }
        scheduled = false;
        processAll();
    });
}

void AsioConnection::processAll()
{
    bool more = true;
    try
    {
        // sd_bus_process returns a positive value when it did work, zero when nothing is left, and
        // a negative value on failure; each positive result counts toward the cap.
        for (std::size_t done = 0; done < messagesPerTurn; ++done)
        {
            int r = sd_bus_process(conn.get(), nullptr);
            if (r == -ENOMEM)
            {
                exitOutOfMemory("while dispatching");
            }
            if (r < 0)
            {
                throw SdBusError(-r, "sd_bus_process");
            }
            // Checked after every step, so a callback's deferred exception leaves the turn before
            // more messages are dispatched.
            rethrowDeferred();
            if (r == 0)
            {
                more = false;
                break;
            }
        }
    }
    catch (const std::bad_alloc&)
    {
        exitOutOfMemory("in a bus callback");
    }
    catch (...)
    {
        // The waits are re-armed before the exception propagates, so the connection is still
        // served if the loop is run again.
        rearm();
        throw;
    }
    // What is left may sit inside sd-bus with the socket quiet: another
    // turn is posted for it rather than waiting on the socket.
    if (more)
    {
        // `more` stays true when the cap was reached: with 100 messages queued, this turn handles
        // 64 and the posted turn continues with the rest.
        schedule();
    }
    rearm();
}

void AsioConnection::rearm()
{
    std::weak_ptr<bool> token = alive;
    // Each flag allows at most one pending wait of its kind; the handler clears its flag first, so
    // the processAll it calls can arm a new wait.
    if (!readArmed)
    {
        readArmed = true;
        descriptor.async_wait(
            boost::asio::posix::stream_descriptor::wait_read,
            [this, token](const boost::system::error_code& ec) {
            if (token.expired())
            {
                return;
            }
            readArmed = false;
            if (!ec)
            {
                processAll();
            }
            });
    }

    int events = sd_bus_get_events(conn.get());
    // Writability is watched only while sd-bus asks for it; on an idle socket a write wait would
    // complete at once and spin the loop.
    if (events > 0 && (events & POLLOUT) != 0 && !writeArmed)
    {
        writeArmed = true;
        descriptor.async_wait(
            boost::asio::posix::stream_descriptor::wait_write,
            [this, token](const boost::system::error_code& ec) {
            if (token.expired())
            {
                return;
            }
            writeArmed = false;
            if (!ec)
            {
                processAll();
            }
            });
    }

    uint64_t usec = UINT64_MAX;
    if (sd_bus_get_timeout(conn.get(), &usec) < 0)
    {
        usec = UINT64_MAX;
    }
    // The timer is touched only when the deadline changes; timerDue mirrors the armed deadline,
    // and UINT64_MAX means none, which is also what a failed query gives.
    if (usec != timerDue)
    {
        timerDue = usec;
        timer.cancel();
        if (usec != UINT64_MAX)
        {
            // sd-bus reports an absolute CLOCK_MONOTONIC time in microseconds; it is used here
            // directly as a steady_clock time point.
            timer.expires_at(std::chrono::steady_clock::time_point(
                std::chrono::microseconds(usec)));
            timer.async_wait(
                [this, token](const boost::system::error_code& ec) {
                // ec is set when a later deadline change cancelled this wait.
                if (token.expired() || ec)
                {
                    return;
                }
                // This is reset so that the next rearm arms the timer again even if sd-bus reports
                // the same deadline.
                timerDue = UINT64_MAX;
                processAll();
            });
        }
    }
}

} // namespace sdbus
