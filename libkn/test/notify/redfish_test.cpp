// Redfish event posts: subscriptions in a zeroed stand-in for the main
// segment, the real curl posting to an HTTP listener of the test on the
// loopback address, GUID and asset tag files in the sandbox's /run.
#include "libkn/redfish.h"
#include "libkn/sel-parse.h"
#include "libkn/shm.h"

#include "testkit/sandbox.hpp"
#include "testkit/tempdir.hpp"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
using Record = std::vector<uint8_t>;

// One HTTP request as the listener saw it. head holds the request line and the headers, without
// the blank line that ends them. body holds exactly as many bytes as Content-Length gave, or none
// when the header is missing.
struct Request
{
    std::string head;
    std::string body;
};

// Answers every POST with 200 (and the reply body given) and keeps what
// it got.
class Listener
{
  public:
    // The port in address is zero, so bind takes a free port and getsockname reads the chosen one
    // back into port. The serving thread starts only after that, so url() is valid as soon as the
    // constructor returns. Any failed step throws before a thread exists.
    explicit Listener(std::string replyBody = "") : reply(std::move(replyBody))
    {
        // SOCK_CLOEXEC keeps the listening socket from being inherited across exec by programs
        // that the code under test starts.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) !=
                0)
        {
            throw std::runtime_error("no loopback listener");
        }
        port = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }
    // stop is seen by serve within one 50 ms poll, so the join returns promptly. The socket is
    // closed only after the join, so serve never polls a closed descriptor.
    ~Listener()
    {
        stop = true;
        thread.join();
        ::close(fd);
    }

    // A numeric loopback address needs no name lookup. path is appended verbatim, so tests can
    // pass paths holding pattern characters or shell syntax.
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // Returns a copy taken under the lock, so the caller can inspect it while serve may still
    // append.
    std::vector<Request> requests()
    {
        std::lock_guard guard(lock);
        return received;
    }

  private:
    // Handles one connection at a time and closes each one before the next accept, so received
    // keeps the order in which posts arrived.
    void serve()
    {
        while (!stop)
        {
            pollfd ready{fd, POLLIN, 0};
            // A timeout or a poll error just loops back to re-check stop.
            if (::poll(&ready, 1, 50) != 1)
            {
                continue;
            }
            int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
            {
                answer(client);
                ::close(client);
            }
        }
    }

    // Reads until the whole head and Content-Length body bytes are present. If the client stays
    // silent for 5 s or closes early, it returns without recording anything or replying.
    void answer(int client)
    {
        std::string data;
        char chunk[4096];
        size_t end = std::string::npos;
        size_t length = 0;
        for (;;)
        {
            pollfd ready{client, POLLIN, 0};
            if (::poll(&ready, 1, 5000) != 1)
            {
                return;
            }
            ssize_t got = ::read(client, chunk, sizeof(chunk));
            if (got <= 0)
            {
                return;
            }
            data.append(chunk, static_cast<size_t>(got));
            // The head is parsed only once, when the first CRLFCRLF appears; end then stays fixed
            // for the rest of the loop.
            if (end == std::string::npos &&
                (end = data.find("\r\n\r\n")) != std::string::npos)
            {
                std::string head = data.substr(0, end);
                // The match is case-sensitive and must use exactly this spacing; 16 is the length
                // of "Content-Length: ". stoul stops at the CR that ends the value.
                size_t at = head.find("Content-Length: ");
                length = at == std::string::npos
                             ? 0
                             : std::stoul(head.substr(at + 16));
                // A client that sent Expect: 100-continue may hold the body back until this
                // interim reply arrives, and the loop would then wait out its 5 s poll.
                if (head.find("Expect: 100-continue") != std::string::npos)
                {
                    sendText(client, "HTTP/1.1 100 Continue\r\n\r\n");
                }
            }
            // The request is complete once the head, the 4 separator bytes and the body are in.
            // For example, end 100 and length 20 need 124 bytes. Anything past that is ignored.
            if (end != std::string::npos && data.size() >= end + 4 + length)
            {
                break;
            }
        }
        {
            std::lock_guard guard(lock);
            // The request is recorded before the reply is sent, so once the client's call returns,
            // requests() already includes it.
            received.push_back(
                {data.substr(0, end), data.substr(end + 4, length)});
        }
        // An explicit Content-Length plus Connection: close lets the client tell when the reply
        // ends, even for the 1 MiB reply of the flood test.
        sendText(client, "HTTP/1.1 200 OK\r\nContent-Length: " +
                             std::to_string(reply.size()) +
                             "\r\nConnection: close\r\n\r\n" + reply);
    }

    // Loops over partial writes. On a write error, such as a client that has gone, it stops
    // silently.
    static void sendText(int client, const std::string& text)
    {
        for (size_t done = 0; done < text.size();)
        {
            ssize_t put =
                ::write(client, text.data() + done, text.size() - done);
            if (put <= 0)
            {
                return;
            }
            done += static_cast<size_t>(put);
        }
    }

    std::string reply;
    int fd = -1;
    uint16_t port = 0;
    // Written by the test thread and read by serve, hence atomic. lock guards only received.
    std::atomic<bool> stop{false};
    std::thread thread;
    std::mutex lock;
    std::vector<Request> received;
};

// Returns a fixed 16-byte record whose byte 11 is the given sensor number. The tests use it as
// event input and alter single bytes of it.
Record thresholdEvent(uint8_t sensor)
{
    return {0x21, 0x00, 0x02, 0xE1,   0xA2, 0xFF, 0x4E, 0x20,
            0x00, 0x04, 0x01, sensor, 0x01, 0x57, 50,   45};
}

// Each test runs in a temporary working folder, with the GUID and asset tag files present in /run
// and no proxy settings in the environment.
class Redfish : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The setup writes into /run, so it runs only inside the sandbox.
        if (!testkit::sandboxed())
        {
            GTEST_SKIP() << testkit::sandboxRefusal();
        }
        // curl honours these variables; unsetting them keeps posts going straight to the loopback
        // listener.
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY",
                                  "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        {
            ::unsetenv(proxy);
        }
        fs::create_directories("/run/obmcinfo");
        std::ofstream("/run/obmcinfo/GUID") << "0123-GUID\n";
        // The post reports AT-77 as neName, so only the text after this label is taken.
        std::ofstream("/run/obmcinfo/fruinfo") << "Product Asset Tag: AT-77\n";
        previous = fs::current_path();
        // Relative files, such as the cjar cookie jar that the last test prepares by name, resolve
        // inside this temporary folder.
        fs::current_path(work.path());
    }
    void TearDown() override
    {
        // previous stays empty when SetUp skipped before saving it, so only a folder that was
        // really changed is restored.
        if (!previous.empty())
        {
            fs::current_path(previous);
        }
    }

    // Views slot i of the zeroed buffer as a subscription: the slots start at the subscription
    // offset and follow each other every KN_SHM_SUBSCRIPTION_SIZE bytes.
    event_subscription& subscription(int i)
    {
        return *reinterpret_cast<event_subscription*>(
            base.data() + KN_SHM_SUBSCRIPTION_OFFSET +
            KN_SHM_SUBSCRIPTION_SIZE * i);
    }
    event_info& info()
    {
        return *reinterpret_cast<event_info*>(base.data() +
                                              KN_SHM_EVENT_INFO_OFFSET);
    }
    // Sets the fields the send path reads. all_sensors is 1, so sensor selection does not filter
    // the event out.
    static void subscribe(event_subscription& s, const std::string& url,
                          uint8_t types)
    {
        s.in_use = 1;
        s.event_types = types;
        std::strcpy(s.token, "tok-1");
        std::strcpy(s.destination, url.c_str());
        s.all_sensors = 1;
    }

    // Value-initialised, so every byte is zero and unused slots have in_use 0. Its size reaches
    // the end of the event info area.
    std::vector<uint8_t> base =
        std::vector<uint8_t>(KN_SHM_EVENT_INFO_OFFSET + KN_SHM_EVENT_INFO_SIZE);
    testkit::TempDir work{"libkn-redfish"};
    fs::path previous;
};

TEST_F(Redfish, WhoWantsAnEvent)
{
    char types[KN_EVENT_TYPES_TEXT_SIZE] = "";
    // A mask with two type bits set gives both names, comma-joined in this order.
    EXPECT_STREQ(eventtypeToStr(0x11, types), "StatusChange,Alert");
    Record threshold = thresholdEvent(5);
    Record other = thresholdEvent(5);
    other[12] = 0x70;
    // 0 means the subscription's type matches the record and -1 means it does not. other differs
    // from threshold only in byte 12.
    EXPECT_EQ(check_event_subscription_type(KN_EVENT_TYPE_STATUS_CHANGE,
                                            threshold.data()),
              -1);
    EXPECT_EQ(
        check_event_subscription_type(KN_EVENT_TYPE_ALERT, threshold.data()),
        0);
    EXPECT_EQ(check_event_subscription_type(KN_EVENT_TYPE_RESOURCE_ADDED,
                                            other.data()),
              0);

    event_subscription s{};
    s.event_types = KN_EVENT_TYPE_ALERT;
    const char* message = "Temperature CPU0  Upper Non-critical going high";
    // s.all_sensors is 0 and sensor 5 (the number passed to thresholdEvent) is not selected, so
    // the event is not active. Selecting index 5 makes it active.
    EXPECT_EQ(check_event_subscription_active(s, threshold.data(), message), 0);
    s.sensor_select[5] = 1;
    EXPECT_EQ(check_event_subscription_active(s, threshold.data(), message), 1);
    // Generic row 7 filters the message out, unless filters are off; a
    // filter byte past the table's rows names nothing.
    s.generic_filter[3] = 200;
    EXPECT_EQ(check_event_subscription_active(s, threshold.data(), message), 1);
    // A filter byte holds a row number plus one, so 1 + 7 names row 7 and 0 names no row.
    s.generic_filter[9] = 1 + 7;
    EXPECT_EQ(check_event_subscription_active(s, threshold.data(), message), 0);
    s.no_message_filter = 1;
    EXPECT_EQ(check_event_subscription_active(s, threshold.data(), message), 1);
    s.no_message_filter = 0;
    s.generic_filter[9] = 0;
    // The last row a filter byte can name.
    const char* last = ipmi_get_first_event_sensor_type(0x05, 0x6F)[254].text;
    s.specific_filter[0] = 255;
    EXPECT_EQ(check_event_subscription_active(s, threshold.data(), last), 0);

    uint32_t id = 0;
    char problem[KN_SPECIFIC_PROBLEM_SIZE];
    // The id and problem text come from the message; the text is the phrase between the double
    // spaces. A message with no known phrase gives all-ones and "Unknown Problem".
    getspecificProblem("Slot 3  Device Present  Asserted", &id, problem);
    EXPECT_EQ(id, 0x10000801u);
    EXPECT_STREQ(problem, "Device Present");
    getspecificProblem("IPMB L Enabled", &id, problem);
    EXPECT_EQ(id, 0x3000C303u);
    getspecificProblem("nothing known", &id, problem);
    EXPECT_EQ(id, 0xFFFFFFFFu);
    EXPECT_STREQ(problem, "Unknown Problem");
}

// From the subscriptions of the segment to the listener: one post to the
// one subscriber that wants the event, as curl sends it.
TEST_F(Redfish, PostToTheSubscriberThatWantsIt)
{
    // Slot 0 wants status changes, which the threshold record is not, as the first test shows.
    // Slot 3 wants alerts but is not in use, and slot 1 stays zeroed. Only slot 2 should receive
    // the post.
    Listener listener;
    subscribe(subscription(0), listener.url("/status"),
              KN_EVENT_TYPE_STATUS_CHANGE);
    subscribe(subscription(2), listener.url("/alerts"), KN_EVENT_TYPE_ALERT);
    subscribe(subscription(3), listener.url("/unused"), KN_EVENT_TYPE_ALERT);
    subscription(3).in_use = 0;
    // EventId 0x1234 appears as "0x00001234" (eight hex digits) and objectUID 5 as "0x05".
    info().EventId = 0x1234;
    info().alarmStatus = 3;
    info().objectUID = 5;
    std::strcpy(info().Severity, "Warning");
    std::strcpy(info().objectName, "CPU0_Temp");
    // All 32 bytes are 'T' with no terminator; the post carries exactly 32, so the field is read
    // only within its size.
    std::memset(info().objectType, 'T', sizeof(info().objectType));
    std::strcpy(info().EventTimestamp, "2012-01-01T00:03:45UTC:00");

    Record event = thresholdEvent(5);
    // The quote and the backslash must be escaped in the JSON body for the parsed Message to equal
    // this text.
    const std::string message = "Temperature CPU0_Temp  Upper Non-critical "
                                "going high  Asserted \"q\" \\ end";
    EXPECT_EQ(
        send_event_subscriptions(base.data(), event.data(), message.c_str()),
        0);
    auto requests = listener.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Request& post = requests[0];
    // rfind at position 0 tests only for a prefix: the request line must start the head.
    EXPECT_EQ(post.head.rfind("POST /alerts HTTP/1.1\r\n", 0), 0u) << post.head;
    EXPECT_NE(post.head.find("\r\nX-Auth-Token:tok-1"), std::string::npos);
    EXPECT_NE(post.head.find("\r\nContent-Type:application/json"),
              std::string::npos);

    cJSON* tree = cJSON_Parse(post.body.c_str());
    ASSERT_NE(tree, nullptr) << post.body;
    const cJSON* e = cJSON_GetArrayItem(cJSON_GetObjectItem(tree, "Events"), 0);
    std::vector<std::string> keys;
    // cJSON keeps object members in child/next order as parsed, so this checks the order in which
    // the library writes the keys.
    for (const cJSON* item = e->child; item != nullptr; item = item->next)
    {
        keys.push_back(item->string);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"EventType", "EventId",
                                              "EventTimestamp", "Severity",
                                              "Message", "Oem"}));
    const cJSON* oem =
        cJSON_GetObjectItem(cJSON_GetObjectItem(e, "Oem"), "Kestrelon");
    keys.clear();
    for (const cJSON* item = oem->child; item != nullptr; item = item->next)
    {
        keys.push_back(item->string);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "specificProblemID", "specificProblem", "alarmStatus",
                        "neUID", "neName", "neType", "objectUID", "objectName",
                        "objectType"}));
    auto text = [](const cJSON* object, const char* key) {
        const cJSON* item = cJSON_GetObjectItem(object, key);
        return cJSON_IsString(item) ? std::string(item->valuestring) : "<no>";
    };
    EXPECT_EQ(text(e, "EventType"), "Alert");
    EXPECT_EQ(text(e, "EventId"), "0x00001234");
    EXPECT_EQ(text(e, "Message"), message);
    // The id and text come from the message through the same lookup as getspecificProblem; the
    // text is the phrase between its double spaces.
    EXPECT_EQ(text(oem, "specificProblemID"), "0x10000107");
    EXPECT_EQ(text(oem, "specificProblem"), "Upper Non-critical going high");
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(oem, "alarmStatus")));
    EXPECT_EQ(cJSON_GetObjectItem(oem, "alarmStatus")->valueint, 3);
    EXPECT_EQ(text(oem, "neUID"), "0123-GUID");
    EXPECT_EQ(text(oem, "neName"), "AT-77");
    EXPECT_EQ(text(oem, "objectUID"), "0x05");
    EXPECT_EQ(text(oem, "objectType"), std::string(32, 'T')); // whole field
    cJSON_Delete(tree);
}

// Texts from the segment reach curl as arguments: no shell sees them.
TEST_F(Redfish, DestinationsAndTokensAreNotCommands)
{
    // If a shell expanded the $(...) in the URL or the backticks in the message, /tmp/pwn would
    // appear. The single request also shows that the URL holding them is still posted.
    Listener listener;
    event_subscription s{};
    subscribe(s, listener.url("/x$(touch${IFS}/tmp/pwn)"), KN_EVENT_TYPE_ALERT);
    EXPECT_EQ(send_curl_message(&s, "m`touch /tmp/pwn`", &info()), 0);
    EXPECT_FALSE(fs::exists("/tmp/pwn"));
    ASSERT_EQ(listener.requests().size(), 1u);

    // Each refused destination or token below returns -1 and never reaches the listener, which is
    // why the count is still 1 afterwards.
    std::strcpy(s.destination, "file:///etc/passwd");
    EXPECT_EQ(send_curl_message(&s, "m", &info()), -1);
    s.destination[0] = '\0';
    EXPECT_EQ(send_curl_message(&s, "m", &info()), -1);
    std::strcpy(s.destination, listener.url("/y").c_str());
    // CR LF in a token would start another header line, so the send is refused.
    std::strcpy(s.token, "t\r\nX-Injected: 1");
    EXPECT_EQ(send_curl_message(&s, "m", &info()), -1);
    // A destination that fills its whole field is read within it.
    std::memset(s.destination, 'h', sizeof(s.destination));
    std::strcpy(s.token, "tok");
    EXPECT_EQ(send_curl_message(&s, "m", &info()), -1);
    EXPECT_EQ(listener.requests().size(), 1u);
    // A null base gives -1 before any subscription is read.
    EXPECT_EQ(send_event_subscriptions(nullptr, nullptr, "m"), -1);
}

// A subscriber's reply, however long, reaches neither the caller's
// output nor its error stream; a URL that reads as a pattern is one
// request to that very path; text that is not UTF-8 arrives as U+FFFD.
TEST_F(Redfish, OnePostWhateverTheReplyAndTheUrl)
{
    // Lines are appended until the reply reaches at least 1 MiB (1u << 20 = 1048576 bytes).
    std::string flood;
    while (flood.size() < (1u << 20))
    {
        flood += "<0>forged emergency line\n";
    }
    Listener listener(flood);
    event_subscription s{};
    // On curl's command line, [1-3] and {a,b} would expand into 3 × 2 = 6 requests; exactly one
    // request with the literal path must arrive.
    subscribe(s, listener.url("/list[1-3]/{a,b}"), KN_EVENT_TYPE_ALERT);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // "\xff" and "\xc3(" are not valid UTF-8, so each becomes U+FFFD (EF BF BD) while '(' is kept.
    // The closing three-byte sequence is valid and passes unchanged.
    int status =
        send_curl_message(&s, "bad \xff\xc3( end \xe2\x82\xac", &info());
    // The flushes push any output the library buffered into the captured streams before they are
    // read back.
    std::fflush(stdout);
    std::fflush(stderr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(status, 0);
    auto requests = listener.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].head.rfind("POST /list[1-3]/{a,b} HTTP/1.1\r\n", 0),
              0u)
        << requests[0].head;
    cJSON* tree = cJSON_Parse(requests[0].body.c_str());
    ASSERT_NE(tree, nullptr);
    const cJSON* e = cJSON_GetArrayItem(cJSON_GetObjectItem(tree, "Events"), 0);
    EXPECT_STREQ(cJSON_GetObjectItem(e, "Message")->valuestring,
                 "bad \xef\xbf\xbd\xef\xbf\xbd( end \xe2\x82\xac");
    cJSON_Delete(tree);
}

// The caller's own curl settings do not come into a post, and the
// cookie jar goes along while its size stays within bounds: one that
// subscribers have grown past them is emptied first.
TEST_F(Redfish, OnlyItsOwnSettingsAndABoundedJar)
{
    Listener listener;
    event_subscription s{};
    subscribe(s, listener.url("/e"), KN_EVENT_TYPE_ALERT);
    // The caller's CURL_HOME is saved so that it can be restored after both posts.
    const char* saved = std::getenv("CURL_HOME");
    const std::string previousHome = saved != nullptr ? saved : "";
    ::setenv("CURL_HOME", work.path().c_str(), 1);
    std::ofstream(work.path() / ".curlrc") << "header = \"X-Curlrc: 1\"\n";
    // One Netscape cookie-file line without name and value: domain, subdomain flag, path, secure
    // flag, and expiry 0.
    const std::string cookie = "127.0.0.1\tFALSE\t/\tFALSE\t0\t";
    std::ofstream("cjar") << cookie << "small\t1\n";
    EXPECT_EQ(send_curl_message(&s, "m", &info()), 0);

    {
        std::ofstream jar("cjar", std::ios::app);
        // At about 92 bytes per line, some 700 lines push the jar just past 64 KiB. The size is
        // checked after each flush, so the loop stops at the first line that crosses it.
        for (int i = 0; fs::file_size("cjar") <= 64 * 1024; ++i)
        {
            jar << cookie << "c" << i << "\t" << std::string(60, 'v') << "\n";
            jar.flush();
        }
    }
    EXPECT_EQ(send_curl_message(&s, "m", &info()), 0);
    // CURL_HOME is restored before the ASSERT below, so a failure there does not leave it changed
    // for later tests.
    if (saved != nullptr)
    {
        ::setenv("CURL_HOME", previousHome.c_str(), 1);
    }
    else
    {
        ::unsetenv("CURL_HOME");
    }

    auto requests = listener.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests)
    {
        EXPECT_EQ(request.head.find("X-Curlrc"), std::string::npos);
    }
    // The first post, made while the jar was small, carries its cookie, which shows the jar in the
    // working folder is used.
    EXPECT_NE(requests[0].head.find("\r\nCookie: small=1"), std::string::npos)
        << requests[0].head;
    EXPECT_EQ(requests[1].head.find("\r\nCookie:"), std::string::npos)
        << requests[1].head.substr(0, 400);
}

} // namespace
