/*
 * Publishes one D-Bus interface at one object path. Properties and methods are collected first;
 * publish then builds an sd-bus vtable from them, registers it as an object or fallback vtable
 * with this object as userdata, and announces the interface. The callbacks onGet, onSet and
 * onMethod route each request to the stored property or method by name. replyError turns any
 * exception they catch into an error reply, except an allocation failure, which ends the process.
 * After each emitted signal the after-call hook is called, when one is installed, so the queued
 * signal gets processed.
 */
#include "sdbus/dbus_interface.hpp"

#include "sdbus/bus.hpp"

#include <cerrno>
#include <cstring>
#include <new>

namespace sdbus
{

namespace
{

// An answer that cannot be made for want of memory ends the daemon: a
// daemon that goes on would leave its callers without answers.
int setError(sd_bus_error* error, const char* name, const char* message)
{
    // sd_bus_error_set returns the negative errno its name maps to, so -ENOMEM is also the normal
    // result of setting the no-memory error itself; only for any other name does it mean the set
    // ran out of memory.
    int r = sd_bus_error_set(error, name, message);
    if (r == -ENOMEM && std::strcmp(name, SD_BUS_ERROR_NO_MEMORY) != 0)
    {
        exitOutOfMemory("while replying");
    }
    return r;
}

// MethodError keeps its chosen name, SdBusError passes on the name and message it carries, any
// other std::exception becomes Failed with its what(), and anything else becomes Failed with a
// fixed text. The callback returns the value returned here.
int replyError(sd_bus_error* error, const std::exception_ptr& e)
{
    try
    {
        std::rethrow_exception(e);
    }
    catch (const std::bad_alloc&)
    {
        exitOutOfMemory("in a method handler");
    }
    catch (const MethodError& ex)
    {
        return setError(error, ex.name().c_str(), ex.what());
    }
    catch (const SdBusError& ex)
    {
        return setError(error, ex.name(), ex.description());
    }
    catch (const std::exception& ex)
    {
        return setError(error, SD_BUS_ERROR_FAILED, ex.what());
    }
    catch (...)
    {
        return setError(error, SD_BUS_ERROR_FAILED, "unknown failure");
    }
}

} // namespace

// Takes its own reference on the bus and drops it in the destructor, so the bus stays usable for
// the removal signal.
DbusInterface::DbusInterface(sd_bus* b, std::string path, std::string name) :
    bus(sd_bus_ref(b)), objectPath(std::move(path)),
    interfaceName(std::move(name))
{}

DbusInterface::~DbusInterface()
{
    // Only a published interface was announced and holds a slot, so only such an interface is
    // withdrawn and unregistered here.
    if (initialized)
    {
        sd_bus_emit_interfaces_removed(bus, objectPath.c_str(),
                                       interfaceName.c_str(), nullptr);
        sd_bus_slot_unref(slot);
        if (detail::afterCallHook != nullptr)
        {
            detail::afterCallHook();
        }
    }
    sd_bus_unref(bus);
}

bool DbusInterface::add(std::unique_ptr<detail::PropertyBase> p)
{
    // Adding is refused after publishing, since the vtable is already registered, and for a name
    // that is already present; `order` keeps insertion order for the vtable and the initial
    // signals.
    if (initialized || properties.contains(p->name))
    {
        return false;
    }
    order.push_back(p->name);
    properties.emplace(p->name, std::move(p));
    return true;
}

void DbusInterface::initialize()
{
    publish(false);
}

void DbusInterface::initializeAsFallback()
{
    publish(true);
}

// For a fallback vtable, sd-bus asks about paths under objectPath; this object answers only for
// its own exact path and returns 0 for every other path, so sub-paths find no object.
int DbusInterface::findSelf(sd_bus*, const char* path, const char*,
                            void* userdata, void** found, sd_bus_error*)
{
    auto* self = static_cast<DbusInterface*>(userdata);
    if (self->objectPath != path)
    {
        return 0;
    }
    *found = self;
    return 1;
}

void DbusInterface::publish(bool asFallback)
{
    if (initialized)
    {
        return;
    }
    // Vtable entries point into the stored name and signature strings, which is why adding
    // properties is refused once the vtable is registered.
    vtable.clear();
    vtable.push_back(SD_BUS_VTABLE_START(0));
    for (const auto& name : order)
    {
        const auto& p = *properties.at(name);
        if (p.writable)
        {
            vtable.push_back(SD_BUS_WRITABLE_PROPERTY(
                p.name.c_str(), p.signature.c_str(), onGet, onSet, 0, p.flags));
        }
        else
        {
            vtable.push_back(SD_BUS_PROPERTY(
                p.name.c_str(), p.signature.c_str(), onGet, 0, p.flags));
        }
    }
    // Methods follow the properties, in the iteration order of their container rather than
    // registration order.
    for (const auto& [name, m] : methods)
    {
        vtable.push_back(SD_BUS_METHOD(m->name.c_str(), m->in.c_str(),
                                       m->out.c_str(), onMethod, 0));
    }
    vtable.push_back(SD_BUS_VTABLE_END);

    if (asFallback)
    {
        detail::check(sd_bus_add_fallback_vtable(bus, &slot, objectPath.c_str(),
                                                 interfaceName.c_str(),
                                                 vtable.data(), findSelf, this),
                      "sd_bus_add_fallback_vtable");
    }
    else
    {
        detail::check(sd_bus_add_object_vtable(bus, &slot, objectPath.c_str(),
                                               interfaceName.c_str(),
                                               vtable.data(), this),
                      "sd_bus_add_object_vtable");
    }
    // Set only after registration has succeeded, so a throwing check leaves the interface
    // unpublished and publish can be tried again.
    initialized = true;

    // Without an object manager above the path there is no one to announce
    // the interface; that is not an error.
    sd_bus_emit_interfaces_added(bus, objectPath.c_str(), interfaceName.c_str(),
                                 nullptr);
    // Sends the initial values to watchers, for the properties flagged emitsChange.
    for (const auto& name : order)
    {
        signalChanged(*properties.at(name));
    }
}

void DbusInterface::signalChanged(detail::PropertyBase& p)
{
    if (!initialized || (p.flags & flags::emitsChange) == 0)
    {
        return;
    }
    sd_bus_emit_properties_changed(bus, objectPath.c_str(),
                                   interfaceName.c_str(), p.name.c_str(),
                                   nullptr);
    if (detail::afterCallHook != nullptr)
    {
        detail::afterCallHook();
    }
}

int DbusInterface::onGet(sd_bus*, const char*, const char*,
                         const char* property, sd_bus_message* reply,
                         void* userdata, sd_bus_error* error)
{
    auto* self = static_cast<DbusInterface*>(userdata);
    try
    {
        // at() throws std::out_of_range for an unknown name, and replyError turns that into a
        // Failed reply.
        self->properties.at(property)->get(reply);
        return 1;
    }
    catch (...)
    {
        return replyError(error, std::current_exception());
    }
}

int DbusInterface::onSet(sd_bus*, const char*, const char*,
                         const char* property, sd_bus_message* value,
                         void* userdata, sd_bus_error* error)
{
    auto* self = static_cast<DbusInterface*>(userdata);
    try
    {
        auto& p = *self->properties.at(property);
        // Only a true result from set leads to a change signal, so a write that leaves the value
        // as it was succeeds silently.
        if (p.set(value))
        {
            self->signalChanged(p);
        }
        return 1;
    }
    catch (...)
    {
        return replyError(error, std::current_exception());
    }
}

int DbusInterface::onMethod(sd_bus_message* m, void* userdata,
                            sd_bus_error* error)
{
    auto* self = static_cast<DbusInterface*>(userdata);
    try
    {
        Message call(m);
        Message reply = self->methods.at(call.member())->call(call);
        // A null bus makes sd_bus_send use the bus the reply belongs to; returning 1 tells sd-bus
        // the call has already been answered.
        int r = sd_bus_send(nullptr, reply.get(), nullptr);
        if (r == -ENOMEM)
        {
            exitOutOfMemory("while replying");
        }
        detail::check(r, "sd_bus_send");
        return 1;
    }
    catch (...)
    {
        return replyError(error, std::current_exception());
    }
}

} // namespace sdbus
