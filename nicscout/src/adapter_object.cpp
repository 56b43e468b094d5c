/*
 * Builds the sd-bus property tables that adapter objects share and holds each object's string
 * values. A PropertyLayout turns a list of names into a vtable whose single getter reads the
 * string found at slot × sizeof(std::string) from the base pointer sd-bus is given, and it caches
 * the slots that port and function lines will set. An AdapterObject collects names and values with
 * registerProperty, then publish orders the values by the layout, adds its own vtable or relies on
 * a fallback, and announces itself. After that, setValue changes one value at a time and emits
 * PropertiesChanged.
 */
#include "adapter_object.hpp"

#include "adapter_properties.hpp"
#include "sdbus/bus.hpp"
#include "sdbus/error.hpp"

#include <algorithm>
#include <stdexcept>

namespace nicscout
{

namespace
{

/** The getter of every adapter property: sd-bus hands it the object's
 *  values plus the property's offset, so it holds the value itself. */
int getValue(sd_bus*, const char*, const char*, const char*,
             sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    // userdata is the object's value array advanced by this property's offset, so it points at
    // that property's string, which is sent as a D-Bus string.
    return sd_bus_message_append_basic(
        reply, 's', static_cast<const std::string*>(userdata)->c_str());
}

/** Lets the event loop send what the signals queued. */
void afterEmit()
{
    if (sdbus::detail::afterCallHook != nullptr)
    {
        sdbus::detail::afterCallHook();
    }
}

} // namespace

PropertyLayout::PropertyLayout(std::vector<std::string> names,
                               std::string portText, int port) :
    propertyNames(std::move(names)),
    creatingPortText(std::move(portText)), creatingPort(port)
{
    // The vtable keeps c_str() pointers into propertyNames, so those names must not change while
    // the table is in use.
    table.reserve(propertyNames.size() + 2);
    table.push_back(SD_BUS_VTABLE_START(0));
    for (std::size_t i = 0; i < propertyNames.size(); ++i)
    {
        // The offset is the slot times sizeof(std::string): slot 2 reads the third string of
        // whatever array is the userdata, which is how each object's values reach getValue.
        table.push_back(SD_BUS_PROPERTY(propertyNames[i].c_str(), "s", getValue,
                                        i * sizeof(std::string),
                                        SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE));
    }
    table.push_back(SD_BUS_VTABLE_END);

    // sorted is a permutation of slots in name order and must be complete before the find calls
    // below; names {"Model","CPU","Slot"} give {1,0,2}.
    sorted.resize(propertyNames.size());
    for (std::size_t i = 0; i < sorted.size(); ++i)
    {
        sorted[i] = static_cast<int>(i);
    }
    std::sort(sorted.begin(), sorted.end(), [this](int a, int b) {
        return propertyNames[static_cast<std::size_t>(a)] <
               propertyNames[static_cast<std::size_t>(b)];
    });

    // Slots are resolved once here, so refreshing a line needs no name search; a name missing from
    // the list is stored as -1.
    creating = {find("MACAddress" + creatingPortText),
                find("LinkStatus" + creatingPortText)};
    for (std::size_t n = 0; n < placeholders.size(); ++n)
    {
        const std::string suffix = std::to_string(n + 1);
        placeholders[n] = {find("MACAddress" + suffix),
                           find("LinkStatus" + suffix)};
    }
    const std::string prefix = "Function" + std::to_string(creatingPort);
    for (std::size_t k = 0; k < PciFieldTable.size(); ++k)
    {
        functions[k] = find(prefix + PciFieldTable[k].name);
    }
}

int PropertyLayout::find(std::string_view name) const
{
    // Binary search over the name-ordered indices; the result is the slot in registration order.
    // For {"Model","CPU","Slot"}, find("Model") lands on sorted[1], which is 0, and returns 0.
    auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                               [this](int i, std::string_view n) {
        return propertyNames[static_cast<std::size_t>(i)] < n;
    });
    if (it == sorted.end() ||
        propertyNames[static_cast<std::size_t>(*it)] != name)
    {
        return -1;
    }
    return *it;
}

PropertyLayout::PortSlots
    PropertyLayout::portSlots(std::string_view portText) const
{
    // An object has these names for its creating line's port and for
    // ports 1 to 3, and no other.
    if (portText == creatingPortText)
    {
        return creating;
    }
    // Any other port text, such as "5" or "0a", gets {-1,-1}; the creating port is checked first.
    if (portText.size() == 1 && portText[0] >= '1' && portText[0] <= '3')
    {
        return placeholders[static_cast<std::size_t>(portText[0] - '1')];
    }
    return {};
}

const std::array<int, 8>* PropertyLayout::functionSlots(int n) const
{
    return n == creatingPort ? &functions : nullptr;
}

AdapterObject::AdapterObject(std::string path) : objectPath(std::move(path)) {}

AdapterObject::~AdapterObject()
{
    sd_bus_slot_unref(ownSlot);
}

bool AdapterObject::registerProperty(std::string_view name,
                                     std::string_view value)
{
    // Linear search, so a repeated name is refused and keeps its first value.
    for (const auto& [n, v] : registered)
    {
        if (n == name)
        {
            return false;
        }
    }
    registered.emplace_back(name, value);
    return true;
}

std::vector<std::string> AdapterObject::registeredNames() const
{
    std::vector<std::string> names;
    names.reserve(registered.size());
    for (const auto& [n, v] : registered)
    {
        names.push_back(n);
    }
    return names;
}

std::pair<int, int>
    AdapterObject::publish(sd_bus* bus, const char* interface,
                           std::shared_ptr<const PropertyLayout> propertyLayout,
                           bool servedByFallback)
{
    const auto& names = propertyLayout->names();
    // Values go by layout slot because the vtable offsets index them; every registered name must
    // be in the layout, as a -1 from find is not checked.
    auto stored = std::make_unique<std::string[]>(names.size());
    for (auto& [name, value] : registered)
    {
        stored[static_cast<std::size_t>(propertyLayout->find(name))] =
            std::move(value);
    }
    // values must be in place before the vtable is added, since its base pointer is the userdata
    // sd-bus offsets.
    values = std::move(stored);
    if (!servedByFallback)
    {
        int r = sd_bus_add_object_vtable(bus, &ownSlot, objectPath.c_str(),
                                         interface, propertyLayout->vtable(),
                                         values.get());
        if (r < 0)
        {
            values.reset();
            throw sdbus::SdBusError(-r, "sd_bus_add_object_vtable");
        }
    }
    layout = std::move(propertyLayout);
    // Swapping with an empty vector releases the registration list's memory.
    std::vector<std::pair<std::string, std::string>>().swap(registered);

    // As every object of this daemon is announced: the interface, then
    // each property that emits changes. Without a listener or a bus these
    // go nowhere, which is not an error.
    int refused = 0;
    int error = 0;
    // Every refusal is counted but only the first error is kept: three refusals starting with
    // -ENOTCONN return {3, -ENOTCONN}.
    auto sent = [&](int r) {
        if (r < 0 && refused++ == 0)
        {
            error = r;
        }
    };
    sent(sd_bus_emit_interfaces_added(bus, objectPath.c_str(), interface,
                                      nullptr));
    for (const auto& name : names)
    {
        sent(sd_bus_emit_properties_changed(bus, objectPath.c_str(), interface,
                                            name.c_str(), nullptr));
    }
    afterEmit();
    return {refused, error};
}

int AdapterObject::setValue(sd_bus* bus, const char* interface, int slot,
                            std::string_view text)
{
    auto& stored = values[static_cast<std::size_t>(slot)];
    if (stored == text)
    {
        return 0;
    }
    // The value is kept even if sd-bus refuses the signal below.
    stored.assign(text);
    int r = sd_bus_emit_properties_changed(
        bus, objectPath.c_str(), interface,
        layout->names()[static_cast<std::size_t>(slot)].c_str(), nullptr);
    afterEmit();
    return r < 0 ? r : 0;
}

} // namespace nicscout
