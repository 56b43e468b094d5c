// The real daemon against the simulated total-power sensor: its properties
// and methods, the threshold file, the over-threshold event and the history
// file across restarts.

#include "daemon_fixture.hpp"
#include "history_file.hpp"
#include "power_statistics.hpp"
#include "sdbus/match.hpp"
#include "testkit/commands.hpp"
#include "testkit/journal.hpp"
#include "testkit/main.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace bmcmon::test
{
namespace
{

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Upper end for ranges meant to cover every record; paired with a start of 1 it asks for all
// stored windows, since slots stamped below 1 count as empty (see storedRecords).
constexpr int64_t farFuture = std::numeric_limits<int64_t>::max();

/** The bytes the process has asked the kernel to write so far. */
int64_t bytesWritten(pid_t pid)
{
    // /proc/<pid>/io holds one "key: value" pair per line. wchar counts bytes handed to write-like
    // calls, including those that only reach the page cache, so it measures what the daemon asked
    // to write rather than what reached the disk.
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    // Key and value are read in turn, so a line whose key is not wchar: is consumed and skipped.
    for (std::string key; in >> key;)
    {
        int64_t value = 0;
        in >> value;
        if (key == "wchar:")
        {
            return value;
        }
    }
    // -1 means the file could not be read or had no wchar: line, for example after the process has
    // exited; callers check for it before taking differences.
    return -1;
}

/** The occupied records of a history file, in slot order. */
std::vector<HistoryRecord> storedRecords(const std::string& path)
{
    // Sized to the whole ring so that load() has a slot for every stored record; empty slots are
    // removed afterwards.
    std::vector<HistoryRecord> ring(PowerStatistics::recordCount);
    HistoryFile(path).load(ring);
    // A timestamp below 1 (zero in a cleared or never-written slot) marks an empty slot. The
    // survivors keep slot order, which is what the daemon's range replies are compared against.
    std::erase_if(ring, [](const HistoryRecord& r) { return r.timestamp < 1; });
    return ring;
}

/** The clocks of a daemon started with env(): both run `rate` times as fast
 *  from the moment set() is seen (within 50 ms of real time), and the wall
 *  clock stands `offset` seconds off. */
class ShiftedClock
{
  public:
    // Starts at rate 1 with no offset, so a daemon spawned with env() runs on real time until a
    // test calls set().
    explicit ShiftedClock(const std::filesystem::path& folder) :
        file((folder / "clock-shift").string())
    {
        set(1, 0);
    }

    void set(int rate, int64_t offset)
    {
        // Renamed into place: never read half-written.
        writeFile(file + ".new",
                  std::to_string(rate) + " " + std::to_string(offset) + "\n");
        // A rename within one folder replaces the file atomically, so a reader sees either the old
        // "rate offset" line or the new one.
        std::filesystem::rename(file + ".new", file);
    }

    std::map<std::string, std::string> env() const
    {
        // Any existing sanitizer options are kept and verify_asan_link_order=0 is appended,
        // because under a sanitizer build a preloaded library ahead of the runtime would otherwise
        // stop the process at start.
        const char* asan = std::getenv("ASAN_OPTIONS");
        return {{"LD_PRELOAD", std::getenv("CLOCK_SHIFT")},
                {"CLOCK_SHIFT_FILE", file},
                {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                     ":verify_asan_link_order=0"}};
    }

  private:
    std::string file;
};

// Builds a value the way the history range reply carries it: maximum in the high 32 bits, average
// in the low 32. For example, packed(100000, 120000) is 120000 * 2^32 + 100000.
constexpr int64_t packed(int32_t average, int32_t maximum)
{
    return (static_cast<int64_t>(maximum) << 32) | average;
}

// Wall-clock seconds since the epoch, the unit of StatStartTimestamp and of history timestamps.
int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(DaemonTest, ServesTheScaledSensorValueFromTheFirstRequest)
{
    testkit::Simulator sim(powerSensorConfig(150000));
    // Taking the time on both sides of start() lets the test bound StatStartTimestamp without
    // knowing when the first sample was taken.
    const int64_t before = nowSeconds();
    start();
    const int64_t after = nowSeconds();

    // The first sample is taken before any request is answered.
    EXPECT_EQ(get<double>("AvgPower"), 150.0);
    // Exact double comparison works here: 150000 milliwatts divided by 1000 is exactly 150.0.
    EXPECT_EQ(get<double>("MaxPower"), 150.0);
    int64_t startTime = get<int64_t>("StatStartTimestamp");
    EXPECT_GE(startTime, before);
    EXPECT_LE(startTime, after);

    // The sensor's Value is a double in milliwatts and the daemon reports watts, so 250000 must
    // appear as 250.0.
    sim.setProperty(sensorService, totalPower, valueIntf, "Value", "d",
                    250000.0);
    // Once MaxPower shows the new sample, AvgPower mixes 150 W and 250 W samples, which is why
    // only a lower bound is checked on the average below.
    EXPECT_TRUE(waitFor("MaxPower", 250.0));

    auto summary = client
                       ->callMethod(wattkeeperService, wattkeeperPath,
                                    wattkeeperInterface, "GetStatSummary")
                       .unpack<std::string>();
    // start,average,maximum,now: watts with three decimals.
    std::vector<std::string> fields;
    std::stringstream in(summary);
    for (std::string f; std::getline(in, f, ',');)
    {
        fields.push_back(f);
    }
    ASSERT_EQ(fields.size(), 4U) << summary;
    EXPECT_EQ(std::stoll(fields[0]), startTime);
    // Checks for exactly three decimals. For "183.333", find('.') is 3 and size() is 7, so the
    // difference is 4: the dot plus three digits.
    EXPECT_EQ(fields[1].size() - fields[1].find('.'), 4U) << summary;
    EXPECT_GT(std::stod(fields[1]), 150.0);
    // The maximum is the single 250 W sample, so its text is fully known.
    EXPECT_EQ(fields[2], "250.000");
    EXPECT_GE(std::stoll(fields[3]), startTime);

    // No window has closed yet.
    EXPECT_THAT(historyRange(1, farFuture), IsEmpty());
    // A range whose start lies after its end must also give an empty reply rather than an error.
    EXPECT_THAT(historyRange(10, 5), IsEmpty());
}

TEST_F(DaemonTest, IntrospectionShowsConstantAndWritableProperties)
{
    start();
    // busctl introspect prints one line per member: a dot-prefixed name, then its kind, signature,
    // result and flags.
    auto r = testkit::busctl(
        {"introspect", wattkeeperService, wattkeeperPath, wattkeeperInterface});
    ASSERT_EQ(r.status, 0) << r.err;
    // Returns the member's whole line, or an empty string if it is absent. The leading newline
    // anchors the match to a line start, and the trailing space keeps a name from matching a
    // longer one that shares its prefix.
    auto line = [&r](const std::string& name) {
        auto at = r.out.find("\n" + name + " ");
        return at == std::string::npos
                   ? std::string()
                   : r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
    };
    // The threshold must be settable and announce its changes. The measurements are flagged
    // constant, so clients do not wait for change signals on them.
    EXPECT_THAT(line(".AlarmThreshold"), HasSubstr("emits-change writable"));
    for (const char* p : {".MaxPower", ".AvgPower", ".StatStartTimestamp"})
    {
        EXPECT_THAT(line(p), HasSubstr("const")) << p;
        EXPECT_THAT(line(p), Not(HasSubstr("writable"))) << p;
    }
    // " xx " is the input signature (two 64-bit integers, start and end) and " ax " is the result,
    // an array of 64-bit integers.
    EXPECT_THAT(line(".GetPowerHistoryDataRange"), HasSubstr(" xx "));
    EXPECT_THAT(line(".GetPowerHistoryDataRange"), HasSubstr(" ax "));
    EXPECT_THAT(line(".GetStatSummary"), HasSubstr(" s "));
    EXPECT_THAT(line(".CleanPowerHistoryData"), Not(IsEmpty()));
}

TEST_F(DaemonTest, ThresholdIsStoredWithoutSignalAndReloaded)
{
    start();
    std::vector<std::string> signals;
    // PropertiesChanged signals are appended to signals for as long as changes is alive, so the
    // object is kept in scope for the whole test.
    auto changes = followChanges(signals);

    auto r =
        testkit::busctl({"set-property", wattkeeperService, wattkeeperPath,
                         wattkeeperInterface, "AlarmThreshold", "i", "350"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(get<int32_t>("AlarmThreshold"), 350);
    // The file stores milliwatts: 350 W set over the bus becomes 350000, pretty-printed with four
    // spaces and no trailing newline.
    EXPECT_EQ(readFile(configPath()), "{\n    \"AlarmThreshold\": 350000\n}");
    EXPECT_TRUE(daemon->waitForOutput("Config file has been updated.\n", true));
    // A signal would have come before the reply to this call.
    client->callMethod(wattkeeperService, wattkeeperPath,
                       "org.freedesktop.DBus.Peer", "Ping");
    // Messages from the daemon arrive in order, so once the Ping reply is back, any signal caused
    // by the set is already queued. The loop drains everything pending before the check.
    while (client->process() > 0)
    {}
    EXPECT_THAT(signals, IsEmpty());

    // A threshold whose milliwatts do not fit, or that cannot be stored, is
    // refused and not taken.
    auto setError = [this](int32_t watts) -> std::string {
        try
        {
            client->callMethod(wattkeeperService, wattkeeperPath,
                               "org.freedesktop.DBus.Properties", "Set",
                               std::string(wattkeeperInterface),
                               std::string("AlarmThreshold"),
                               std::variant<int32_t>(watts));
        }
        catch (const sdbus::SdBusError& e)
        {
            return e.name();
        }
        return "";
    };
    // 3000000 W is 3e9 mW, above the int32 limit of 2147483647, so the milliwatt value cannot be
    // represented.
    EXPECT_EQ(setError(3000000), "org.freedesktop.DBus.Error.InvalidArgs");
    // A directory where the temporary file would go blocks the write-then-rename. The set must
    // fail, leaving both the property and the file at 350.
    std::filesystem::create_directory(configPath() + ".tmp");
    EXPECT_EQ(setError(200),
              "xyz.openbmc_project.Common.Error.InternalFailure");
    std::filesystem::remove(configPath() + ".tmp");
    EXPECT_EQ(get<int32_t>("AlarmThreshold"), 350);
    EXPECT_EQ(readFile(configPath()), "{\n    \"AlarmThreshold\": 350000\n}");

    // After the restart the value can only come from the file.
    restart();
    EXPECT_EQ(get<int32_t>("AlarmThreshold"), 350);
}

TEST_F(DaemonTest, TheThresholdAlreadyStoredIsNotWrittenAgain)
{
    std::filesystem::create_directories(configDir());
    // Writes exactly the text the daemon produces, so that setting the same value later finds
    // nothing to change.
    writeFile(configPath(), "{\n    \"AlarmThreshold\": 350000\n}");
    start();
    std::vector<std::string> signals;
    auto changes = followChanges(signals);
    // Inode, size and modification time down to nanoseconds together show whether the file was
    // replaced, since a file renamed into place gets a new inode.
    auto stamp = [this] {
        struct stat st
        {};
        EXPECT_EQ(::stat(configPath().c_str(), &st), 0);
        return std::tuple(st.st_ino, st.st_size, st.st_mtim.tv_sec,
                          st.st_mtim.tv_nsec);
    };
    // The update message is logged even when the write is skipped. Counting exactly n occurrences
    // therefore tells the test that the daemon has handled each set before the stamps are
    // compared.
    auto updates = [this](std::size_t n) {
        return testkit::waitUntil(
            [&] {
            const std::string err = daemon->err();
            std::size_t seen = 0;
            for (auto at = err.find("Config file has been updated.\n");
                 at != std::string::npos;
                 at = err.find("Config file has been updated.\n", at + 1))
            {
                ++seen;
            }
            return seen == n;
            },
            10s);
    };
    auto set = [](const char* watts) {
        return testkit::busctl({"set-property", wattkeeperService,
                                wattkeeperPath, wattkeeperInterface,
                                "AlarmThreshold", "i", watts})
            .status;
    };

    // As read at start, and as this daemon wrote it.
    const auto atStart = stamp();
    // Setting the value already stored logs an update but leaves the inode and stamps untouched.
    ASSERT_EQ(set("350"), 0);
    EXPECT_TRUE(updates(1));
    EXPECT_EQ(stamp(), atStart);
    // A new value is written, so the stamp changes. Repeating the same value (the third set) is
    // skipped again, and the stamp stays where it was.
    ASSERT_EQ(set("300"), 0);
    const auto written = stamp();
    EXPECT_NE(written, atStart);
    ASSERT_EQ(set("300"), 0);
    EXPECT_TRUE(updates(3));
    EXPECT_EQ(stamp(), written);
    EXPECT_EQ(get<int32_t>("AlarmThreshold"), 300);
    EXPECT_EQ(readFile(configPath()), "{\n    \"AlarmThreshold\": 300000\n}");

    // A file changed behind the daemon's back is written again.
    writeFile(configPath(), "{\"AlarmThreshold\":300000}");
    // The content is the same value in other text, and the stamps no longer match what the daemon
    // wrote, so this set must rewrite the file in the daemon's own format.
    ASSERT_EQ(set("300"), 0);
    EXPECT_EQ(readFile(configPath()), "{\n    \"AlarmThreshold\": 300000\n}");

    client->callMethod(wattkeeperService, wattkeeperPath,
                       "org.freedesktop.DBus.Peer", "Ping");
    while (client->process() > 0)
    {}
    EXPECT_THAT(signals, IsEmpty());
}

TEST_F(DaemonTest, PowerAtTheThresholdIsReportedOnce)
{
    testkit::Simulator sim(powerSensorConfig(150000));
    start();
    // A threshold of 100 W against a 150 W reading makes the next sample exceed it.
    auto r =
        testkit::busctl({"set-property", wattkeeperService, wattkeeperPath,
                         wattkeeperInterface, "AlarmThreshold", "i", "100"});
    ASSERT_EQ(r.status, 0) << r.err;

    // log-util is a stub that records each invocation's arguments; the daemon's event report is
    // expected to arrive through it.
    ASSERT_TRUE(testkit::waitUntil(
        [this] { return !stubs.calls("log-util").empty(); }, 10s));
    // Exactly one call: warning priority 4, the message id, and arguments in whole watts, power
    // first and threshold second.
    EXPECT_THAT(
        stubs.calls("log-util"),
        ElementsAre(ElementsAre(
            "PRIORITY=4", "REDFISH_MESSAGE_ID=OpenBMC.0.1.PowerOverThreshold",
            "REDFISH_MESSAGE_ARGS=150,100",
            "MESSAGE=Power consumption exceeded threshold. Power: 150, "
            "Threshold: 100.")));

    // The power stays above it: no second report while samples go on.
    sim.setProperty(sensorService, totalPower, valueIntf, "Value", "d",
                    170000.0);
    // Waiting for MaxPower to show 170 W proves that a later sample, still above the threshold,
    // has been processed before the count is checked.
    EXPECT_TRUE(waitFor("MaxPower", 170.0));
    EXPECT_EQ(stubs.calls("log-util").size(), 1U);
}

TEST_F(DaemonTest, HistoryFileIsServedCleanedAndKeptAcrossRestarts)
{
    // One hour back, so that all three records are in the past.
    const int64_t t = nowSeconds() - 3600;
    std::vector<HistoryRecord> ring(PowerStatistics::recordCount);
    // Each record is a timestamp followed by an average and a maximum, both in milliwatts.
    ring[0] = {t, 100000, 120000};
    ring[1] = {t + 600, 200000, 260000};
    ring[2] = {t + 1200, 300000, 310000};
    std::filesystem::create_directories(configDir());
    // Cut inside the fourth record: the file is completed at start.
    writeFile(historyPath(),
              HistoryFile::encode(ring).substr(0, 8 + 16 * 3 + 7));

    // The cut file holds the first 8 bytes, three whole 16-byte records and 7 bytes of the fourth.
    // The daemon reports the three records it found and pads the file back to its full length.
    start();
    EXPECT_TRUE(daemon->waitForOutput(
        "Expect to get 4464 records, while we got 3\n", true));
    // After padding, the file equals the full encoding of the same ring, with every slot past the
    // third zeroed.
    EXPECT_TRUE(fileHolds(historyPath(), HistoryFile::encode(ring)));
    EXPECT_THAT(historyRange(1, farFuture),
                ElementsAre(t, packed(100000, 120000), t + 600,
                            packed(200000, 260000), t + 1200,
                            packed(300000, 310000)));
    // The end t + 1200 is included, while the record at t lies below the start and is left out.
    EXPECT_THAT(historyRange(t + 1, t + 1200),
                ElementsAre(t + 600, packed(200000, 260000), t + 1200,
                            packed(300000, 310000)));
    // The statistics start one 600-second step before the oldest record: t - 600.
    EXPECT_EQ(get<int64_t>("StatStartTimestamp"), t - 600);
    // MaxPower after loading is the largest stored maximum, 310000 mW or 310 W. This test runs no
    // sensor, so nothing live competes with it.
    EXPECT_EQ(get<double>("MaxPower"), 310.0);

    restart();
    // The file is now complete, so this start gives the same three records (six numbers) and logs
    // no count warning.
    EXPECT_EQ(historyRange(1, farFuture).size(), 6U);
    EXPECT_EQ(daemon->err().find("Expect to get"), std::string::npos);

    client->callMethod(wattkeeperService, wattkeeperPath, wattkeeperInterface,
                       "CleanPowerHistoryData");
    EXPECT_THAT(historyRange(1, farFuture), IsEmpty());
    // Cleaning zeroes the records rather than removing or truncating the file, and a later start
    // must find it that way.
    const std::string empty = HistoryFile::encode(
        std::vector<HistoryRecord>(PowerStatistics::recordCount));
    EXPECT_TRUE(fileHolds(historyPath(), empty));

    restart();
    EXPECT_THAT(historyRange(1, farFuture), IsEmpty());
    EXPECT_TRUE(fileHolds(historyPath(), empty));
}

/** A file system of `type` from `source` mounted on `folder` with `options`
 *  for the life of the object. */
class Mount
{
  public:
    // Mounts by running the mount command. An exit status of 0 is kept in mounted so that only a
    // successful mount is undone.
    Mount(const std::string& type, const std::string& source,
          std::string folder, const std::string& options) :
        path(std::move(folder))
    {
        std::filesystem::create_directories(path);
        auto r =
            testkit::run({"mount", "-t", type, "-o", options, source, path});
        mounted = r.status;
        error = r.err;
    }
    ~Mount()
    {
        // MNT_DETACH unmounts even while files on the mount are still open, for example by a
        // daemon that has not exited yet.
        if (mounted == 0)
        {
            ::umount2(path.c_str(), MNT_DETACH);
        }
    }
    // Copying is disabled so that each mount is unmounted exactly once.
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    std::string path;
    int mounted = -1;
    std::string error;
};

TEST_F(DaemonTest, CleanEmptiesAFullFolderOrFailsWithNothingChanged)
{
    // Mounting and remounting need privileges that the sandbox provides.
    if (!testkit::sandboxed())
    {
        GTEST_SKIP() << testkit::sandboxRefusal();
    }
    // Room for the history file, never for a second copy of it.
    Mount folder("tmpfs", "tmpfs", configDir(), "size=100k");
    // The 100 KiB size fits the history file once but not a second copy. Cleaning cannot write a
    // new file and rename it; it has to overwrite in place.
    ASSERT_EQ(folder.mounted, 0) << folder.error;
    const int64_t t = nowSeconds() - 3600;
    std::vector<HistoryRecord> ring(PowerStatistics::recordCount);
    ring[0] = {t, 100000, 120000};
    ring[1] = {t + 600, 200000, 260000};
    const std::string kept = HistoryFile::encode(ring);
    writeFile(historyPath(), kept);
    start();
    auto clean = [this]() -> std::string {
        try
        {
            client->callMethod(wattkeeperService, wattkeeperPath,
                               wattkeeperInterface, "CleanPowerHistoryData");
        }
        catch (const sdbus::SdBusError& e)
        {
            return e.name();
        }
        return "";
    };

    // Nothing can be written: the call fails and nothing changes.
    ASSERT_EQ(testkit::run({"mount", "-o", "remount,ro", configDir()}).status,
              0);
    // On a read-only mount even writing in place fails, so the call must report an internal
    // failure.
    EXPECT_EQ(clean(), "xyz.openbmc_project.Common.Error.InternalFailure");
    // Two records give four numbers, still served and still on disk unchanged.
    EXPECT_EQ(historyRange(1, farFuture).size(), 4U);
    EXPECT_TRUE(fileHolds(historyPath(), kept));

    // Full: the records are zeroed where they are.
    ASSERT_EQ(testkit::run({"mount", "-o", "remount,rw", configDir()}).status,
              0);
    // Writable again but still too small for a copy, the clean succeeds by zeroing the records
    // inside the existing file.
    EXPECT_EQ(clean(), "");
    EXPECT_THAT(historyRange(1, farFuture), IsEmpty());
    EXPECT_TRUE(
        fileHolds(historyPath(), HistoryFile::encode(std::vector<HistoryRecord>(
                                     PowerStatistics::recordCount))));
    // The restart confirms that the zeroed records are what is on disk.
    restart();
    EXPECT_THAT(historyRange(1, farFuture), IsEmpty());
}

TEST_F(DaemonTest, LeftoversOfCutWritesAreRemovedAtStart)
{
    std::filesystem::create_directories(configDir());
    // A cut config temporary and a full-size history temporary, while the real files do not exist.
    // Start must remove both leftovers.
    writeFile(configPath() + ".tmp", "{\n    \"AlarmThr");
    writeFile(historyPath() + ".tmp", std::string(40000, '\0'));
    start();
    EXPECT_FALSE(std::filesystem::exists(configPath() + ".tmp"));
    EXPECT_FALSE(std::filesystem::exists(historyPath() + ".tmp"));

    // A link is not followed.
    const std::string elsewhere = (dir.path() / "elsewhere").string();
    // A symlink carrying the temporary file's name must survive the start, and so must its
    // target's content. Removal must not act through the link.
    writeFile(elsewhere, "keep");
    std::filesystem::create_symlink(elsewhere, historyPath() + ".tmp");
    restart();
    EXPECT_TRUE(std::filesystem::is_symlink(historyPath() + ".tmp"));
    EXPECT_EQ(readFile(elsewhere), "keep");
}

TEST_F(DaemonTest, UnchangedThresholdIsWrittenWhenTheFileWasEditedInTheSameTick)
{
    if (!testkit::sandboxed())
    {
        GTEST_SKIP() << testkit::sandboxRefusal();
    }
    // Whole-second timestamps, as on a BMC's flash: an edit within the
    // second of the daemon's own write leaves every stamp as it was.
    const std::string image = (dir.path() / "ext4.img").string();
    // A 4 MiB ext4 image with 128-byte inodes. Such inodes have no room for extra timestamp bits,
    // so modification times are kept in whole seconds.
    writeFile(image, "");
    std::filesystem::resize_file(image, 4 << 20);
    ASSERT_EQ(testkit::run({"mkfs.ext4", "-q", "-I", "128", image}).status, 0);
    Mount folder("ext4", image, configDir(), "loop");
    // Loop devices may be unavailable even in the sandbox; the test is skipped then.
    if (folder.mounted != 0)
    {
        GTEST_SKIP() << "no loop device: " << folder.error;
    }
    start();

    // Alternating values means each first set in the loop stores a new value and writes the file.
    for (const char* watts : {"350", "360", "350", "360", "350"})
    {
        ASSERT_EQ(
            testkit::busctl({"set-property", wattkeeperService, wattkeeperPath,
                             wattkeeperInterface, "AlarmThreshold", "i", watts})
                .status,
            0);
        // Another threshold of the same length, in place.
        const std::string other = std::string(watts) == "350" ? "360" : "350";
        {
            // Opening for both input and output does not truncate. A same-length replacement
            // leaves inode and size unchanged, and within the same second the timestamp is
            // unchanged as well, so only the content differs.
            std::fstream edit(configPath(),
                              std::ios::in | std::ios::out | std::ios::binary);
            edit << "{\n    \"AlarmThreshold\": " << other << "000\n}";
        }
        // The same value again: with every stamp unchanged, the daemon must still find that the
        // content differs and rewrite it.
        ASSERT_EQ(
            testkit::busctl({"set-property", wattkeeperService, wattkeeperPath,
                             wattkeeperInterface, "AlarmThreshold", "i", watts})
                .status,
            0);
        EXPECT_EQ(readFile(configPath()), "{\n    \"AlarmThreshold\": " +
                                              std::string(watts) + "000\n}");
    }
}

TEST_F(DaemonTest, ClosedWindowWritesOneRecordInPlace)
{
    testkit::Simulator sim(powerSensorConfig(150000));
    // Fifteen minutes per second: every sample closes a window. The clocks
    // speed up only once the daemon has its sensor, so that no wait for a
    // D-Bus reply is cut short.
    ShiftedClock clocks(dir.path());
    // The clocks start at real speed, per the comment above.
    daemon = spawn({"-i", "1"}, true, clocks.env());
    ASSERT_NO_FATAL_FAILURE(ready());
    ASSERT_TRUE(waitFor("AvgPower", 150.0)) << daemon->err();
    // At 900 times speed, one real second covers 900 seconds of daemon time.
    clocks.set(900, 0);

    auto closed = [this] { return storedRecords(historyPath()).size(); };
    ASSERT_TRUE(testkit::waitUntil([&] { return closed() >= 1; }, 20s))
        << daemon->err();
    // Bytes written are measured between the first closed window and at least four later ones. An
    // average under 4096 per new record shows that each window writes one record rather than the
    // whole ring.
    const std::size_t firstCount = closed();
    const int64_t firstBytes = bytesWritten(daemon->pid());
    ASSERT_TRUE(
        testkit::waitUntil([&] { return closed() >= firstCount + 4; }, 30s))
        << closed() << " records: " << daemon->err();
    const int64_t lastBytes = bytesWritten(daemon->pid());
    const std::size_t lastCount = closed();
    // -1 would mean the daemon's I/O counters could not be read.
    ASSERT_GE(firstBytes, 0);
    EXPECT_LT((lastBytes - firstBytes) /
                  static_cast<int64_t>(lastCount - firstCount),
              4096);

    // The records are read after termination. The test then waits for the bus name to be released
    // so that the new daemon does not race the old one.
    daemon->terminate();
    const auto stored = storedRecords(historyPath());
    ASSERT_TRUE(testkit::waitUntil([this] { return !nameOwned(); }, 10s));
    start();
    std::vector<int64_t> expected;
    for (const auto& r : stored)
    {
        // The sensor stays at 150 W throughout, so every stored average is 150000 mW.
        EXPECT_EQ(r.average, 150000);
        expected.push_back(r.timestamp);
        expected.push_back(packed(r.average, r.maximum));
    }
    // After the restart the reply must match the stored records exactly, in slot order.
    EXPECT_EQ(historyRange(1, farFuture), expected);
}

TEST_F(DaemonTest, WallClockSteppedBackKeepsTheHistoryWholeAndInOrder)
{
    testkit::Simulator sim(powerSensorConfig(150000));
    testkit::JournalCapture journal;
    ShiftedClock clocks(dir.path());
    constexpr int64_t twoDays = 2 * 24 * 3600;
    auto closed = [this] { return storedRecords(historyPath()).size(); };
    // Starts a daemon on real time with the given wall offset, waits for its first sample, then
    // speeds both clocks up as in the test above.
    auto run = [&](int64_t offset) {
        clocks.set(1, offset);
        daemon = spawn({"-i", "1"}, true, clocks.env());
        ASSERT_NO_FATAL_FAILURE(ready());
        ASSERT_TRUE(waitFor("AvgPower", 150.0)) << daemon->err();
        clocks.set(900, offset);
    };

    ASSERT_NO_FATAL_FAILURE(run(0));
    ASSERT_TRUE(testkit::waitUntil([&] { return closed() >= 2; }, 20s));
    // Steps the running daemon's wall clock back two days while time keeps running fast.
    clocks.set(900, -twoDays);
    const std::size_t beforeStep = closed();
    // Windows go on closing on the steady clock.
    ASSERT_TRUE(
        testkit::waitUntil([&] { return closed() >= beforeStep + 3; }, 20s))
        << closed() << " records: " << daemon->err();
    // Matches warning-priority journal entries whose message begins with the clock-went-back text.
    auto wentBack = [](const testkit::JournalEntry& e) {
        return e.contains("PRIORITY") && e.at("PRIORITY") == "4" &&
               e.contains("MESSAGE") &&
               e.at("MESSAGE").starts_with("The system clock went back");
    };
    // The check must give exactly one warning for the step, not one for each record written after
    // it.
    EXPECT_TRUE(journal.waitFor(wentBack));
    // Once for the step, not once a record.
    EXPECT_EQ(std::ranges::count_if(journal.entries(), wentBack), 1);

    daemon->terminate();
    ASSERT_TRUE(testkit::waitUntil([this] { return !nameOwned(); }, 10s));
    const auto stored = storedRecords(historyPath());
    // The new daemon starts with its wall clock still two days behind the stamps of the stored
    // records.
    ASSERT_NO_FATAL_FAILURE(run(-twoDays));
    ASSERT_TRUE(
        testkit::waitUntil([&] { return closed() >= stored.size() + 2; }, 20s))
        << closed() << " records: " << daemon->err();

    // Every record made before the restart is still there, and the whole
    // range comes in the order the records were made, every stamp above
    // the one before.
    const auto range = historyRange(1, farFuture);
    // Each record is two numbers: at least the records from before the restart plus two made
    // since.
    ASSERT_GE(range.size(), 2 * (stored.size() + 2));
    // Records from before the restart keep their stamps at the start of the range.
    for (std::size_t i = 0; i < stored.size(); ++i)
    {
        EXPECT_EQ(range[2 * i], stored[i].timestamp) << i;
    }
    // Stamps rise strictly across both the step and the restart, so new records are stamped after
    // old ones despite the earlier wall clock.
    for (std::size_t i = 2; i < range.size(); i += 2)
    {
        EXPECT_GT(range[i], range[i - 2]) << i / 2;
    }
    // The range order must also match the slot order in the file.
    const auto records = storedRecords(historyPath());
    ASSERT_GE(records.size(), range.size() / 2);
    for (std::size_t i = 0; i < range.size() / 2; ++i)
    {
        EXPECT_EQ(range[2 * i], records[i].timestamp) << i;
    }
}

TEST_F(DaemonTest, AnswersWithin3sWhileTheMapperHangs)
{
    testkit::Simulator sim(powerSensorConfig(150000));
    // The mapper owns its name and never answers in time: every attempt to
    // make the total-power reader, at start and then again, waits for it.
    sim.setDelay("xyz.openbmc_project.ObjectMapper", 120000);
    // The daemon is only waited on for its bus name, not for a sensor reading, since reader
    // creation keeps waiting on the mapper.
    daemon = spawn({"-i", "1"});
    ASSERT_TRUE(daemon->waitForBusName(wattkeeperService)) << daemon->err();

    auto startedAt = std::chrono::steady_clock::now();
    int answers = 0;
    // For six seconds the threshold is read repeatedly. The timeout argument is in microseconds,
    // so 3'000'000 is the 3 s of the test name, and every call must succeed within it.
    while (std::chrono::steady_clock::now() - startedAt < 6s)
    {
        auto m =
            client->newMethodCall(wattkeeperService, wattkeeperPath,
                                  "org.freedesktop.DBus.Properties", "Get");
        m.append(std::string(wattkeeperInterface),
                 std::string("AlarmThreshold"));
        ASSERT_NO_THROW(client->call(m, 3'000'000)) << "answer " << answers;
        ++answers;
    }
    EXPECT_TRUE(daemon->running());
    // The mapper timeout is logged and the daemon keeps serving.
    EXPECT_THAT(daemon->err(), HasSubstr("createDbusPassive: exception: "
                                         "sd_bus_call: "
                                         "org.freedesktop.DBus.Error.Timeout"));
}

TEST_F(DaemonTest, SensorThatAppearsLaterIsSampled)
{
    testkit::Simulator sim(powerSensorConfig(120000, true));
    start();
    // The sensor service is absent at start, so no sample exists and the average reads 0.
    EXPECT_EQ(get<double>("AvgPower"), 0.0);
    sim.setAbsent(sensorService, false);
    // Once the service appears, the daemon must pick up its 120000 mW reading without a restart.
    EXPECT_TRUE(waitFor("AvgPower", 120.0)) << daemon->err();
}

TEST_F(DaemonTest, ConfigWithoutAUsableThresholdFailsTheStart)
{
    std::filesystem::create_directories(configDir());
    // Each case pairs a bad config with text its error must contain: a missing key, a string
    // value, and a milliwatt value too large to use.
    const std::pair<const char*, const char*> cases[] = {
        {"{\"Threshold\": 5}", "type must be number, but is null"},
        {"{\"AlarmThreshold\": \"abc\"}", "type must be number, but is string"},
        {"{\"AlarmThreshold\": 3000000000000}", "3000000000000"}};
    for (const auto& [text, reason] : cases)
    {
        writeFile(configPath(), text);
        auto p = spawn({"-i", "1"});
        // A failed init makes the process exit with status 255 after logging the exception
        // message.
        EXPECT_EQ(p->waitExit(), 255) << text;
        EXPECT_THAT(p->err(), HasSubstr("Exception during global manager init. "
                                        "Message: "))
            << text;
        EXPECT_THAT(p->err(), HasSubstr(reason)) << text;
        EXPECT_THAT(p->err(),
                    HasSubstr("Failed of initing global manager service\n"))
            << text;
        // The next case spawns only after this process has released the bus name.
        ASSERT_TRUE(testkit::waitUntil([this] { return !nameOwned(); }, 10s));
    }
}

TEST_F(DaemonTest, WithoutItsFolderNothingIsWrittenElsewhere)
{
    // The daemon's working directory holds a file of the name a temporary
    // file of an empty path would take.
    const auto cwd = dir.path() / "cwd";
    std::filesystem::create_directories(cwd);
    writeFile((cwd / ".tmp").string(), "keep");
    const auto testCwd = std::filesystem::current_path();
    // The working directory is changed only around spawn, so the child inherits cwd while the test
    // returns to its own.
    std::filesystem::current_path(cwd);
    // A folder under /proc cannot be created, so the daemon runs without a usable config folder.
    daemon = spawn({"-c", "/proc/wattkeeper", "-i", "1"}, false);
    std::filesystem::current_path(testCwd);
    ASSERT_NO_FATAL_FAILURE(ready());
    // The daemon still comes up on the bus and logs that the command failed.
    EXPECT_TRUE(daemon->waitForOutput("Failed to exec command. ", true));

    auto errorOf = [this](auto call) -> std::string {
        try
        {
            call();
        }
        catch (const sdbus::SdBusError& e)
        {
            return e.name();
        }
        return "";
    };
    constexpr const char* internalFailure =
        "xyz.openbmc_project.Common.Error.InternalFailure";
    // Both calls that would write must fail with an internal failure rather than writing relative
    // to the working directory.
    EXPECT_EQ(errorOf([this] {
                  client->callMethod(wattkeeperService, wattkeeperPath,
                                     "org.freedesktop.DBus.Properties", "Set",
                                     std::string(wattkeeperInterface),
                                     std::string("AlarmThreshold"),
                                     std::variant<int32_t>(200));
              }),
              internalFailure);
    EXPECT_EQ(errorOf([this] {
                  client->callMethod(wattkeeperService, wattkeeperPath,
                                     wattkeeperInterface,
                                     "CleanPowerHistoryData");
              }),
              internalFailure);
    // With no config, the threshold stays at 0.
    EXPECT_EQ(get<int32_t>("AlarmThreshold"), 0);
    EXPECT_EQ(readFile((cwd / ".tmp").string()), "keep");
    // The working directory still holds only the original file, with its content intact, so
    // nothing was created there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cwd),
                            std::filesystem::directory_iterator()),
              1);
}

} // namespace
} // namespace bmcmon::test

int main(int argc, char** argv)
{
    // /var is overlaid for the tests, and journal capture is turned on for JournalCapture.
    return testkit::runTests(argc, argv,
                             {.overlays = {"/var"}, .journal = true});
}
