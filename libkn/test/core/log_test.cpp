// Log lines, typed logs and their archive, in the sandbox's private /tmp,
// /run, /var and /media.
#include "libkn/log.h"

#include "child.hpp"
#include "files.hpp"
#include "testkit/sandbox.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
using kntest::readText;

// Folder on the card where full working logs are copied; archives() lists it and SetUp empties it
// before each test.
const fs::path archiveFolder = "/media/card/BMCInfo/Development/Log/bmc";
// Matches a ctime-style stamp: a three-letter weekday and month, a day padded with a space, the
// time and a four-digit year.
const std::string ctimeText =
    R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4})";
// Six two-digit fields, with dashes in the date part and colons in the time part, as kestrelon_log
// and _kn_warn print them.
const std::string logTimeText = R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d)";

// Splits on newlines; getline drops the empty piece after a final newline, so "a\nb\n" gives two
// lines and empty text gives none.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        result.push_back(line);
    }
    return result;
}

// Keeps entries whose file name starts with prefix (rfind at position 0); directory_iterator
// throws if the folder is missing, so callers need the card folder to exist.
std::vector<fs::path> archives(const std::string& prefix)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(archiveFolder))
    {
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
        {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Fills the file with size bytes of 'L' in 64 KiB chunks, replacing any old content; a size of 0
// leaves an empty file.
void makeFile(const fs::path& path, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string chunk(1 << 16, 'L');
    for (size_t left = size; left > 0;)
    {
        size_t n = std::min(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

class Logging : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Every test deletes and recreates system folders, so it runs only inside the sandbox.
        if (!testkit::sandboxed())
        {
            GTEST_SKIP() << testkit::sandboxRefusal();
        }
        // Each test starts from empty log folders and the original tables.
        for (const char* dir : {"/run/BMCInfo/Development/Log/bmc",
                                "/var/BMCInfo/Development/Log/bmc",
                                "/media/card/BMCInfo/Development/Log/bmc"})
        {
            fs::remove_all(dir);
            fs::create_directories(dir);
        }
        for (const char* file : {"/tmp/log", "/tmp/log-bmc", "/tmp/debug.log"})
        {
            fs::remove(file);
        }
        // Some tests overwrite rows of the library's path tables; the snapshot taken here is
        // copied back in TearDown so later tests see the original rows.
        std::memcpy(savedPaths, log_path, sizeof(savedPaths));
        std::memcpy(savedArchives, nv_log_path, sizeof(savedArchives));
    }

    void TearDown() override
    {
        std::memcpy(log_path, savedPaths, sizeof(savedPaths));
        std::memcpy(nv_log_path, savedArchives, sizeof(savedArchives));
    }

    // Sized like the library tables, KN_LOG_TYPE_COUNT rows of KN_LOG_PATH_SIZE bytes, so the
    // whole-array memcpy copies them exactly.
    char savedPaths[KN_LOG_TYPE_COUNT][KN_LOG_PATH_SIZE];
    char savedArchives[KN_LOG_TYPE_COUNT][KN_LOG_PATH_SIZE];
};

// plog writes the text verbatim to /tmp/log-bmc, with no stamp and no added newline, so two calls
// run together when the first ends without one.
TEST_F(Logging, PlainLogKeepsTheTextUnchanged)
{
    plog("init lock failed!\n");
    plog("%s-%d", "no newline", 3);
    EXPECT_EQ(readText("/tmp/log-bmc"), "init lock failed!\nno newline-3");
}

TEST_F(Logging, TimeStampedLines)
{
    // kestrelon_log writes "[pid] stamp message" and adds the newline itself; _kn_warn writes
    // "libkn[pid][stamp]: " and keeps only the newline already in its format.
    kestrelon_log("value %d", 42);
    _kn_warn("warned %s\n", "once");
    std::string pid = std::to_string(getpid());
    std::string text = readText("/tmp/log");
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\[)" + pid + R"(\] )" + logTimeText +
                         R"( value 42\nlibkn\[)" + pid + R"(\]\[)" +
                         logTimeText + R"(\]: warned once\n)")))
        << text;
}

// The logs lie in a folder that every user may write: a link there is not
// followed, and nothing but a regular file takes a line.
TEST_F(Logging, LogsFollowNoLinkAndFillNoFifo)
{
    // /tmp/log-bmc is a link to another file: plog must leave both the target and the link
    // unchanged.
    kntest::writeText("/tmp/elsewhere", "kept\n");
    fs::create_symlink("/tmp/elsewhere", "/tmp/log-bmc");
    plog("forged\n");
    EXPECT_EQ(readText("/tmp/elsewhere"), "kept\n");
    EXPECT_TRUE(fs::is_symlink("/tmp/log-bmc"));

    // The reader opens the fifo non-blocking; reading 0 (no writer) or -1 (no data) shows that
    // kestrelon_log put nothing into it.
    ASSERT_EQ(::mkfifo("/tmp/log", 0666), 0);
    int reader = ::open("/tmp/log", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    kestrelon_log("into the fifo");
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
}

TEST_F(Logging, MessagesAreCutAt1024Characters)
{
    // The body after the last space is all that is compared; that works because the message has no
    // spaces and the "[pid] stamp " prefix ends with one. Of 5000 characters, KN_LOG_MESSAGE_SIZE
    // - 1 survive.
    std::string longText(5000, 'm');
    kestrelon_log("%s", longText.c_str());
    auto logged = lines(readText("/tmp/log"));
    ASSERT_EQ(logged.size(), 1u);
    std::string message = logged[0].substr(logged[0].rfind(' ') + 1);
    EXPECT_EQ(message, std::string(KN_LOG_MESSAGE_SIZE - 1, 'm'));
}

TEST_F(Logging, WarningsNameTheFileOnly)
{
    // The format is filled with the file's base name and line first, then the two strings:
    // "[%s:%d] %s %s" gives "[unit.c:7] a b". The third call shows a null string printed as
    // nothing.
    _kn_warn_message("[%s:%d] %s %s\n", "a", "b", "/src/deep/path/unit.c", 7);
    // Arguments are function, expression, file and line; the directory is dropped, giving
    // "[common.cpp(12)] setUserRule expression ... failed."
    _kn_warn_return_if_fail("setUserRule", "id < 3", "/x/common.cpp", 12);
    _kn_warn_message("%s|%d|%s|%s\n", "a", nullptr, "plain.c", 1);
    std::string text = readText("/tmp/log");
    EXPECT_NE(text.find("]: [unit.c:7] a b\n"), std::string::npos) << text;
    EXPECT_NE(text.find("]: [common.cpp(12)] setUserRule expression \"id < 3\" "
                        "failed.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("]: plain.c|1|a|\n"), std::string::npos) << text;
}

// Returns -7 and logs the failed expression when value is not positive; otherwise it returns value
// unchanged.
int checkedPositive(int value)
{
    KN_RETURN_VAL_IF_FAIL(value > 0, -7);
    return value;
}

TEST_F(Logging, PreconditionMacroReportsAndReturns)
{
    EXPECT_EQ(checkedPositive(3), 3);
    // A passing check writes nothing, so /tmp/log is not even created.
    EXPECT_FALSE(fs::exists("/tmp/log"));
    EXPECT_EQ(checkedPositive(0), -7);
    std::string text = readText("/tmp/log");
    EXPECT_NE(text.find("] checkedPositive expression \"value > 0\" failed."),
              std::string::npos)
        << text;
}

TEST_F(Logging, AssertionsEndTheProcessWithABacktrace)
{
    // A true condition returns its value (5) and logs nothing.
    EXPECT_EQ(_kn_real_assert(5, "x", "f.c", 1, "fn"), 5u);
    EXPECT_FALSE(fs::exists("/tmp/log"));

    // The failing assertion runs in a child because it ends the process; waitChild reporting 1
    // rather than the lambda's 0 shows that the child ended inside the assertion.
    pid_t child = kntest::forkChild([] {
        _kn_real_assert(0, "ptr != NULL", "unit.c", 33, "doWork");
        return 0;
    });
    EXPECT_EQ(kntest::waitChild(child), 1);
    std::string text = readText("/tmp/log");
    EXPECT_NE(text.find("assertion failed \"ptr != NULL\" file \"unit.c\" "
                        "line 33 function doWork"),
              std::string::npos)
        << text;
    // The backtrace follows, one "  <frame>" line per frame.
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(doWork\[\d+\] )" + logTimeText + R"(   \S)")))
        << text;
    // At least two lines: the assertion message plus one or more backtrace frames.
    EXPECT_GE(lines(text).size(), 2u);

    // Removed so that the second child's message is read on its own.
    fs::remove("/tmp/log");
    child = kntest::forkChild([] {
        _kn_real_assert_not_reached("handler", "unit.c", 9);
        return 0;
    });
    EXPECT_EQ(kntest::waitChild(child), 1);
    EXPECT_NE(readText("/tmp/log")
                  .find("File \"unit.c\" line 9 should not have been reached: "
                        "handler"),
              std::string::npos);
}

TEST_F(Logging, TypedLineGoesToItsWorkingLog)
{
    // INFO lines go to the working log under /run and ACTION lines to the one under /var; each
    // line is a ctime stamp, "-", the message and a newline.
    EXPECT_EQ(log_call(KN_LOG_INFO, "fan %d %s", 3, "ok"), 0);
    EXPECT_EQ(log_call(KN_LOG_ACTION, "action"), 0);
    std::string info = readText("/run/BMCInfo/Development/Log/bmc/log_info");
    EXPECT_TRUE(std::regex_match(info, std::regex(ctimeText + "-fan 3 ok\n")))
        << info;
    EXPECT_TRUE(std::regex_match(
        readText("/var/BMCInfo/Development/Log/bmc/log_action"),
        std::regex(ctimeText + "-action\n")));
    // A second line is appended, not written over the first.
    EXPECT_EQ(log_call(KN_LOG_INFO, "second"), 0);
    EXPECT_EQ(
        lines(readText("/run/BMCInfo/Development/Log/bmc/log_info")).size(),
        2u);
}

TEST_F(Logging, DebugLinesOnlyWhileSwitchedOn)
{
    const fs::path debugLog = "/run/BMCInfo/Development/Log/bmc/log_debug";
    // SetUp removed /tmp/debug.log, so DEBUG lines are refused with -1 and no file is made;
    // creating the switch file, whatever its content, turns them on.
    EXPECT_EQ(log_call(KN_LOG_DEBUG, "hidden"), -1);
    EXPECT_FALSE(fs::exists(debugLog));
    std::ofstream("/tmp/debug.log").put('\n');
    EXPECT_EQ(log_call(KN_LOG_DEBUG, "shown"), 0);
    EXPECT_NE(readText(debugLog).find("-shown\n"), std::string::npos);
}

TEST_F(Logging, TypeOutsideTheTableTouchesNothing)
{
    // Both values lie outside the path table: log_call prints a notice to stdout and returns the
    // printed length, as printf does, and creates no file in either folder.
    for (int type : {6, -1})
    {
        testing::internal::CaptureStdout();
        int result = log_call(type, "lost");
        std::fflush(stdout);
        std::string printed = testing::internal::GetCapturedStdout();
        std::string expected =
            "log_call: invalid log type[" + std::to_string(type) + "] \n";
        EXPECT_EQ(printed, expected);
        EXPECT_EQ(result, static_cast<int>(expected.size()));
    }
    EXPECT_TRUE(fs::is_empty("/run/BMCInfo/Development/Log/bmc"));
    EXPECT_TRUE(fs::is_empty("/var/BMCInfo/Development/Log/bmc"));
    EXPECT_EQ(save_log_to_nv_storage(6, "/tmp/log"), -1);
    EXPECT_EQ(save_log_to_nv_storage(-1, "/tmp/log"), -1);
}

TEST_F(Logging, FullWorkingLogIsArchivedAndEmptied)
{
    const fs::path errors = "/run/BMCInfo/Development/Log/bmc/log_error";
    // A working log exactly at KN_LOG_ARCHIVE_LIMIT is copied whole into the card folder before
    // the new line is written, then emptied, so the limit counts as full.
    makeFile(errors, KN_LOG_ARCHIVE_LIMIT);
    EXPECT_EQ(log_call(KN_LOG_ERROR, "after archive"), 0);

    auto logged = lines(readText(errors));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("-after archive"), std::string::npos);

    // The archive name is the type's prefix and the local time; the year field is tm_year as
    // stored, so it is not four digits.
    auto found = archives("log_error_");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(fs::file_size(found[0]),
              static_cast<uintmax_t>(KN_LOG_ARCHIVE_LIMIT));
    // Year since 1900 and month from 0, as the broken-down time holds them.
    time_t now = time(nullptr);
    struct tm local
    {};
    localtime_r(&now, &local);
    EXPECT_TRUE(std::regex_match(
        found[0].filename().string(),
        std::regex("log_error_" + std::to_string(local.tm_year) +
                   R"(-\d{1,2}-\d{1,2}_\d{1,2}-\d{1,2}-\d{1,2})")))
        << found[0];
}

TEST_F(Logging, OneByteBelowTheLimitIsAppendedTo)
{
    const fs::path errors = "/run/BMCInfo/Development/Log/bmc/log_error";
    // At one byte under the limit the line is appended, pushing the file past the limit without
    // archiving it, because the size is checked before writing. A later explicit
    // save_log_to_nv_storage then returns 1.
    makeFile(errors, KN_LOG_ARCHIVE_LIMIT - 1);
    EXPECT_EQ(log_call(KN_LOG_ERROR, "appended"), 0);
    EXPECT_GT(fs::file_size(errors),
              static_cast<uintmax_t>(KN_LOG_ARCHIVE_LIMIT));
    EXPECT_TRUE(archives("log_error").empty());
    EXPECT_EQ(save_log_to_nv_storage(KN_LOG_ERROR, errors.c_str()), 1);
}

TEST_F(Logging, WithoutTheCardAFullLogIsStillEmptied)
{
    // Moving the card away makes it look absent; it is moved back before the ASSERT below, which
    // would otherwise return early and leave it away.
    fs::rename("/media/card", "/media/card-away");
    const fs::path warnings = "/run/BMCInfo/Development/Log/bmc/log_warn";
    // Without a card, a log over the limit is still emptied after the notice, and its old content
    // is not kept anywhere.
    makeFile(warnings, KN_LOG_ARCHIVE_LIMIT + 10);
    testing::internal::CaptureStdout();
    EXPECT_EQ(log_call(KN_LOG_WARN, "first again"), 0);
    std::fflush(stdout);
    std::string printed = testing::internal::GetCapturedStdout();
    fs::rename("/media/card-away", "/media/card");

    EXPECT_EQ(printed, "save_log_to_nv_storage: SD do not present,but the "
                       "file[" +
                           warnings.string() + "] length out of space\n");
    auto logged = lines(readText(warnings));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("-first again"), std::string::npos);
}

// A fresh card has no archive folder yet: it is made, and the full log
// goes into it.
TEST_F(Logging, ArchiveFolderIsCreatedOnAFreshCard)
{
    fs::remove_all("/media/card/BMCInfo");
    const fs::path errors = "/run/BMCInfo/Development/Log/bmc/log_error";
    makeFile(errors, KN_LOG_ARCHIVE_LIMIT);
    EXPECT_EQ(log_call(KN_LOG_ERROR, "next"), 0);
    auto found = archives("log_error_");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(fs::file_size(found[0]),
              static_cast<uintmax_t>(KN_LOG_ARCHIVE_LIMIT));
    EXPECT_EQ(lines(readText(errors)).size(), 1u);
}

// A card that fills up during the copy keeps no piece of the log, and the
// failure is told.
TEST_F(Logging, FailedArchiveCopyIsCutOffAndTold)
{
    // A 1 MiB tmpfs over /media/card makes the copy run out of space; mounting needs privileges,
    // so the test is skipped without them.
    if (::mount("tmpfs", "/media/card", "tmpfs", 0, "size=1m") != 0)
    {
        GTEST_SKIP() << "no small file system for the card";
    }
    // The mount hides the folder SetUp made, so it is made again on the small file system.
    fs::create_directories(archiveFolder);
    const fs::path errors = "/run/BMCInfo/Development/Log/bmc/log_error";
    makeFile(errors, KN_LOG_ARCHIVE_LIMIT);
    testing::internal::CaptureStdout();
    EXPECT_EQ(log_call(KN_LOG_ERROR, "after a full card"), 0);
    std::fflush(stdout);
    std::string printed = testing::internal::GetCapturedStdout();
    auto found = archives("log_error_");
    // The size is read before unmounting, which removes the file; the default of 1 makes a missing
    // archive fail the size check as well.
    uintmax_t kept = found.size() == 1 ? fs::file_size(found[0]) : 1;
    ::umount("/media/card");

    EXPECT_NE(printed.find("save_log_to_nv_storage: archive ["),
              std::string::npos);
    EXPECT_NE(printed.find("of the file[" + errors.string() + "] failed\n"),
              std::string::npos)
        << printed;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(kept, 0u);
    auto logged = lines(readText(errors));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("-after a full card"), std::string::npos);
}

// Writers in several processes cross the limit together: the old content
// is archived once, and every new line ends up in the archive or in the
// working log.
TEST_F(Logging, RotationUnderManyWritersLosesNothing)
{
    const fs::path info = "/run/BMCInfo/Development/Log/bmc/log_info";
    const std::string filler = std::string(99, 'F') + "\n";
    // Fills the working log to between 100 and 199 bytes under KN_LOG_ARCHIVE_LIMIT: with a limit
    // of 10000, 99 lines of 100 bytes make 9900 bytes, so the writers' first lines push it over.
    const size_t fillerLines = KN_LOG_ARCHIVE_LIMIT / filler.size() - 1;
    {
        std::ofstream out(info, std::ios::binary);
        for (size_t i = 0; i < fillerLines; ++i)
        {
            out << filler;
        }
    }
    constexpr int writers = 8;
    constexpr int perWriter = 300;
    // The children wait at the gate and all start writing once the parent opens it, so their calls
    // overlap around the limit.
    kntest::Gate gate;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w)
    {
        children.push_back(kntest::forkChild([&gate, w] {
            gate.wait();
            for (int i = 0; i < perWriter; ++i)
            {
                log_call(KN_LOG_INFO, "w%d-%d", w, i);
            }
            return 0;
        }));
    }
    gate.open();
    for (pid_t child : children)
    {
        EXPECT_EQ(kntest::waitChild(child), 0);
    }

    std::map<std::string, int> seen;
    size_t archivedFiller = 0;
    // Filler lines must appear only in archives. Each other line is keyed by its "w-i" tail, found
    // from the second-to-last dash: "<stamp>-w3-17" gives "w3-17", since the ctime stamp has no
    // dash.
    auto count = [&](const std::string& text, bool archive) {
        for (const auto& line : lines(text))
        {
            if (line + "\n" == filler)
            {
                EXPECT_TRUE(archive) << "old line left in the working log";
                ++archivedFiller;
                continue;
            }
            ++seen[line.substr(line.rfind('-', line.rfind('-') - 1) + 1)];
        }
    };
    for (const auto& archive : archives("log_info_"))
    {
        count(readText(archive), true);
    }
    count(readText(info), false);
    // Every filler line was archived exactly once, and each of the 2400 new lines appears exactly
    // once across the archives and the working log.
    EXPECT_EQ(archivedFiller, fillerLines);
    EXPECT_EQ(seen.size(), static_cast<size_t>(writers * perWriter));
    for (const auto& [line, times] : seen)
    {
        EXPECT_EQ(times, 1) << line;
    }
}

TEST_F(Logging, MissingWorkingLogIsReportedAndCreated)
{
    testing::internal::CaptureStdout();
    // A working log that does not exist gives -1 and a notice on stdout.
    EXPECT_EQ(save_log_to_nv_storage(KN_LOG_INFO, "/run/none"), -1);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "save_log_to_nv_storage: open file [/run/none] fail \n");

    // A working log in a folder that does not exist is skipped silently.
    std::strcpy(log_path[KN_LOG_INFO], "/run/no/such/folder/log");
    testing::internal::CaptureStdout();
    // log_call still returns 0; its stdout is captured only to keep it quiet, and no folder is
    // created along the path.
    EXPECT_EQ(log_call(KN_LOG_INFO, "dropped"), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists("/run/no"));
}

TEST_F(Logging, TableRowsAreReadWithinTheirBytes)
{
    // Rows filled to their last byte have no terminator: the path is the
    // 64 characters, nothing after them.
    std::string working = "/tmp/" + std::string(KN_LOG_PATH_SIZE - 5, 'w');
    // "/tmp/" plus KN_LOG_PATH_SIZE - 5 letters is exactly KN_LOG_PATH_SIZE bytes, so the memcpy
    // below leaves no terminator in the row.
    std::string archive = "/tmp/" + std::string(KN_LOG_PATH_SIZE - 5, 'a');
    std::memcpy(log_path[KN_LOG_ACTION], working.data(), KN_LOG_PATH_SIZE);
    std::memcpy(nv_log_path[KN_LOG_ACTION], archive.data(), KN_LOG_PATH_SIZE);
    // Archiving happens only when /media/card exists, even though this row's archive path lies in
    // /tmp.
    fs::create_directories("/media/card");
    makeFile(working, KN_LOG_ARCHIVE_LIMIT);

    testing::internal::CaptureStdout();
    EXPECT_EQ(log_call(KN_LOG_ACTION, "bounded"), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines(readText(working)).size(), 1u);
    bool archived = false;
    for (const auto& entry : fs::directory_iterator("/tmp"))
    {
        std::string name = entry.path().string();
        if (name.rfind(archive + "_", 0) == 0)
        {
            // The archive path gets "_" and a time appended; the copy must hold the full
            // KN_LOG_ARCHIVE_LIMIT bytes.
            archived = fs::file_size(entry.path()) == KN_LOG_ARCHIVE_LIMIT;
        }
    }
    EXPECT_TRUE(archived);
}

TEST_F(Logging, LinesOfManyProcessesNeverInterleave)
{
    constexpr int writers = 8;
    constexpr int perWriter = 150;
    kntest::Gate gate;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w)
    {
        children.push_back(kntest::forkChild([&gate, w] {
            gate.wait();
            // Lines of different lengths, each made of one letter.
            std::string body(static_cast<size_t>(200 + 97 * w),
                             static_cast<char>('a' + w));
            for (int i = 0; i < perWriter; ++i)
            {
                kestrelon_log("%s", body.c_str());
                log_call(KN_LOG_INFO, "%s", body.c_str());
            }
            return 0;
        }));
    }
    gate.open();
    for (pid_t child : children)
    {
        EXPECT_EQ(kntest::waitChild(child), 0);
    }

    // Splits each line at the last space or dash, since bodies contain neither. The part before
    // must match the file's stamp pattern, and the rest must be one writer's whole body. An ASSERT
    // failure returns from the lambda, so checking of that file stops.
    auto check = [&](const std::string& text, const std::string& prefix) {
        const std::regex pattern(prefix);
        std::vector<int> counts(writers);
        for (const auto& line : lines(text))
        {
            // The body is the run of one letter that ends the line.
            size_t start = line.find_last_of(" -") + 1;
            ASSERT_TRUE(std::regex_match(line.substr(0, start), pattern))
                << line.substr(0, 80);
            std::string body = line.substr(start);
            ASSERT_FALSE(body.empty());
            int w = body[0] - 'a';
            ASSERT_TRUE(w >= 0 && w < writers) << line.substr(0, 80);
            EXPECT_EQ(body,
                      std::string(static_cast<size_t>(200 + 97 * w), body[0]));
            ++counts[static_cast<size_t>(w)];
        }
        for (int count : counts)
        {
            // Each writer's 150 lines must be counted in this file.
            EXPECT_EQ(count, perWriter);
        }
    };
    check(readText("/tmp/log"), R"(\[\d+\] )" + logTimeText + " ");
    check(readText("/run/BMCInfo/Development/Log/bmc/log_info"),
          ctimeText + "-");
}

} // namespace
