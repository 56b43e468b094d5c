// arrayscout beside the floor service, over two controllers of 24 drives
// and 8 volumes each on the simulated storage library and I2C buses:
// start-up (its first scan creates the objects) to its bus name, scans
// (AgentSynchronizeData) that find nothing changed and scans in which every
// drive's state changed, and the figures every daemon has. Beside the
// unchanged scan, its library floor: the storage-library calls of one such
// scan sent again in process to the same stand-in; beside the memory at
// start, the same less what the stand-in holds in the daemon (it counts its
// own allocations). Then a daemon of its own through 240 scans that each
// change every drive's state, and its growth of private memory from its
// first two. Runs in a private
// mount namespace (the inventory files land in an overlay of /var) on a private
// bus, with one client that receives every PropertiesChanged signal.

#include "inventory.hpp"
#include "library_floor.hpp"
#include "measure.hpp"
#include "storesim_description.hpp"
#include "sync_client.hpp"
#include "table.hpp"
#include "testkit/private_bus.hpp"
#include "testkit/process.hpp"
#include "testkit/sandbox.hpp"
#include "testkit/tempdir.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

namespace
{

using arrayscout_test::json;

constexpr const char* service = "xyz.openbmc_project.Raid";
constexpr const char* root = "/xyz/openbmc_project/Raid";
constexpr const char* iface = "xyz.openbmc_project.Raid.Device";
constexpr int controllers = 2;
constexpr int drives = 24;
constexpr int volumes = 8;

json description(int fwState)
{
    json list = json::array();
    for (int c = 0; c < controllers; ++c)
    {
        json ctrl = arrayscout_test::controller(c, drives, volumes);
        ctrl["bbu"] = {{"status", 0}};
        for (auto& d : ctrl["drives"])
        {
            d["fwState"] = fwState;
        }
        list.push_back(ctrl);
    }
    // Both controllers behind the card on bus 14: the first one's drives
    // go through the confirmation and the inventory files.
    return {{"buses", json::array({arrayscout_test::card(14, list)})}};
}

/** The storage-library commands of one unchanged scan, recorded by the
 *  stand-in in a daemon of its own into `record`. */
void recordOneScan(testkit::Process::Options options, const std::string& record)
{
    options.env["STORESIM_RECORD"] = record;
    std::unique_ptr<testkit::Process> daemon;
    benchkit::timeToName(options, service, &daemon);
    benchkit::SyncClient client(service, root, iface);
    // Answered once the start-up scan is over; the polled ones wait 30 s.
    client.ping();
    std::filesystem::resize_file(record, 0);
    client.sync();
    daemon->terminate();
}

/** The heap the stand-ins hold in the daemon, as they count it in the file
 *  STORESIM_HEAP names: the storage library's and the I2C stand-in's. */
class StandInHeap
{
  public:
    explicit StandInHeap(const std::filesystem::path& file) : path(file)
    {
        std::ofstream(path, std::ios::binary)
            .write(std::string(sizeof(std::int64_t) * 2, '\0').data(),
                   sizeof(std::int64_t) * 2);
    }

    const std::filesystem::path& file() const
    {
        return path;
    }

    long kib() const
    {
        std::ifstream in(path, std::ios::binary);
        std::int64_t counts[2] = {0, 0};
        in.read(reinterpret_cast<char*>(counts), sizeof(counts));
        return static_cast<long>((counts[0] + counts[1]) / 1024);
    }

  private:
    std::filesystem::path path;
};

/** A daemon of its own, from its start through drive-state changes: each
 *  scan finds every drive's state changed. Its memory after its first
 *  syncs, and what it grows by over the changes. */
void driveChangeRows(const testkit::Process::Options& options,
                     arrayscout_test::Description& sim)
{
    sim.write(description(0));
    std::unique_ptr<testkit::Process> daemon;
    benchkit::timeToName(options, service, &daemon);
    benchkit::SyncClient client(service, root, iface);
    client.ping();
    const long startKiB = benchkit::privateKiB(daemon->pid());
    int change = 0;
    auto changeAndSync = [&] {
        sim.write(description(change++ % 2 == 0 ? 0x18 : 0));
        client.sync();
    };
    for (int i = 0; i < 2; ++i)
    {
        changeAndSync();
    }
    const long firstKiB = benchkit::privateKiB(daemon->pid());
    const int changes = benchkit::count(240, 10);
    for (int i = 0; i < changes; ++i)
    {
        changeAndSync();
    }
    const long afterKiB = benchkit::privateKiB(daemon->pid());
    daemon->terminate();

    benchkit::Table table("arrayscout");
    table.add("private memory at start (a daemon of its own)",
              static_cast<double>(startKiB), "kB", 0);
    table.add("private memory after its first 2 drive-state changes",
              static_cast<double>(firstKiB), "kB", 0);
    table.add("private memory after " + std::to_string(changes) + " more",
              static_cast<double>(afterKiB), "kB", 0);
    table.addGrowth("private memory growth over " + std::to_string(changes) +
                        " drive-state changes",
                    afterKiB - firstKiB);
    table.print();
}

} // namespace

int main()
{
    std::string refused = testkit::enterSandbox({.overlays = {"/var"}});
    if (!refused.empty())
    {
        std::cerr << "arrayscout_bench: no sandbox: " << refused << "\n";
        return 77;
    }
    const char* binary = std::getenv("ARRAYSCOUT");
    const char* i2c = std::getenv("ARRAYSCOUT_I2CSIM");
    if (binary == nullptr || i2c == nullptr)
    {
        std::cerr << "arrayscout_bench: ARRAYSCOUT or ARRAYSCOUT_I2CSIM is "
                     "not set\n";
        return 1;
    }

    testkit::PrivateBus privateBus;
    testkit::TempDir dir("arrayscout-bench");
    const StandInHeap standIn(dir.path() / "stand-in-heap");
    arrayscout_test::Description sim;
    sim.write(description(0));
    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr
                           ? std::getenv("ASAN_OPTIONS")
                           : "";
    std::printf("arrayscout: %d controllers x %d drives x %d volumes "
                "(half SAS, half SATA drives)\n",
                controllers, drives, volumes);
    const testkit::Process::Options options{
        .argv = {binary},
        .env = {{"STORESIM_CONFIG", sim.path()},
                {"LD_PRELOAD", i2c},
                {"STORESIM_HEAP", standIn.file().string()},
                {"ASAN_OPTIONS", asan + ":verify_asan_link_order=0"}},
        .pathPrepend = {}};
    // Recorded and measured first: the recording needs a daemon of its own.
    const std::string record = (dir.path() / "commands").string();
    recordOneScan(options, record);
    ::setenv("STORESIM_CONFIG", sim.path().c_str(), 1);
    const auto floor = arrayscout_bench::measureLibraryFloor(
        record, i2c, benchkit::count(200, 10));

    benchkit::runInventoryBench(
        {.component = "arrayscout",
         .service = service,
         .root = root,
         .interface = iface,
         .options = options,
         .changed = "drives changed",
         .change =
             [&](int i) { sim.write(description(i % 2 == 0 ? 0x18 : 0)); },
         .moreRows =
             [&](const benchkit::InventoryRun& run) {
        run.table.add("library floor: the " + std::to_string(floor.calls) +
                          " library calls of a scan, CPU",
                      floor.cpuPerScanUs, "us");
        run.table.add("sync, unchanged: CPU per call beside the library floor",
                      run.unchangedCpuUs, floor.cpuPerScanUs, "us");
        // The stand-ins' heap is the same from scan to scan once its
        // description is read: taken now, it is the one at start.
        const long standInKiB = standIn.kib();
        run.table.add("the stand-in's allocations (library, I2C), in it",
                      static_cast<double>(standInKiB), "kB", 0);
        run.table.add("private memory at start, the stand-in's taken out",
                      static_cast<double>(run.startKiB - standInKiB),
                      static_cast<double>(run.floorStartKiB), "kB", 0);
         }});
    driveChangeRows(options, sim);
    return 0;
}
