/*
 * Mirrors an inventory file of network adapters onto the bus, with one AdapterObject per bus and
 * device number in adapterMap. A pass reads the file line by line: a line for an unknown adapter
 * registers its properties, picks a PropertyLayout shared by adapters with the same name list and
 * publishes the object, while a line for a known adapter stores values by slot. During a pass the
 * stores are held in a list chained per object, and applyPending afterwards sends only those that
 * still differ, sorted by adapter and slot. The first layout is served by a fallback vtable at
 * rootPath through findAdapter and enumerateAdapters. A message filter refuses GetManagedObjects
 * replies estimated above maxMessageSize.
 */
#include "network_adapters.hpp"

#include "adapter_properties.hpp"
#include "journal/journal.hpp"
#include "sdbus/error.hpp"

#include <syslog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <tuple>

namespace nicscout
{

namespace
{

/** The first properties of every adapter, registered in this order from
 *  its first line, so that they stand at these slots of every layout. */
struct LineProperty
{
    const char* name;
    std::size_t field; // the line's field, or none for the derived ones
};
// Marks a property that is computed rather than copied from a line field.
constexpr std::size_t derived = ~std::size_t{0};
constexpr std::array<LineProperty, 9> lineProperties{{
    {"Manufacturer", field::manufacturer},
    {"AdapterType", field::adapterType},
    {"Model", field::model},
    {"Slot", field::slot},
    {"SRIOV", field::sriov},
    {"CPU", field::cpu},
    {"Technology", derived},
    {"PortCount", derived},
    {"DeviceType", derived},
}};
// These are indices into lineProperties and must follow its order, because published objects are
// updated by these slots.
constexpr int technologySlot = 6;
constexpr int portCountSlot = 7;
constexpr int deviceTypeSlot = 8;

/** Whether repairUtf8 would change nothing, for the common ASCII text. */
bool isPlainAscii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
    });
}

/** A decimal number as adapterPath writes one: digits, no leading zero
 *  but for 0 itself, within an int. */
bool readDecimal(std::string_view text, int& value)
{
    // Leading zeros are refused so that each number has one spelling: "07" fails, while "0" and
    // "12" pass.
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
    {
        return false;
    }
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts a minus sign and stops at the first non-digit, so a negative number,
    // trailing text such as "1x" or an int overflow all fail here.
    return ec == std::errc() && end == text.data() + text.size() &&
           text[0] != '-';
}

// The layout of a GetManagedObjects reply, a{oa{sa{sv}}}. Every dict
// entry starts at an 8-byte boundary, so its size does not depend on where
// it stands; counting each up to the next boundary adds at most 7 bytes for
// the last of an array.

/** Where sdbus::ObjectServer registers the object manager. */
constexpr const char* managerPath = "/";

/** The interfaces sd-bus lists, without properties, for every object. */
constexpr std::array<std::string_view, 3> standardInterfaces{
    "org.freedesktop.DBus.Peer",
    "org.freedesktop.DBus.Introspectable",
    "org.freedesktop.DBus.Properties",
};

/** The fixed header and its fields (reply serial, signature, and the two
 *  unique names of at most 255 characters). */
constexpr std::size_t headerBytes = 1024;

constexpr std::size_t roundUp(std::size_t n, std::size_t to)
{
    // For example, roundUp(13, 8) is 16.
    return (n + to - 1) / to * to;
}

/** A dict entry keyed by a string or object path of keyLength, holding an
 *  array whose elements take `elements` bytes. */
constexpr std::size_t arrayEntry(std::size_t keyLength, std::size_t elements)
{
    // The key's length, text and NUL; the array's length at 4, its
    // elements at 8.
    return roundUp(roundUp(roundUp(4 + keyLength + 1, 4) + 4, 8) + elements, 8);
}

/** A {sv} entry holding a string. */
constexpr std::size_t propertyEntry(std::size_t nameLength,
                                    std::size_t valueLength)
{
    // The name; the signature "s" (length, 's', NUL); the value at 4.
    return roundUp(roundUp(4 + nameLength + 1 + 3, 4) + 4 + valueLength + 1, 8);
}

/** An object's entry whose adapter interface has properties taking
 *  `properties` bytes. */
std::size_t objectEntry(std::size_t pathLength, std::size_t properties)
{
    std::size_t interfaces = arrayEntry(std::strlen(interfaceName), properties);
    for (auto name : standardInterfaces)
    {
        // An interface with no properties still costs its key and array length:
        // "org.freedesktop.DBus.Peer" has 25 characters, so 4+25+1 = 30 rounds to 32, plus 4 gives
        // 36, which rounds to 40 bytes.
        interfaces += arrayEntry(name.size(), 0);
    }
    return arrayEntry(pathLength, interfaces);
}

} // namespace

NetworkAdapters::NetworkAdapters(sdbus::Bus& b) : bus(sd_bus_ref(b.get()))
{
    // A reference to the bus is taken for the slots below; because a constructor that throws runs
    // no destructor, each failure releases by hand what was acquired before it.
    int r = sd_bus_add_node_enumerator(bus, &enumeratorSlot, rootPath,
                                       enumerateAdapters, this);
    if (r < 0)
    {
        sd_bus_unref(bus);
        throw sdbus::SdBusError(-r, "sd_bus_add_node_enumerator");
    }
    r = sd_bus_add_filter(bus, &filterSlot, refuseOversizedReply, this);
    if (r < 0)
    {
        sd_bus_slot_unref(enumeratorSlot);
        sd_bus_unref(bus);
        throw sdbus::SdBusError(-r, "sd_bus_add_filter");
    }
}

NetworkAdapters::~NetworkAdapters()
{
    // The filter is removed first so that no message reaches a half-destroyed object; clearing
    // adapterMap releases each object's own vtable slot, and the bus reference is dropped last,
    // after every slot on it.
    sd_bus_slot_unref(filterSlot);
    adapterMap.clear();
    sd_bus_slot_unref(fallbackSlot);
    sd_bus_slot_unref(enumeratorSlot);
    sd_bus_unref(bus);
}

bool NetworkAdapters::updateNetworkAdapters()
{
    std::cerr << "update network adapters" << std::endl;

    InventoryFile file(inventoryPath, fileBuffer);
    if (!file.isOpen())
    {
        return false;
    }

    // passRunning makes store hold values instead of sending them, and the new passNumber makes
    // every object's marks from earlier passes count as none.
    passRunning = true;
    ++passNumber;
    try
    {
        readLines(file);
    }
    catch (...)
    {
        // The lines before the failing one stay published.
        applyPending();
        throw;
    }
    applyPending();
    // Every published line succeeds and a failing one has thrown; a file
    // that could be opened but not read (an I/O error) is a failure, though
    // the lines read before it stay published.
    return !file.failed();
}

void NetworkAdapters::readLines(InventoryFile& file)
{
    // number counts every line read, including skipped ones, so messages name the file's actual
    // line.
    std::size_t number = 0;
    while (true)
    {
        ++number;
        try
        {
            if (!file.readLine(text))
            {
                break;
            }
            if (!line.read(text))
            {
                continue;
            }
        }
        catch (const std::invalid_argument& e)
        {
            // Reading and parsing errors are rethrown with the same type, prefixed by the path and
            // line number; errors from adding or refreshing an adapter pass through unchanged.
            throw std::invalid_argument(std::string(inventoryPath) + " line " +
                                        std::to_string(number) + ": " +
                                        e.what());
        }
        catch (const std::out_of_range& e)
        {
            throw std::out_of_range(std::string(inventoryPath) + " line " +
                                    std::to_string(number) + ": " + e.what());
        }

        // If the whole line is ASCII, store skips checking each value; the flag is reset
        // afterwards so that values stored outside a line are checked again.
        asciiLine = isPlainAscii(text);
        auto busIt = adapterMap.find(line.bus);
        if (busIt != adapterMap.end() && busIt->second.contains(line.device))
        {
            refreshAdapter(line.bus, line.device, line.fields);
        }
        else
        {
            addAdapter(line);
        }
        asciiLine = false;
    }
}

void NetworkAdapters::applyPending()
{
    passRunning = false;
    asciiLine = false;
    // Only entries whose held value still differs from the published one are sent, so a value set
    // back within the pass causes no signal.
    changedOrder.clear();
    for (std::size_t i = 0; i < heldCount; ++i)
    {
        if (held[i].differs)
        {
            changedOrder.push_back(static_cast<std::uint32_t>(i));
        }
    }
    // In the order of the adapters, then of their properties.
    std::sort(changedOrder.begin(), changedOrder.end(),
              [this](std::uint32_t a, std::uint32_t b) {
        const auto& x = held[a];
        const auto& y = held[b];
        return std::tie(x.bus, x.device, x.slot) <
               std::tie(y.bus, y.device, y.slot);
    });
    for (auto i : changedOrder)
    {
        auto& h = held[i];
        int r = h.object->setValue(bus, interfaceName, h.slot, h.value);
        if (r < 0)
        {
            noteRefused(1, r);
        }
        flushIfQueued();
    }
    // Entries stay allocated for reuse by the next pass, up to the limit below.
    heldCount = 0;
    // What one pass of a large inventory held is not kept for the next.
    constexpr std::size_t kept = 1024;
    if (held.size() > kept)
    {
        std::vector<HeldValue>().swap(held);
        std::vector<std::uint32_t>().swap(changedOrder);
    }
}

NetworkAdapters::HeldValue* NetworkAdapters::heldValue(AdapterObject& object,
                                                       int slot)
{
    // Slots from 63 up share bit 63, so the bit is only a filter: slot 70 sets bit 63, and the
    // walk below still compares slots.
    const std::uint64_t bit = std::uint64_t{1} << std::min(slot, 63);
    if (object.held.pass != passNumber || (object.held.slots & bit) == 0)
    {
        return nullptr;
    }
    // The chain runs from the object's newest entry back through previous; indices are stored plus
    // one, so 0 ends the chain.
    for (std::uint32_t i = object.held.last; i != 0; i = held[i - 1].previous)
    {
        if (held[i - 1].slot == slot)
        {
            return &held[i - 1];
        }
    }
    return nullptr;
}

void NetworkAdapters::hold(AdapterObject& object, int busNumber,
                           int deviceNumber, int slot, std::string_view value)
{
    if (object.held.pass != passNumber)
    {
        // Marks from an older pass are replaced at once rather than cleared entry by entry.
        object.held = {.pass = passNumber};
    }
    // The list grows only when every entry is in use; otherwise an entry from an earlier pass is
    // overwritten and its string's memory is reused.
    if (heldCount == held.size())
    {
        held.emplace_back();
    }
    auto& h = held[heldCount++];
    h.object = &object;
    h.bus = busNumber;
    h.device = deviceNumber;
    h.slot = slot;
    h.previous = object.held.last;
    h.differs = true;
    h.value.assign(value);
    // Stored plus one, so the first entry of a pass gives last = 1.
    object.held.last = static_cast<std::uint32_t>(heldCount);
    object.held.slots |= std::uint64_t{1} << std::min(slot, 63);
}

void NetworkAdapters::noteRefused(std::size_t count, int error)
{
    using namespace std::chrono_literals;
    // Refusals are summed while logging is held back, so the next log line reports all of them; at
    // most one line is logged per minute, and the first is logged at once. error is a negative
    // errno.
    refusedSince += count;
    const auto now = std::chrono::steady_clock::now();
    if (refusalLogged && now - *refusalLogged < 1min)
    {
        return;
    }
    journal::log(LOG_ERR,
                 "Adapter signals not sent: " + std::to_string(refusedSince) +
                     " refused by sd-bus since the last such line, "
                     "the latest: " +
                     std::strerror(-error));
    refusalLogged = now;
    refusedSince = 0;
}

void NetworkAdapters::flushIfQueued()
{
    std::uint64_t queued = 0;
    // Nothing happens until more than flushAt messages are waiting, or if the count cannot be
    // read.
    if (sd_bus_get_n_queued_write(bus, &queued) < 0 || queued <= flushAt)
    {
        return;
    }
    int r = sd_bus_flush(bus);
    if (r < 0)
    {
        // A failed flush counts every queued message as refused.
        noteRefused(queued, r);
    }
}

int NetworkAdapters::addAdapter(const InventoryLine& parsed)
{
    auto object =
        std::make_shared<AdapterObject>(adapterPath(parsed.bus, parsed.device));
    // The object goes into the map first because the property setters look it up there; the catch
    // removes it, and its bus entry if that becomes empty, so a failing line leaves no half-built
    // adapter.
    adapterMap[parsed.bus][parsed.device] = object;
    try
    {
        int result = refreshAdapter(parsed.bus, parsed.device, parsed.fields);
        // Names for ports 1 to 3, so that their later lines can set them.
        for (int n = 1; n <= 3; ++n)
        {
            // registerProperty refuses repeated names, so if the creating port is 1 to 3, its
            // names keep the line's values registered above instead of these empty ones.
            setAdapterProperty(parsed.bus, parsed.device,
                               "MACAddress" + std::to_string(n), "");
            setAdapterProperty(parsed.bus, parsed.device,
                               "LinkStatus" + std::to_string(n), "");
        }
        // The layout is keyed by the registered names in order, so adapters with identical name
        // lists share one.
        auto [layout, viaFallback] =
            layoutOf(object->registeredNames(), parsed.fields.at(field::port),
                     parsed.port);
        auto [refused, error] =
            object->publish(bus, interfaceName, std::move(layout), viaFallback);
        if (refused > 0)
        {
            noteRefused(static_cast<std::size_t>(refused), error);
        }
        flushIfQueued();
        return result;
    }
    catch (...)
    {
        auto& devices = adapterMap[parsed.bus];
        devices.erase(parsed.device);
        if (devices.empty())
        {
            adapterMap.erase(parsed.bus);
        }
        throw;
    }
}

std::pair<std::shared_ptr<const PropertyLayout>, bool>
    NetworkAdapters::layoutOf(std::vector<std::string> names,
                              const std::string& portText, int port)
{
    auto it = layouts.find(names);
    if (it == layouts.end())
    {
        // portText and port matter only when a new layout is built for these names.
        auto layout = std::make_shared<PropertyLayout>(names, portText, port);
        it = layouts.emplace(std::move(names), std::move(layout)).first;
    }
    const PropertyLayout* layout = it->second.get();
    // fallbackRefused prevents the fallback from being tried again for each later layout.
    if (shared == nullptr && !fallbackRefused)
    {
        // The first layout is served by the fallback at the root path
        // (where the root object is a fallback too). Should sd-bus refuse
        // it, every adapter gets a vtable of its own.
        int r = sd_bus_add_fallback_vtable(bus, &fallbackSlot, rootPath,
                                           interfaceName, layout->vtable(),
                                           findAdapter, this);
        if (r >= 0)
        {
            shared = layout;
        }
        else
        {
            std::cerr << "sd_bus_add_fallback_vtable: " << std::strerror(-r)
                      << std::endl;
            fallbackRefused = true;
        }
    }
    // true means the object needs no vtable of its own, because findAdapter serves it.
    return {it->second, layout == shared};
}

int NetworkAdapters::refreshAdapter(int bus, int device,
                                    const std::vector<std::string>& fields)
{
    publishAdapterProperties(bus, device, fields);
    int n = parseHex(fields.at(field::port), "port");
    return publishFunctionProperties(bus, device, n, fields);
}

int NetworkAdapters::publishAdapterProperties(
    int bus, int device, const std::vector<std::string>& fields)
{
    const std::string& portText = fields.at(field::port);
    int n = parseHex(portText, "port");
    auto& object = *adapterMap.at(bus).at(device);

    if (!object.isInitialized())
    {
        // Registering in lineProperties order puts these properties at slots 0 to 8, which the
        // published branch below relies on.
        for (const auto& p : lineProperties)
        {
            if (p.field != derived)
            {
                setAdapterProperty(bus, device, p.name, fields.at(p.field));
            }
        }
        setAdapterProperty(bus, device, "Technology", "Ethernet");
        setAdapterProperty(bus, device, "PortCount", portCount(n));
        setAdapterProperty(bus, device, "DeviceType", deviceType(n));
        // These names carry the port text: a line with port text "2" registers MACAddress2.
        setAdapterProperty(bus, device, "MACAddress" + portText,
                           fields.at(field::mac));
        setAdapterProperty(bus, device, "LinkStatus" + portText,
                           fields.at(field::linkStatus));
        return 0;
    }

    // A published object: the same values by the slots of its layout.
    for (std::size_t slot = 0; slot < lineProperties.size(); ++slot)
    {
        if (lineProperties[slot].field != derived)
        {
            store(object, bus, device, static_cast<int>(slot),
                  fields.at(lineProperties[slot].field));
        }
    }
    store(object, bus, device, technologySlot, "Ethernet");
    store(object, bus, device, portCountSlot, portCount(n));
    store(object, bus, device, deviceTypeSlot, deviceType(n));
    // A port without names, such as "5" on an adapter created from port "0", gets -1 slots, and
    // store drops those values.
    auto port = object.properties().portSlots(portText);
    store(object, bus, device, port.mac, fields.at(field::mac));
    store(object, bus, device, port.link, fields.at(field::linkStatus));
    return 0;
}

int NetworkAdapters::publishFunctionProperties(
    int bus, int device, int n, const std::vector<std::string>& fields)
{
    auto& object = *adapterMap.at(bus).at(device);
    if (!object.isInitialized())
    {
        const std::string prefix = "Function" + std::to_string(n);
        for (const auto& row : PciFieldTable)
        {
            // Only rows with a non-negative offset are registered here, with empty values;
            // FunctionType and DeviceClass get their values below.
            if (row.offset >= 0)
            {
                setAdapterProperty(bus, device, prefix + row.name, "");
            }
        }
        setAdapterProperty(bus, device, prefix + "FunctionType", "Physical");
        setAdapterProperty(bus, device, prefix + "DeviceClass",
                           fields.at(field::adapterType));
        return 0;
    }

    // Only the creating line's port has these names.
    const auto* slots = object.properties().functionSlots(n);
    if (slots == nullptr)
    {
        return 0;
    }
    for (std::size_t k = 0; k < PciFieldTable.size(); ++k)
    {
        const auto& row = PciFieldTable[k];
        std::string_view value;
        // Rows with a negative offset take a derived value; the others are stored as the empty
        // string they were registered with.
        if (row.offset < 0)
        {
            value = std::string_view(row.name) == "FunctionType"
                        ? std::string_view("Physical")
                        : std::string_view(fields.at(field::adapterType));
        }
        store(object, bus, device, (*slots)[k], value);
    }
    return 0;
}

void NetworkAdapters::setAdapterProperty(int bus, int device,
                                         const std::string& name,
                                         const std::string& value)
{
    auto& object = *adapterMap.at(bus).at(device);
    // After publish, an unknown name finds -1 and store drops the value.
    if (object.isInitialized())
    {
        // Unknown names are ignored: an object on the bus keeps its set.
        store(object, bus, device, object.properties().find(name), value);
    }
    else if (isPublishableName(name))
    {
        object.registerProperty(name, repairUtf8(value));
    }
}

void NetworkAdapters::store(AdapterObject& object, int bus, int device,
                            int slot, std::string_view value)
{
    if (slot < 0)
    {
        return;
    }
    // repaired is a member that the view points into, so the repaired text remains valid until the
    // next store.
    if (!asciiLine && !isPlainAscii(value))
    {
        repaired = repairUtf8(std::string(value));
        value = repaired;
    }
    if (!passRunning)
    {
        int r = object.setValue(this->bus, interfaceName, slot, value);
        if (r < 0)
        {
            noteRefused(1, r);
        }
        flushIfQueued();
        return;
    }
    if (HeldValue* h = heldValue(object, slot))
    {
        // A value already held for this slot is replaced and differs is recomputed: a later line
        // in the pass that restores the published value cancels the signal.
        h->value.assign(value);
        h->differs = object.value(slot) != value;
        return;
    }
    // Nothing is held when the value equals the published one.
    if (object.value(slot) != value)
    {
        hold(object, bus, device, slot, value);
    }
}

AdapterObject* NetworkAdapters::servedAt(std::string_view path) const
{
    // Only rootPath + "/enp" + bus + "s" + device is accepted; for example, rootPath followed by
    // /enp3s0 means bus 3, device 0.
    const std::string_view prefix = "/enp";
    std::string_view rootText = rootPath;
    if (path.substr(0, rootText.size()) != rootText)
    {
        return nullptr;
    }
    path.remove_prefix(rootText.size());
    if (path.substr(0, prefix.size()) != prefix)
    {
        return nullptr;
    }
    path.remove_prefix(prefix.size());
    auto s = path.find('s');
    int busNumber = 0;
    int deviceNumber = 0;
    // Both numbers go through readDecimal, so "enp03s0" or "enp3s0x" matches no adapter.
    if (s == std::string_view::npos ||
        !readDecimal(path.substr(0, s), busNumber) ||
        !readDecimal(path.substr(s + 1), deviceNumber))
    {
        return nullptr;
    }
    auto busIt = adapterMap.find(busNumber);
    if (busIt == adapterMap.end())
    {
        return nullptr;
    }
    auto deviceIt = busIt->second.find(deviceNumber);
    if (deviceIt == busIt->second.end())
    {
        return nullptr;
    }
    AdapterObject* object = deviceIt->second.get();
    // Only objects on the shared layout are served, because the fallback's offsets are valid only
    // for that layout's value order.
    return object->isInitialized() && &object->properties() == shared ? object
                                                                      : nullptr;
}

int NetworkAdapters::findAdapter(sd_bus*, const char* path, const char*,
                                 void* userdata, void** found, sd_bus_error*)
{
    auto* self = static_cast<NetworkAdapters*>(userdata);
    AdapterObject* object = self->servedAt(path);
    if (object == nullptr)
    {
        // 0 tells sd-bus that nothing is served at this path.
        return 0;
    }
    *found = object->valueBase();
    return 1;
}

int NetworkAdapters::enumerateAdapters(sd_bus*, const char*, void* userdata,
                                       char*** nodes, sd_bus_error*)
{
    // sd-bus frees the list and its strings with free().
    auto* self = static_cast<NetworkAdapters*>(userdata);
    std::size_t count = 0;
    for (const auto& [b, devices] : self->adapterMap)
    {
        count += devices.size();
    }
    // count covers every adapter and so is an upper bound; calloc zeroes the list, so it stays
    // NULL-terminated however many adapters are skipped.
    auto** list = static_cast<char**>(std::calloc(count + 1, sizeof(char*)));
    if (list == nullptr)
    {
        return -ENOMEM;
    }
    std::size_t n = 0;
    for (const auto& [b, devices] : self->adapterMap)
    {
        for (const auto& [d, object] : devices)
        {
            if (!object->isInitialized() ||
                &object->properties() != self->shared)
            {
                continue;
            }
            list[n] = strdup(object->path().c_str());
            if (list[n] == nullptr)
            {
                // If strdup fails, every copy made so far and the list itself are freed.
                for (std::size_t i = 0; i < n; ++i)
                {
                    std::free(list[i]);
                }
                std::free(list);
                return -ENOMEM;
            }
            ++n;
        }
    }
    *nodes = list;
    return 0;
}

std::size_t NetworkAdapters::managedObjectsSize() const
{
    // The array's length, its first element at 8, and the root object.
    std::size_t size = headerBytes + 8 + objectEntry(std::strlen(rootPath), 0);
    for (const auto& [b, devices] : adapterMap)
    {
        for (const auto& [d, object] : devices)
        {
            // Unpublished objects are not on the bus and take no space in the reply.
            if (!object->isInitialized())
            {
                continue;
            }
            const auto& names = object->properties().names();
            std::size_t properties = 0;
            for (std::size_t slot = 0; slot < names.size(); ++slot)
            {
                // For example, "CPU" with value "0" gives 4+3+1+3 = 11, which rounds to 12; adding
                // 4+1+1 gives 18, which rounds to 24.
                properties +=
                    propertyEntry(names[slot].size(),
                                  object->value(static_cast<int>(slot)).size());
            }
            size += objectEntry(object->path().size(), properties);
        }
    }
    return size;
}

int NetworkAdapters::refuseOversizedReply(sd_bus_message* m, void* userdata,
                                          sd_bus_error*)
{
    // sd-bus answers GetManagedObjects on the manager's own path only.
    const char* path = sd_bus_message_get_path(m);
    // The filter sees every incoming message; anything other than GetManagedObjects on managerPath
    // passes on unchanged (0).
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.ObjectManager",
                                      "GetManagedObjects") <= 0 ||
        path == nullptr || std::strcmp(path, managerPath) != 0)
    {
        return 0;
    }
    auto* self = static_cast<NetworkAdapters*>(userdata);
    std::size_t size = self->managedObjectsSize();
    if (size <= maxMessageSize)
    {
        // A reply that fits clears the flag, so the next oversized reply is logged again.
        self->replyRefused = false;
        return 0;
    }
    // Sent, it would make the bus drop this connection.
    std::array<char, 160> why{};
    // snprintf truncates the text to the 160-byte buffer.
    std::snprintf(why.data(), why.size(),
                  "GetManagedObjects reply of %zu bytes refused: the bus "
                  "carries messages of at most %zu bytes",
                  size, maxMessageSize);
    // Only the first refusal in a run is written to stderr, but each caller still receives the
    // error.
    if (!self->replyRefused)
    {
        std::cerr << why.data() << std::endl;
        self->replyRefused = true;
    }
    sd_bus_reply_method_errorf(m, SD_BUS_ERROR_LIMITS_EXCEEDED, "%s",
                               why.data());
    // Returning 1 marks the message as handled, so sd-bus does not build the oversized reply.
    return 1;
}

} // namespace nicscout
