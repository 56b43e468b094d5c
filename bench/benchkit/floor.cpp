/*
 * Client side of the floor service. options() reads the binary from FLOOR, and the constructor
 * starts it with the given environment and keeps the process. The start-up time comes from
 * timeToName. Each other method makes one blocking call on the client's own bus connection and
 * then returns.
 */
#include "floor.hpp"

#include "measure.hpp"

#include <cstdlib>
#include <iostream>
#include <variant>
#include <vector>

namespace benchkit
{

testkit::Process::Options Floor::options()
{
    const char* binary = std::getenv("FLOOR");
    if (binary == nullptr)
    {
        std::cerr << "FLOOR must name the floor service\n";
        std::exit(1);
    }
    // The environment is left empty here; the constructor replaces it as a whole and does not
    // merge into it.
    return {.argv = {binary}, .env = {}, .pathPrepend = {}};
}

Floor::Floor() : Floor(std::map<std::string, std::string>{}) {}

Floor::Floor(const std::map<std::string, std::string>& env) :
    client(sdbus::Bus::newSystem())
{
    auto how = options();
    how.env = env;
    // Passing &process keeps the started process alive for the calls; otherwise timeToName would
    // terminate it.
    startup = timeToName(how, floorService, &process);
}

void Floor::set(bool value)
{
    client.callMethod(floorService, floorPath,
                      "org.freedesktop.DBus.Properties", "Set",
                      std::string(floorInterface), std::string("Flag"),
                      std::variant<bool>(value));
    // After the reply, queued incoming messages, such as any signals the Set caused, are handled
    // until process() reports nothing more, so none are left over for the next call.
    while (client.process() > 0)
    {}
}

bool Floor::get()
{
    auto reply = client.callMethod(
        floorService, floorPath, "org.freedesktop.DBus.Properties", "Get",
        std::string(floorInterface), std::string("Flag"));
    // Get answers with a variant; std::get throws std::bad_variant_access if the held type is not
    // bool.
    return std::get<bool>(reply.unpack<std::variant<bool>>());
}

void Floor::getAll()
{
    client.callMethod(floorService, floorPath,
                      "org.freedesktop.DBus.Properties", "GetAll",
                      std::string(floorInterface));
}

void Floor::setThreshold(int32_t value)
{
    client.callMethod(floorService, floorPath,
                      "org.freedesktop.DBus.Properties", "Set",
                      std::string(floorInterface), std::string("Threshold"),
                      std::variant<int32_t>(value));
    while (client.process() > 0)
    {}
}

void Floor::call()
{
    client.callMethod(floorService, floorPath, floorInterface, "Nop");
}

std::size_t Floor::array(uint32_t length)
{
    // Only the element count is returned, so a caller can check that the reply had `length`
    // values.
    return client
        .callMethod(floorService, floorPath, floorInterface, "Array", length)
        .unpack<std::vector<int64_t>>()
        .size();
}

void Floor::ping()
{
    client.callMethod(floorService, floorPath, "org.freedesktop.DBus.Peer",
                      "Ping");
}

void Floor::splitFile(const std::string& path)
{
    client.callMethod(floorService, floorPath, floorInterface, "SplitFile",
                      path);
}

void Floor::emitChanges(unsigned count)
{
    client.callMethod(floorService, floorPath, floorInterface, "EmitChanges",
                      static_cast<uint32_t>(count));
}

} // namespace benchkit
