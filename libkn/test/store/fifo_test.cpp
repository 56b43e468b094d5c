// FIFO messages between processes, the storage FIFOs in the sandbox's
// private /run, and the byte-buffer list.
#include "libkn/mkfifo.h"

#include "child.hpp"
#include "files.hpp"
#include "testkit/sandbox.hpp"
#include "testkit/wait.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A message body that tells its own number and can be checked whole.
std::vector<uint8_t> numberedBody(int number)
{
    // Length is 2 + number × 37 mod 200, so 2 to 201 bytes; number 3 gives 113. Bytes 0–1 hold the
    // number little-endian and the rest follow from number and index, so a body can be rebuilt
    // from its first two bytes.
    std::vector<uint8_t> body(2 + static_cast<size_t>(number * 37 % 200));
    body[0] = static_cast<uint8_t>(number);
    body[1] = static_cast<uint8_t>(number >> 8);
    for (size_t i = 2; i < body.size(); ++i)
    {
        body[i] = static_cast<uint8_t>(number * 131 + i);
    }
    return body;
}

// Prefixes a one-byte length; the callers keep bodies at 255 bytes or fewer, which the byte can
// carry.
std::vector<uint8_t> framed(const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> message(body.size() + 1);
    message[0] = static_cast<uint8_t>(body.size());
    std::copy(body.begin(), body.end(), message.begin() + 1);
    return message;
}

class Fifo : public kntest::FolderTest
{
  protected:
    Fifo() : FolderTest("libkn-fifo") {}
};

TEST_F(Fifo, QueuesAreCreatedOnlyWhereNothingIs)
{
    // AddQueue makes a FIFO of mode 0664, and beside it a .lock file.
    std::string queue = path("queue");
    EXPECT_EQ(AddQueue(queue.c_str(), 0), 0);
    struct stat st
    {};
    ASSERT_EQ(::stat(queue.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    // The readers' lock file: only the queue's owner and group open it.
    ASSERT_EQ(::lstat((queue + ".lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    // A second call on the existing FIFO also succeeds.
    EXPECT_EQ(AddQueue(queue.c_str(), 0), 0);

    std::string plain = path("plain");
    std::ofstream(plain) << "data";
    // An existing regular file also gives 0 and is left as a regular file, not replaced.
    EXPECT_EQ(AddQueue(plain.c_str(), 0), 0);
    ASSERT_EQ(::stat(plain.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    EXPECT_EQ(AddQueue(path("no/such/folder").c_str(), 0), -1);
    int fd = GetQueue(queue.c_str(), O_RDWR | O_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

TEST_F(Fifo, MessagesArriveWholeAndInOrder)
{
    std::string queue = path("queue");
    ASSERT_EQ(AddQueue(queue.c_str(), 0), 0);
    // Opened read-write, the FIFO has both a reader and a writer in this process, so writes do not
    // fail for lack of a reader and reads never see end of file.
    int fd = ::open(queue.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    uint8_t buffer[KN_FIFO_BUFFER_SIZE];
    int length = -1;
    // With a limit of 0 and nothing waiting, readMsg gives -2.
    EXPECT_EQ(readMsg(fd, buffer, &length, 0), -2);

    auto first = framed({'a', 'b', 'c'});
    auto longest = framed(std::vector<uint8_t>(255, 0x5A));
    EXPECT_EQ(writeMsg(fd, first.data(), static_cast<int>(first.size())), 0);
    uint8_t empty = 0;
    // A single zero byte is a message with an empty body, which reads back with length 0.
    EXPECT_EQ(writeMsg(fd, &empty, 1), 0);
    EXPECT_EQ(writeMsg(fd, longest.data(), static_cast<int>(longest.size())),
              0);

    EXPECT_EQ(readMsg(fd, buffer, &length, 5), 0);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "abc");
    EXPECT_EQ(readMsg(fd, buffer, &length, 5), 0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(readMsg(fd, buffer, &length, 5), 0);
    ASSERT_EQ(length, 255);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 255),
              std::vector<uint8_t>(255, 0x5A));
    EXPECT_EQ(readMsg(fd, buffer, &length, 0), -2);
    // A null buffer is refused with -1.
    EXPECT_EQ(readMsg(fd, nullptr, &length, 0), -1);
    ::close(fd);
}

// A reader that has gone fails the write; the writing process lives on,
// with no SIGPIPE left waiting and its signal mask as it was.
TEST_F(Fifo, WriteWithoutAReaderFailsAndTheWriterLives)
{
    std::string queue = path("queue");
    ASSERT_EQ(AddQueue(queue.c_str(), 0), 0);
    pid_t child = kntest::forkChild([&queue] {
        // The non-blocking reader lets the blocking write-only open return at once. Closing the
        // reader then leaves the FIFO with no reader, so a write would raise SIGPIPE or fail with
        // EPIPE.
        int reader = ::open(queue.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int writer = ::open(queue.c_str(), O_WRONLY | O_CLOEXEC);
        if (reader < 0 || writer < 0)
        {
            return 2;
        }
        ::close(reader);
        const uint8_t message[] = {1, 'x'};
        if (writeMsg(writer, message, sizeof(message)) != -1)
        {
            return 3;
        }
        sigset_t set;
        // After the failed write, SIGPIPE must be neither pending nor blocked in the thread's
        // mask.
        if (::sigpending(&set) != 0 || sigismember(&set, SIGPIPE) != 0 ||
            ::pthread_sigmask(SIG_BLOCK, nullptr, &set) != 0 ||
            sigismember(&set, SIGPIPE) != 0)
        {
            return 4;
        }
        return 0;
    });
    EXPECT_EQ(kntest::waitChild(child), 0) << "128 + 13: killed by SIGPIPE";
}

// When every writer has gone, a cut message ends the read instead of
// waiting or spinning, and get_from_q tells how much came.
TEST_F(Fifo, ACutMessageEndsTheRead)
{
    std::string queue = path("queue");
    ASSERT_EQ(AddQueue(queue.c_str(), 0), 0);
    // Opened non-blocking so the open does not wait for a writer. The fcntl then clears O_NONBLOCK
    // so reads block.
    int reader = ::open(queue.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ::fcntl(reader, F_SETFL, 0);
    int writer = ::open(queue.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const uint8_t cut[] = {10, 'x', 'y'};
    // The length byte promises 10 bytes, but only 2 follow before the only writer closes.
    ASSERT_EQ(::write(writer, cut, sizeof(cut)), 3);
    ::close(writer);

    uint8_t buffer[KN_FIFO_BUFFER_SIZE];
    int length = 0;
    EXPECT_EQ(readMsg(reader, buffer, &length, 20), -1);
    // With no writer left, the second read finds nothing and still fails at once.
    EXPECT_EQ(readMsg(reader, buffer, &length, 20), -1);

    writer = ::open(queue.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::write(writer, "pq", 2), 2);
    ::close(writer);
    int count = 0;
    // get_from_q reads at most 8 bytes and reports the 2 that came. With fd -1 it returns 0 with a
    // count of -1; a null count pointer gives -1.
    EXPECT_EQ(get_from_q(buffer, 8, reader, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(get_from_q(buffer, 8, -1, &count), 0);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(get_from_q(buffer, 8, reader, nullptr), -1);
    ::close(reader);
}

// A receiver holds its FIFO open read-write, so the FIFO never reports an
// end: a body that does not come still ends the read by its deadline, and
// the bytes that came of it are dropped. The read runs in a child that the
// test ends when it hangs.
TEST_F(Fifo, ABodyThatDoesNotComeEndsTheReadByItsDeadline)
{
    std::string queue = path("queue");
    ASSERT_EQ(AddQueue(queue.c_str(), 0), 0);
    int fd = ::open(queue.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint8_t cut[] = {8, 1, 2};
    // A length byte of 8 followed by only 2 body bytes. The fd stays open read-write, so no end of
    // file ever comes.
    ASSERT_EQ(::write(fd, cut, sizeof(cut)), 3);
    // The child shares the parent's open FIFO, so bytes it consumes are gone for the parent too.
    pid_t reader = kntest::forkChild([fd] {
        uint8_t buffer[KN_FIFO_BUFFER_SIZE];
        int length = 0;
        return readMsg(fd, buffer, &length, 1) + 2; // -1: 1
    });
    EXPECT_EQ(kntest::waitChild(reader, 60s), 1) << "1: failed, none: held up";

    auto whole = framed({'o', 'k'});
    // The whole message reads back intact, so the two stale bytes were not taken as its start.
    ASSERT_EQ(writeMsg(fd, whole.data(), static_cast<int>(whole.size())), 0);
    uint8_t buffer[KN_FIFO_BUFFER_SIZE];
    int length = 0;
    EXPECT_EQ(readMsg(fd, buffer, &length, 5), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer),
                          static_cast<size_t>(length)),
              "ok");
    ::close(fd);
}

// Readers take turns on the queue's lock file, not on the FIFO: another
// user who may open the FIFO, but not the lock file, holds up no receive;
// a reader that keeps its turn ends the others' receive at its deadline.
TEST_F(Fifo, ATurnHeldElsewhereEndsTheReceiveByItsDeadline)
{
    ::chmod(dir.path().c_str(), 0755);
    // The folder is made searchable by others above, so user 65534 can reach the FIFO, and its
    // 0664 mode lets that user open it for reading.
    std::string queue = path("queue");
    ASSERT_EQ(AddQueue(queue.c_str(), 0), 0);
    int fd = ::open(queue.c_str(), O_RDWR | O_CLOEXEC);
    auto message = framed({'m'});
    // One one-byte message is left waiting for the receives below.
    ASSERT_EQ(writeMsg(fd, message.data(), 2), 0);
    // readMsg's result + 2, in a child that the test ends when it hangs.
    auto receive = [fd] {
        return kntest::waitChild(kntest::forkChild([fd] {
                                     uint8_t buffer[KN_FIFO_BUFFER_SIZE];
                                     int length = 0;
                                     return readMsg(fd, buffer, &length, 1) + 2;
                                 }),
                                 60s);
    };
    // Holds a lock of path, as nobody or as this user, until released;
    // writes 'l' on ready once it does.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    kntest::Gate release;
    // setgroups and setresgid run before setresuid, because once the uid is dropped they would
    // fail. The open is non-blocking so opening the FIFO does not wait for a writer. For user
    // 65534, locked also requires that the 0660 .lock file cannot be opened.
    auto holdLock = [&](const std::string& path, bool asNobody) {
        return kntest::forkChild([&, path, asNobody] {
            if (asNobody && (::setgroups(0, nullptr) != 0 ||
                             ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0))
            {
                return 2;
            }
            int held = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
            bool locked =
                held >= 0 && ::flock(held, LOCK_EX) == 0 &&
                (!asNobody || ::open((path + ".lock").c_str(), O_RDONLY) < 0);
            char byte = locked ? 'l' : 'f';
            ::write(ready[1], &byte, 1);
            release.wait();
            return locked ? 0 : 3;
        });
    };
    char byte = 0;
    pid_t nobody = holdLock(queue, true);
    // Reading the byte ensures the lock is held before the receive starts.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'l');
    // A lock on the FIFO itself holds up nobody: the waiting message is read and the child returns
    // 0 + 2.
    EXPECT_EQ(receive(), 2) << "none: held up";
    ASSERT_EQ(writeMsg(fd, message.data(), 2), 0);
    pid_t other = holdLock(queue + ".lock", false);
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'l');
    // With this user's lock on the .lock file, readMsg gives -2 at its limit and leaves the
    // message in the FIFO.
    EXPECT_EQ(receive(), 0) << "2: read out of turn";
    release.open();
    EXPECT_EQ(kntest::waitChild(nobody), 0);
    EXPECT_EQ(kntest::waitChild(other), 0);
    // After the release, the message left waiting is read.
    EXPECT_EQ(receive(), 2);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(fd);
}

// Several writers and several readers on one FIFO: every message reaches
// exactly one reader, whole.
TEST_F(Fifo, ManyWritersAndReadersShareOneQueue)
{
    std::string queue = path("queue");
    ASSERT_EQ(AddQueue(queue.c_str(), 0), 0);
    constexpr int readers = 3;
    constexpr int writers = 4;
    constexpr int messagesEach = 60;

    std::vector<pid_t> readerPids;
    for (int r = 0; r < readers; ++r)
    {
        std::string log = path("reader" + std::to_string(r));
        readerPids.push_back(kntest::forkChild([&queue, log] {
            // Readers open read-write so the open does not block and no read sees end of file.
            // Each logs one line of decimal bytes per message, and a zero-length message ends the
            // reader.
            int fd = ::open(queue.c_str(), O_RDWR | O_CLOEXEC);
            std::ofstream out(log);
            uint8_t buffer[KN_FIFO_BUFFER_SIZE];
            for (;;)
            {
                int length = -1;
                if (fd < 0 || readMsg(fd, buffer, &length, 20) != 0)
                {
                    return 1;
                }
                if (length == 0)
                {
                    return 0; // the end
                }
                for (int i = 0; i < length; ++i)
                {
                    out << static_cast<int>(buffer[i]) << ' ';
                }
                out << '\n';
            }
        }));
    }
    std::vector<pid_t> writerPids;
    for (int w = 0; w < writers; ++w)
    {
        writerPids.push_back(kntest::forkChild([&queue, w] {
            // This write-only open blocks until a reader has the FIFO open; the readers'
            // read-write opens count as readers.
            int fd = ::open(queue.c_str(), O_WRONLY | O_CLOEXEC);
            int failures = fd < 0 ? 1 : 0;
            for (int m = 0; m < messagesEach && fd >= 0; ++m)
            {
                // The numbers run from 0 to 4 × 60 − 1 = 239, unique across writers.
                auto message = framed(numberedBody(w * messagesEach + m));
                failures += writeMsg(fd, message.data(),
                                     static_cast<int>(message.size())) != 0;
            }
            return failures;
        }));
    }
    for (pid_t pid : writerPids)
    {
        EXPECT_EQ(kntest::waitChild(pid), 0);
    }
    int fd = ::open(queue.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Each reader stops at the first empty message it gets, so one end marker per reader ends all
    // three.
    for (int r = 0; r < readers; ++r)
    {
        uint8_t end = 0;
        EXPECT_EQ(writeMsg(fd, &end, 1), 0);
    }
    ::close(fd);
    for (pid_t pid : readerPids)
    {
        EXPECT_EQ(kntest::waitChild(pid), 0);
    }

    std::map<int, int> seen;
    for (int r = 0; r < readers; ++r)
    {
        std::ifstream in(path("reader" + std::to_string(r)));
        for (std::string line; std::getline(in, line);)
        {
            std::istringstream bytes(line);
            std::vector<uint8_t> body;
            for (int b; bytes >> b;)
            {
                body.push_back(static_cast<uint8_t>(b));
            }
            ASSERT_GE(body.size(), 2u) << line;
            // Rebuilds the number from its little-endian first two bytes. The check below catches
            // a body that was torn or interleaved.
            int number = body[0] | body[1] << 8;
            EXPECT_EQ(body, numberedBody(number)) << "torn message " << line;
            ++seen[number];
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(writers * messagesEach));
    for (auto [number, times] : seen)
    {
        EXPECT_EQ(times, 1) << number;
    }
}

class StorageFifo : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (!testkit::sandboxed())
        {
            GTEST_SKIP() << testkit::sandboxRefusal();
        }
        // Both storage FIFOs are recreated for each test, so no leftover bytes or plain files
        // carry over.
        fs::create_directories("/run/fifo");
        for (const char* queue : {KN_FIFO_STORAGE_W, KN_FIFO_STORAGE_R})
        {
            fs::remove(queue);
            ASSERT_EQ(AddQueue(queue, 0), 0);
        }
    }
};

TEST_F(StorageFifo, MessageLayoutOnTheWire)
{
    // This non-blocking reader is the receiver whose presence lets the send succeed.
    int reader = ::open(KN_FIFO_STORAGE_W, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const uint8_t data[] = {0xAA, 0xBB};
    EXPECT_EQ(send_storage_func(0x01020304, data, 2), 0);
    uint8_t bytes[16] = {};
    ASSERT_EQ(::read(reader, bytes, sizeof(bytes)), 7);
    // The length byte 6 counts the 4 command bytes and 2 data bytes. The command 0x01020304 goes
    // out little-endian, then the data.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 7),
              (std::vector<uint8_t>{6, 4, 3, 2, 1, 0xAA, 0xBB}));

    EXPECT_EQ(send_storage_func(9, nullptr, 0), 0);
    ASSERT_EQ(::read(reader, bytes, sizeof(bytes)), 5);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5),
              (std::vector<uint8_t>{4, 9, 0, 0, 0}));

    // Data that a length byte cannot carry, or that is missing, is refused
    // before anything is written.
    std::vector<uint8_t> big(252, 1);
    // 4 + 252 = 256 does not fit the length byte, so 251 is the most data one send can carry.
    EXPECT_EQ(send_storage_func(1, big.data(), 252), -1);
    EXPECT_EQ(send_storage_func(1, nullptr, 2), -1);
    // The read yields nothing, confirming that the refused sends wrote no bytes.
    EXPECT_LE(::read(reader, bytes, sizeof(bytes)), 0);
    std::vector<uint8_t> most(KN_STORAGE_DATA_MAX, 7);
    EXPECT_EQ(storage_send_redfish_func(1, most.data(), KN_STORAGE_DATA_MAX),
              -1); // nobody reads the other FIFO
    ::close(reader);
}

// Without a receiver the message would be lost: the send says so.
TEST_F(StorageFifo, NoReceiverNoQueueNoSuccess)
{
    const uint8_t data[] = {1};
    // There is no reader on the FIFO, so the send fails.
    EXPECT_EQ(send_storage_func(5, data, 1), -1);
    fs::remove(KN_FIFO_STORAGE_W);
    // With the FIFO gone, the send still fails and does not create a file in its place.
    EXPECT_EQ(send_storage_func(5, data, 1), -1);
    std::ofstream(KN_FIFO_STORAGE_W) << "plain file";
    // A regular file in the FIFO's place is refused and left unchanged, as the read below
    // confirms.
    EXPECT_EQ(send_storage_func(5, data, 1), -1);
    std::ifstream in(KN_FIFO_STORAGE_W);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "plain file");
}

// The storage service receives in one process, the Redfish service sends
// in another; messages sent while the receiver is busy between two calls
// still reach it.
TEST_F(StorageFifo, CommandsAndRepliesBetweenProcesses)
{
    int busy[2];
    ASSERT_EQ(::pipe(busy), 0);
    kntest::Gate resume;
    pid_t service = kntest::forkChild([&] {
        ::close(busy[0]);
        // First message: command 7 with 5 data bytes.
        storage_message record;
        if (recv_storage_func(&record, 0, 0) != 0 || record.command != 7 ||
            record.length != 5 || std::memcmp(record.data, "first", 5) != 0)
        {
            return 1;
        }
        // Busy: no receive call runs while the next messages are sent.
        if (::write(busy[1], "b", 1) != 1)
        {
            return 2;
        }
        resume.wait();
        // A body of 2 bytes cannot hold a 4-byte command, so the receive fails with command and
        // length zeroed.
        if (recv_storage_func(&record, 0, 0) != -1 || record.length != 0 ||
            record.command != 0)
        {
            return 3; // the message shorter than a command
        }
        if (recv_storage_func(&record, 0, 0) != 0 || record.command != 8 ||
            record.length != 6 || std::memcmp(record.data, "second", 6) != 0)
        {
            return 4;
        }
        if (recv_storage_func(&record, 0, 0) != 0 || record.command != 9 ||
            record.length != 0)
        {
            return 5;
        }
        const char reply[] = "done";
        // The parent's receive may not have the Redfish FIFO open yet, so the send is retried for
        // up to 20 s.
        bool sent = testkit::waitUntil(
            [&] { return storage_send_redfish_func(0xCAFE, reply, 4) == 0; },
            20s);
        return sent ? 0 : 6;
    });
    ::close(busy[1]);

    // The first send succeeds once the service is receiving.
    EXPECT_TRUE(testkit::waitUntil(
        [] { return send_storage_func(7, "first", 5) == 0; }, 20s));
    char byte = 0;
    // Only the child holds the pipe's write end, so if it exits early this read returns 0 and the
    // ASSERT fails instead of hanging.
    ASSERT_EQ(::read(busy[0], &byte, 1), 1);
    ::close(busy[0]);

    int raw = ::open(KN_FIFO_STORAGE_W, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    const uint8_t shortMessage[] = {2, 'x', 'y'};
    // The short raw message is written first, so the service meets it before the two proper sends.
    EXPECT_EQ(writeMsg(raw, shortMessage, 3), 0);
    ::close(raw);
    EXPECT_EQ(send_storage_func(8, "second", 6), 0);
    EXPECT_EQ(send_storage_func(9, nullptr, 0), 0);
    resume.open();

    storage_message reply;
    // Blocks until the service's reply arrives on the Redfish FIFO.
    EXPECT_EQ(redfish_recv_storage_func(&reply, 0, 0), 0);
    EXPECT_EQ(reply.command, 0xCAFEu);
    EXPECT_EQ(reply.length, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.data), 4), "done");
    EXPECT_EQ(kntest::waitChild(service), 0);
}

TEST(List, NodesOwnTheirCopies)
{
    char text[] = "alpha";
    // The node keeps its own copy of all 6 bytes, so changing text afterwards leaves it unchanged.
    kn_list_node* list = CreateList(0, text, 6);
    ASSERT_NE(list, nullptr);
    text[0] = 'X';
    EXPECT_STREQ(static_cast<char*>(list->data), "alpha");
    EXPECT_EQ(list->size, 6u);

    kn_list_node* last = InsertLastList(list, "gamma", 6);
    ASSERT_NE(last, nullptr);
    // Inserting after a node that is not the last keeps the rest.
    ASSERT_NE(InsertLastList(list, "beta", 5), nullptr);
    EXPECT_EQ(InsertLastList(nullptr, "x", 2), nullptr);
    EXPECT_EQ(CreateList(0, nullptr, 3), nullptr);
    kn_list_node* empty = InsertLastList(last, nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->size, 0u);

    std::vector<std::string> order;
    // GetHeadList detaches the head and clears its next pointer; the caller then frees both the
    // data and the node.
    while (kn_list_node* node = GetHeadList(&list))
    {
        EXPECT_EQ(node->next, nullptr);
        order.emplace_back(
            node->data != nullptr ? static_cast<char*>(node->data) : "<none>");
        std::free(node->data);
        std::free(node);
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"alpha", "beta", "gamma", "<none>"}));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(GetHeadList(&list), nullptr);
    // Taking from an empty list or through a null pointer gives null, and ClearList accepts both
    // too.
    EXPECT_EQ(GetHeadList(nullptr), nullptr);
    ClearList(&list);
    ClearList(nullptr);
}

TEST(List, ClearFreesEverything)
{
    kn_list_node* list = CreateList(0, "one", 4);
    kn_list_node* tail = list;
    for (int i = 0; i < 100; ++i)
    {
        // Each node is inserted after the previous tail, giving 101 nodes. Each stores its own
        // copy of i's bytes as they were at that moment.
        tail = InsertLastList(tail, &i, sizeof(i));
        ASSERT_NE(tail, nullptr);
    }
    // ClearList frees every node and sets the head to null.
    ClearList(&list);
    EXPECT_EQ(list, nullptr);
}

} // namespace
