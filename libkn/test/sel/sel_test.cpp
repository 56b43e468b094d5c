// SEL records in the private main segment, and the SEL file in the
// sandbox's /var, moved onto its /media (another file system).
#include "libkn/sel.h"
#include "libkn/shm.h"

#include "child.hpp"
#include "files.hpp"
#include "testkit/sandbox.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using kntest::readText;

// folder holds the SEL file; archive is the card's folder, which lies on another file system.
const fs::path folder = "/var/BMCInfo/sel";
const fs::path archive = KN_SEL_ARCHIVE_FOLDER;
// 2012-01-01 00:03:45 UTC.
constexpr time_t stamp = 1325376225;

// Each test starts with both folders removed and with TZ set to UTC0, so archive names built from
// stamp read 20120101000345.
class SelFile : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (!testkit::sandboxed())
        {
            GTEST_SKIP() << testkit::sandboxRefusal();
        }
        fs::remove_all(folder);
        fs::remove_all(archive);
        const char* zone = std::getenv("TZ");
        savedZone =
            zone != nullptr ? std::optional<std::string>(zone) : std::nullopt;
        ::setenv("TZ", "UTC0", 1);
        tzset();
    }
    // TZ is restored, or unset if there was none, and tzset runs again so the process's time zone
    // follows the restored value.
    void TearDown() override
    {
        if (savedZone)
        {
            ::setenv("TZ", savedZone->c_str(), 1);
        }
        else
        {
            ::unsetenv("TZ");
        }
        tzset();
    }

    // nullopt tells an unset TZ apart from one set to an empty string.
    std::optional<std::string> savedZone;
};

TEST_F(SelFile, RecordsInTheQueue)
{
    // This is the sandbox's own segment, so the queue is cleared first to start from empty slots.
    auto* base = static_cast<uint8_t*>(get_shm_address());
    ASSERT_NE(base, nullptr);
    uint8_t* queue = base + KN_SHM_SEL_QUEUE_OFFSET;
    std::fill(queue, queue + KN_SHM_SEL_SLOT_SIZE * KN_SHM_SEL_SLOT_COUNT, 0);

    // The write sets slot 0's flag to 1 and stores 17 record bytes. The first value after base,
    // 0x31, lands at index 11.
    EXPECT_EQ(SensorSELWrite(base, 0x31, 0, 0x04, 0x01, 0x52, 0x10, 0x20), 0);
    EXPECT_EQ(queue[KN_SEL_SLOT_FLAG], 1);
    EXPECT_EQ(
        Bytes(queue + KN_SEL_SLOT_RECORD, queue + KN_SEL_SLOT_RECORD + 17),
        (Bytes{0x21, 0x00, 0x02, 0xE1, 0xA2, 0xFF, 0x4E, 0x20, 0x00, 0x04, 0x04,
               0x31, 0x01, 0x52, 0x10, 0x20, 0x00}));
    // These writes fill every remaining slot; nothing clears a flag, so one more write finds no
    // free slot and returns -1.
    for (int slot = 1; slot < KN_SHM_SEL_SLOT_COUNT; ++slot)
    {
        EXPECT_EQ(SensorSELWrite(base, 1, 0, 2, 3, 4, 5, 6), 0);
    }
    EXPECT_EQ(SensorSELWrite(base, 1, 0, 2, 3, 4, 5, 6), -1);
    EXPECT_EQ(SensorSELWrite(nullptr, 1, 0, 2, 3, 4, 5, 6), -1);
}

TEST_F(SelFile, LinesInAFolderMadeForThem)
{
    // With umask 022 the created folder must be 0755; the mask is restored right after the call.
    mode_t mask = ::umask(022);
    EXPECT_EQ(save_sel_to_file(7, stamp, 3, "Fan OK", folder.c_str()), 0);
    ::umask(mask);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all,
              fs::perms(0755));
    // CR and LF in the text each become a space, while the tab is kept, so a text cannot start a
    // line of its own.
    EXPECT_EQ(save_sel_to_file(8, stamp, 4, "PSU\r\n#9 1 forged\ttab",
                               folder.c_str()),
              0);
    std::string line(300, 'x');
    EXPECT_EQ(save_sel_to_file(10, stamp, 5, line.c_str(), folder.c_str()), 0);
    std::string text = readText(folder / KN_SEL_FILE_NAME);
    // Lines are capped at 199 bytes including CRLF. "#10 5 " takes 6 bytes and CRLF takes 2,
    // leaving 191 x's of the 300.
    std::string cut = "#10 5 " + std::string(199 - 2 - 6, 'x') + "\r\n";
    EXPECT_EQ(text, "#7 3 Fan OK\r\n#8 4 PSU  #9 1 forged\ttab\r\n" + cut);
    EXPECT_EQ(cut.size(), 199u);

    std::string deep = "/var/" + std::string(200, 'd');
    // A 205-character folder path, a folder that cannot be made under /proc, and a null text each
    // give -1.
    EXPECT_EQ(save_sel_to_file(1, stamp, 1, "x", deep.c_str()), -1);
    EXPECT_EQ(save_sel_to_file(1, stamp, 1, "x", "/proc/no/such"), -1);
    EXPECT_EQ(save_sel_to_file(1, stamp, 1, nullptr, folder.c_str()), -1);
}

// A full file is moved onto the card, which lies on another file system:
// the same bytes under the time's name, none left behind.
TEST_F(SelFile, FullFileMovesOntoTheCard)
{
    // Different st_dev values mean rename across them fails, so the move must copy the bytes.
    fs::create_directories(folder);
    struct stat var
    {};
    struct stat card
    {};
    ASSERT_EQ(::stat(folder.c_str(), &var), 0);
    ASSERT_EQ(::stat("/media/card", &card), 0);
    ASSERT_NE(var.st_dev, card.st_dev); // rename cannot move it
    const fs::path file = folder / KN_SEL_FILE_NAME;
    const std::string line = "#7 3 Fan OK\r\n";
    // Writes size − 13 bytes (the 13-byte line), starting with 'b', so after one save the file is
    // exactly size bytes. It returns the content expected after that save.
    auto fill = [&](size_t size) {
        std::string bytes(size - line.size(), 'a');
        bytes[0] = 'b';
        std::ofstream(file, std::ios::binary) << bytes;
        return bytes + line;
    };

    // Without the card's folder the file goes on growing.
    fill(KN_SEL_FILE_LIMIT);
    // The file reaches exactly KN_SEL_FILE_LIMIT bytes but stays in place, because the archive
    // folder is missing.
    EXPECT_EQ(save_sel_to_file(7, stamp, 3, "Fan OK", folder.c_str()), 0);
    EXPECT_EQ(fs::file_size(file), KN_SEL_FILE_LIMIT);
    EXPECT_FALSE(fs::exists(archive));

    fs::create_directories(archive);
    // After the save the file is one byte short of the limit, so it stays. The move starts only at
    // the limit, counted after the append.
    fill(KN_SEL_FILE_LIMIT - 1);
    EXPECT_EQ(save_sel_to_file(7, stamp, 3, "Fan OK", folder.c_str()), 0);
    EXPECT_EQ(fs::file_size(file), KN_SEL_FILE_LIMIT - 1);
    EXPECT_TRUE(fs::is_empty(archive));

    std::string content = fill(KN_SEL_FILE_LIMIT);
    EXPECT_EQ(save_sel_to_file(7, stamp, 3, "Fan OK", folder.c_str()), 0);
    EXPECT_FALSE(fs::exists(file));
    // The whole content moves, including the line just appended. check_file_size on the
    // now-missing file gives 1.
    EXPECT_EQ(readText(archive / "sel-20120101000345.log"), content);
    EXPECT_EQ(check_file_size(file.c_str(), stamp), 1);

    // Full again within the same second: a numbered archive beside the
    // first.
    EXPECT_EQ(fill(KN_SEL_FILE_LIMIT), content);
    EXPECT_EQ(save_sel_to_file(7, stamp, 3, "Fan OK", folder.c_str()), 0);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(readText(archive / "sel-20120101000345-1.log"), content);
}

// A time past 2038, where time_t has 32 bits, still names the archive
// after itself.
TEST_F(SelFile, ArchivesPast2038AreNamedAfterTheirTime)
{
    // resize_file pads the one-byte file with zeros to exactly the limit, enough for
    // check_file_size to move it. It returns 0 once the file is moved.
    fs::create_directories(folder);
    fs::create_directories(archive);
    const fs::path file = folder / KN_SEL_FILE_NAME;
    std::ofstream(file) << "x";
    fs::resize_file(file, KN_SEL_FILE_LIMIT);
    // 2100-01-01 01:01:01 UTC.
    EXPECT_EQ(check_file_size(file.c_str(), int64_t{4102448461}), 0);
    EXPECT_TRUE(fs::exists(archive / "sel-21000101010101.log"));
}

// Two writers across a rotation onto a card of its own file system: each
// line lands once, in the one archive or in the new file; a card without
// room for the copy is found out before anything is copied.
TEST_F(SelFile, WritersTakeTurnsAcrossARotation)
{
    fs::create_directories(folder);
    fs::create_directories(archive);
    // A 64 MB tmpfs puts the archive on its own file system. The guard below detaches it on any
    // exit, including a failed ASSERT.
    ASSERT_EQ(::mount("tmpfs", archive.c_str(), "tmpfs", 0, "size=64m"), 0);
    struct Unmount
    {
        ~Unmount()
        {
            ::umount2(archive.c_str(), MNT_DETACH);
        }
    } unmount;
    const fs::path file = folder / KN_SEL_FILE_NAME;
    const std::string pad(100, 'p');
    std::string before;
    size_t kept = 0;
    // Each line "#k 0 " plus 100 p's and CRLF is about 108 bytes. Lines are added until the file
    // is within 200000 bytes of the limit.
    for (; before.size() < KN_SEL_FILE_LIMIT - 200000; ++kept)
    {
        before += "#" + std::to_string(kept) + " 0 " + pad + "\r\n";
    }
    std::ofstream(file, std::ios::binary) << before;

    // Two writers of 1500 lines of about 110 bytes each add some 330 KB, more than the 200000
    // left, so the limit is crossed while both are writing.
    constexpr int lines = 1500;
    kntest::Gate gate;
    std::vector<pid_t> writers;
    for (int writer = 1; writer <= 2; ++writer)
    {
        writers.push_back(kntest::forkChild([&, writer] {
            // Both children wait at the gate so that their writes overlap.
            gate.wait();
            for (int i = 0; i < lines; ++i)
            {
                if (save_sel_to_file(i, stamp, writer, pad.c_str(),
                                     folder.c_str()) != 0)
                {
                    return 1;
                }
            }
            return 0;
        }));
    }
    gate.open();
    for (pid_t writer : writers)
    {
        EXPECT_EQ(kntest::waitChild(writer, std::chrono::seconds(120)), 0);
    }
    std::vector<fs::path> archives(fs::directory_iterator(archive), {});
    ASSERT_EQ(archives.size(), 1u);
    std::istringstream all(readText(archives[0]) + readText(file));
    std::map<std::string, int> seen;
    for (std::string line; std::getline(all, line);)
    {
        ++seen[line];
    }
    // The second field is 0 for the prefilled lines and 1 or 2 for the writers', so all lines
    // differ. A lost, duplicated or torn line changes the count or a tally.
    EXPECT_EQ(seen.size(), kept + 2 * lines);
    for (const auto& [line, count] : seen)
    {
        EXPECT_EQ(count, 1) << line;
    }

    // The 64 MB tmpfs is unmounted before a 1 MB one is mounted in its place.
    ASSERT_EQ(::umount2(archive.c_str(), 0), 0);
    ASSERT_EQ(::mount("tmpfs", archive.c_str(), "tmpfs", 0, "size=1m"), 0);
    // The file is now past the limit and far larger than 1 MB. check_file_size returns 0 but only
    // prints this message: no archive is made and the file keeps its size.
    std::ofstream(file, std::ios::binary) << before << std::string(200000, 'x');
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_file_size(file.c_str(), stamp), 0);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "check_file_size: no room in [" KN_SEL_ARCHIVE_FOLDER
              "] for the file[" +
                  file.string() + "]\n");
    EXPECT_TRUE(fs::is_empty(archive));
    EXPECT_GE(fs::file_size(file), KN_SEL_FILE_LIMIT);
}

} // namespace
