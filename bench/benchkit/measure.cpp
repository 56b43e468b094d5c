/*
 * Measures processes for the benchmarks. It times a process from its start until it owns a bus
 * name or writes a given string to stderr. It also samples private anonymous memory and CPU time,
 * and alternates daemon and floor operations in batches so both sides run under the same
 * conditions. A start that fails or takes longer than the 30 s deadline, a name that stays owned,
 * or a failed file write ends the program with status 1. keepOrEnd either hands the started
 * process to the caller or terminates it.
 */
#include "measure.hpp"

#include "floor.hpp"
#include "sdbus/bus.hpp"
#include "sdbus/match.hpp"
#include "sdbus/message.hpp"
#include "testkit/wait.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

namespace benchkit
{

namespace
{

using namespace std::chrono_literals;

// The same deadline applies to the start, to the output wait and to waiting for a name's release.
constexpr auto startDeadline = 30s;

void keepOrEnd(std::unique_ptr<testkit::Process> process,
               std::unique_ptr<testkit::Process>* keep)
{
    // A null keep means the caller wants only the time, so the process is terminated.
    if (keep != nullptr)
    {
        *keep = std::move(process);
    }
    else
    {
        process->terminate();
    }
}

[[noreturn]] void didNotStart(const testkit::Process::Options& options,
                              testkit::Process& process)
{
    std::cerr << options.argv.front() << " did not start: " << process.err()
              << "\n";
    std::exit(1);
}

} // namespace

bool quick()
{
    const char* q = std::getenv("BENCH_QUICK");
    // BENCH_QUICK that is unset, empty or "0" means full counts; any other value, such as "1" or
    // "yes", means quick.
    return q != nullptr && *q != '\0' && std::string(q) != "0";
}

int count(int full, int quickly)
{
    return quick() ? quickly : full;
}

long privateKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
    {
        // rfind at position 0 is a prefix test. In a line "Anonymous:   1234 kB", substr(10)
        // leaves "   1234 kB", and stol skips the spaces and stops at the unit, which gives 1234.
        // If the file or the line is missing, -1 is returned.
        if (line.rfind("Anonymous:", 0) == 0)
        {
            return std::stol(line.substr(10));
        }
    }
    return -1;
}

void waitNameReleased(const std::string& name)
{
    sdbus::Bus bus = sdbus::Bus::newSystem();
    auto owned = [&] {
        return bus
            .callMethod("org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "NameHasOwner", name)
            .unpack<bool>();
    };
    // This waits until nobody owns the name, so the NameOwnerChanged seen next must come from the
    // new process and not from an earlier instance.
    if (!testkit::waitUntil([&] { return !owned(); }, startDeadline))
    {
        std::cerr << name << " stayed owned\n";
        std::exit(1);
    }
}

double timeToName(const testkit::Process::Options& options,
                  const std::string& name,
                  std::unique_ptr<testkit::Process>* keep)
{
    waitNameReleased(name);
    sdbus::Bus bus = sdbus::Bus::newSystem();
    bool owned = false;
    Clock::time_point at;
    // The match is added before the process starts, so its name acquisition cannot be missed.
    sdbus::Match match(bus,
                       "type='signal',sender='org.freedesktop.DBus',"
                       "member='NameOwnerChanged',arg0='" +
                           name + "'",
                       [&](sdbus::Message& m) {
        auto [n, from, to] = m.unpack<std::string, std::string, std::string>();
        // An empty new owner means the name was released; only the first acquisition is
        // timestamped.
        if (!to.empty() && !owned)
        {
            owned = true;
            at = Clock::now();
        }
    });
    const auto start = Clock::now();
    auto process = std::make_unique<testkit::Process>(options);
    while (!owned)
    {
        // A positive result means a message was handled, and there may be more queued, so the loop
        // goes round again without waiting.
        if (bus.process() > 0)
        {
            continue;
        }
        if (!process->running() || Clock::now() - start > startDeadline)
        {
            didNotStart(options, *process);
        }
        // The timeout is in microseconds: 10'000 is 10 ms, so a dead process or the deadline is
        // noticed within about that long.
        sd_bus_wait(bus.get(), 10'000);
    }
    const double ms =
        std::chrono::duration<double, std::milli>(at - start).count();
    keepOrEnd(std::move(process), keep);
    return ms;
}

double timeToOutput(const testkit::Process::Options& options,
                    const std::string& needle,
                    std::unique_ptr<testkit::Process>* keep)
{
    const auto start = Clock::now();
    auto process = std::make_unique<testkit::Process>(options);
    // Polled every 100 us: the figure is that much coarser than the bus
    // name's.
    while (process->err().find(needle) == std::string::npos)
    {
        if (!process->running() || Clock::now() - start > startDeadline)
        {
            didNotStart(options, *process);
        }
        std::this_thread::sleep_for(100us);
    }
    const double ms = since<std::milli>(start);
    keepOrEnd(std::move(process), keep);
    return ms;
}

std::pair<Result, Result> interleave(int ops, int batch, int warmUp,
                                     const Side& daemon, const Side& floor)
{
    // Warm-up runs all of the daemon's operations and then all of the floor's, with indices 0 to
    // warmUp-1, followed by each side's afterBatch.
    for (const Side* side : {&daemon, &floor})
    {
        for (int i = 0; i < warmUp; ++i)
        {
            if (side->prepare)
            {
                side->prepare(i);
            }
            side->operation(i);
        }
        if (side->afterBatch)
        {
            side->afterBatch();
        }
    }
    Result d;
    Result f;
    d.kibBefore = privateKiB(daemon.pid);
    f.kibBefore = privateKiB(floor.pid);
    const double cpuD = processCpuSeconds(daemon.pid);
    const double cpuF = processCpuSeconds(floor.pid);
    // The sides alternate batch by batch: ops 10 with batch 4 gives batches of 4, 4 and 2, with
    // the daemon first each time. Indices start at warmUp, so no index is used twice.
    for (int done = 0; done < ops; done += batch)
    {
        const int n = std::min(batch, ops - done);
        for (auto [side, result] :
             {std::pair{&daemon, &d}, std::pair{&floor, &f}})
        {
            for (int i = done; i < done + n; ++i)
            {
                if (side->prepare)
                {
                    side->prepare(warmUp + i);
                }
                // Only the operation is timed; the work of prepare and afterBatch falls outside
                // the round-trip samples but inside the CPU figures.
                const auto t0 = Clock::now();
                side->operation(warmUp + i);
                result->us.add(since<std::micro>(t0));
            }
            if (side->afterBatch)
            {
                side->afterBatch();
            }
        }
    }
    // CPU is measured over the whole loop and divided by ops, so the work of prepare and
    // afterBatch in that process counts per operation too.
    d.cpuPerOpUs = (processCpuSeconds(daemon.pid) - cpuD) * 1e6 / ops;
    f.cpuPerOpUs = (processCpuSeconds(floor.pid) - cpuF) * 1e6 / ops;
    d.kibAfter = privateKiB(daemon.pid);
    f.kibAfter = privateKiB(floor.pid);
    return {std::move(d), std::move(f)};
}

std::pair<Samples, Samples> startups(int rounds,
                                     const std::function<double()>& daemon)
{
    Samples d;
    Samples f;
    for (int i = 0; i < rounds; ++i)
    {
        d.add(daemon());
        // Under a name of its own: a floor service may be running.
        auto options = Floor::options();
        // The extra argument gives this floor a different name, and the timing waits for that
        // name.
        options.argv.emplace_back(std::string(floorService) + ".start");
        f.add(timeToName(options, options.argv.back()));
    }
    return {std::move(d), std::move(f)};
}

void addRun(Table& table, const std::string& what,
            const std::pair<Result, Result>& run)
{
    const auto& [d, f] = run;
    const std::string n = std::to_string(d.us.size());
    table.add(what + ": round trip, median of " + n, d.us.median(),
              f.us.median(), "us");
    table.add(what + ": round trip, p99", d.us.percentile(99),
              f.us.percentile(99), "us");
    table.add(what + ": CPU per call", d.cpuPerOpUs, f.cpuPerOpUs, "us");
}

std::pair<double, double> idleCpuPercent(pid_t daemon, pid_t floor,
                                         double seconds)
{
    const double d0 = processCpuSeconds(daemon);
    const double f0 = processCpuSeconds(floor);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Dividing by the measured interval rather than the requested one absorbs any overshoot of the
    // sleep.
    const double elapsed = since(t0);
    return {(processCpuSeconds(daemon) - d0) * 100 / elapsed,
            (processCpuSeconds(floor) - f0) * 100 / elapsed};
}

double bareWriteMs(const std::string& folder, int rounds)
{
    const std::string path = folder + "/floor-write.dat";
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        std::cerr << "cannot create " << path << "\n";
        std::exit(1);
    }
    const char record[16] = "floor record 16";
    Samples ms;
    for (int i = 0; i < rounds; ++i)
    {
        const auto t0 = Clock::now();
        // The offset cycles through 64 slots of 16 bytes (i = 65 writes at 16), so the file stays
        // at 1 KiB. Each sample includes its fdatasync.
        if (::pwrite(fd, record, sizeof(record),
                     static_cast<off_t>(i % 64) * 16) !=
                static_cast<ssize_t>(sizeof(record)) ||
            ::fdatasync(fd) != 0)
        {
            std::cerr << "cannot write " << path << "\n";
            std::exit(1);
        }
        ms.add(since<std::milli>(t0));
    }
    ::close(fd);
    ::unlink(path.c_str());
    // The median is taken, so a single slow flush does not move the figure.
    return ms.median();
}

} // namespace benchkit
