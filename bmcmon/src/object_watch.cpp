/*
 * Follows one object's signals for a passive reader. The constructor adds the PropertiesChanged
 * match and, when a service is known, an InterfacesAdded match on the path and a watch of the
 * service's name owner; a failure of any one is written to stderr and leaves that member null.
 * PropertiesChanged signals pass fromOwner to the changed handler, while an InterfacesAdded of the
 * exact path and each owner change go to readAgain, which posts at most one published handler on
 * the loop at a time. Handlers are set later by follow, and a posted read checks a weak token so
 * it never runs after the watch is destroyed.
 */
#include "bmcmon/object_watch.hpp"

#include "bmcmon/sensor_util.hpp"
#include "journal/journal.hpp"
#include "sdbus/asio_connection.hpp"
#include "sdbus/error.hpp"
#include "sdbus/types.hpp"

#include <syslog.h>

#include <iostream>

namespace bmcmon
{

namespace
{

std::string addedRule(const std::string& path)
{
    // arg0path also matches paths that are prefixes ending in '/' of one another, which is why
    // handleAdded compares the path exactly.
    return "type='signal',interface='org.freedesktop.DBus.ObjectManager',"
           "member='InterfacesAdded',arg0path='" +
           path + "'";
}

/** Least time between two entries about signals of other senders. */
constexpr std::chrono::minutes foreignLogPeriod{1};

} // namespace

ObjectWatch::ObjectWatch(sdbus::Bus& bus, const std::string& readerName,
                         const std::string& rule, const std::string& objectPath,
                         const std::string& objectService) :
    reader(readerName),
    path(objectPath), service(objectService), busHandle(bus.get())
{
    changedMatch = addMatch(
        bus, rule, [this](sdbus::Message& m) { handleChanged(m); },
        "no signals will be followed for ");
    // Without a service only PropertiesChanged is followed, and fromOwner lets every sender
    // through.
    if (service.empty())
    {
        return;
    }
    const char* without = "not read again when published anew: ";
    addedMatch = addMatch(
        bus, addedRule(path), [this](sdbus::Message& m) { handleAdded(m); },
        without);
    try
    {
        owner = std::make_unique<sdbus::NameOwnerWatch>(
            bus, service, [this](const std::string&) {
                // A service that comes (back) is read again; one that goes
                // leaves its last values.
                readAgain();
            });
    }
    catch (const sdbus::Exception& e)
    {
        // With no owner watch, serviceUp reports true and fromOwner accepts signals from any
        // sender.
        std::cerr << reader << ": " << without << path << ": " << e.what()
                  << std::endl;
    }
}

bool ObjectWatch::serviceUp() const
{
    return !owner || !owner->owner().empty();
}

bool ObjectWatch::fromOwner(sdbus::Message& message, const char* what)
{
    // Anyone may send a signal on any path: only the service's own count.
    // Without a service (or its owner's watch) there is no one to check.
    if (service.empty() || !owner || message.sender() == owner->owner())
    {
        return true;
    }
    auto now = std::chrono::steady_clock::now();
    // The first foreign signal is written, then at most one per minute; signals at 0 s, 30 s and
    // 61 s give entries at 0 s and 61 s only.
    if (!lastForeignLog || now - *lastForeignLog >= foreignLogPeriod)
    {
        lastForeignLog = now;
        journal::log(LOG_WARNING,
                     reader + ": ignoring " + what + " of " + path + " from " +
                         message.sender() + ", not " + service + "'s owner (" +
                         (owner->owner().empty() ? std::string("none")
                                                 : owner->owner()) +
                         ")");
    }
    return false;
}

void ObjectWatch::handleChanged(sdbus::Message& message)
{
    // Before follow has set a handler the signal is dropped.
    if (fromOwner(message, "a PropertiesChanged") && changed)
    {
        changed(message);
    }
}

void ObjectWatch::readAgain()
{
    // However many signals ask for it in one turn of the loop, the object
    // is read once, after them.
    if (readPosted || !published)
    {
        return;
    }
    // Set before posting, so further signals in the same turn return early; cleared in the posted
    // handler before published runs, so a signal during it posts a new read.
    readPosted = true;
    // Only a weak reference is captured: alive is destroyed with the watch, so a read still queued
    // finds the token expired instead of using a dangling this.
    std::weak_ptr<bool> token = alive;
    sdbus::postOnLoop(busHandle, [this, token] {
        if (token.expired())
        {
            return;
        }
        readPosted = false;
        if (published)
        {
            published();
        }
    });
}

std::unique_ptr<sdbus::Match>
    ObjectWatch::addMatch(sdbus::Bus& bus, const std::string& rule,
                          sdbus::Match::Callback callback, const char* without)
{
    try
    {
        return std::make_unique<sdbus::Match>(bus, rule, std::move(callback));
    }
    catch (const sdbus::Exception& e)
    {
        std::cerr << reader << ": " << without << path << ": " << e.what()
                  << std::endl;
        return nullptr;
    }
}

void ObjectWatch::follow(ChangedHandler onChanged, PublishedHandler onPublished)
{
    changed = std::move(onChanged);
    published = std::move(onPublished);
}

void ObjectWatch::handleAdded(sdbus::Message& message)
{
    sdbus::ObjectPath added;
    try
    {
        // A signal whose first argument is not an object path is ignored.
        message.read(added);
    }
    catch (const sdbus::Exception&)
    {
        return;
    }
    if (added.str == path && fromOwner(message, "an InterfacesAdded"))
    {
        readAgain();
    }
}

std::unique_ptr<ObjectWatch>
    watchObject(sdbus::Bus& bus, const std::string& reader,
                const std::string& type, const std::string& id,
                DbusHelperInterface& helper, const std::string& intf)
{
    std::string path = getSensorPath(type, id);
    // A failing lookup throws out of here, and no watch is made.
    std::string service = helper.lookupService(intf, path);
    return std::make_unique<ObjectWatch>(bus, reader, getMatch(type, id), path,
                                         service);
}

} // namespace bmcmon
