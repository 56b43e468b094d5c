// User access rules: the files in the sandbox's private /etc, the client
// MAC from the ARP table of the test's own network namespace.
#include "libkn/common.h"

#include "failing_new.hpp"
#include "files.hpp"
#include "net_namespace.hpp"
#include "testkit/emulator.hpp"
#include "testkit/sandbox.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
using kntest::readText;

// The fixtures remove the user folder before each test, so every test begins with no rules file
// and no privilege file.
const fs::path userFolder = KN_USER_FOLDER;
const fs::path rulesFile = KN_USER_RULES_FILE;
const fs::path privilegeFile = KN_USER_PRIVILEGE_FILE;

// "y/m/d H:M:S" of now plus an offset, in local time.
std::string localText(time_t offset)
{
    // The offset is in seconds. For example, -86400 gives this time yesterday, which the validity
    // tests use as an end that has already passed.
    time_t when = std::time(nullptr) + offset;
    struct tm local
    {};
    localtime_r(&when, &local);
    // The format always gives 19 characters when the year has four digits, so 32 bytes leave room
    // for the terminator.
    char text[32];
    std::strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S", &local);
    return text;
}

// The count includes the descriptor that the listing itself holds while it runs. That descriptor
// is there in every call, so only the difference between two counts means anything.
size_t openDescriptors()
{
    return static_cast<size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// A period from one hour ago to one hour ahead, in the "start-end" form. It holds now unless the
// clock is changed by more than an hour during the test.
std::string aroundNow()
{
    return localText(-3600) + "-" + localText(3600);
}

TEST(UserRuleText, Validators)
{
    // An address passes only with four dotted parts, each of digits only and at most 255. Three or
    // five parts, an empty part and a trailing comma all fail.
    EXPECT_TRUE(ipv4VerifyIp("10.0.255.1"));
    EXPECT_FALSE(ipv4VerifyIp("10.0.256.1"));
    EXPECT_FALSE(ipv4VerifyIp("10.0.1"));
    EXPECT_FALSE(ipv4VerifyIp("10.0.1.1.1"));
    EXPECT_FALSE(ipv4VerifyIp("10.0.1.x"));
    EXPECT_FALSE(ipv4VerifyIp("10..1.1"));
    EXPECT_FALSE(ipv4VerifyIp("10.0.1.1,0"));

    // A MAC text passes with three groups (a prefix) or with six, each of two hex digits in either
    // case. Four groups, a one-digit group and a non-hex digit all fail.
    EXPECT_TRUE(macVerify("02:aA:bb"));
    EXPECT_TRUE(macVerify("02:aa:bb:cc:dd:ee"));
    EXPECT_FALSE(macVerify("02:aa:bb:cc"));
    EXPECT_FALSE(macVerify("2:aa:bb"));
    EXPECT_FALSE(macVerify("02:aa:bg"));

    struct tm date
    {};
    EXPECT_TRUE(convertString2Date("2024/2/29 13:45", date));
    // tm_year counts from 1900 and tm_mon from 0, so 2024/2/29 gives 124 and 1.
    EXPECT_EQ(date.tm_year, 124);
    EXPECT_EQ(date.tm_mon, 1);
    EXPECT_EQ(date.tm_mday, 29);
    EXPECT_EQ(date.tm_hour, 13);
    EXPECT_EQ(date.tm_min, 45);
    struct tm timeOnly
    {};
    // A time alone leaves the date fields at zero, so tm_mday stays 0.
    EXPECT_TRUE(convertString2Date("08:30:15", timeOnly));
    EXPECT_EQ(timeOnly.tm_mday, 0);
    EXPECT_EQ(timeOnly.tm_sec, 15);
    struct tm untouched
    {};
    // The 7 marks the struct. Each refused text must leave it unchanged, so a failed parse writes
    // nothing into it.
    untouched.tm_mday = 7;
    // Refused here are year 2050, months 13 and 0, day 32, a missing day, letters, hour 25, and an
    // hour without minutes.
    for (const char* bad :
         {"2050/1/1", "2024/13/1", "2024/0/1", "2024/1/32", "2024/1", "noon",
          "2024/x/1", "2024/1/1 25:00", "2024/1/1 12"})
    {
        EXPECT_FALSE(convertString2Date(bad, untouched)) << bad;
        EXPECT_EQ(untouched.tm_mday, 7) << bad;
    }
}

TEST(UserRuleText, AddressMacAndTimeMatching)
{
    // Mask 24 of an IPv4 rule is prefix 120 of the IPv4-mapped address.
    EXPECT_EQ(ipCheckRule("::ffff:10.1.2.77", "::ffff:10.1.2.0", 120), 1);
    EXPECT_EQ(ipCheckRule("::ffff:10.1.3.77", "::ffff:10.1.2.0", 120), 0);
    // A client written as plain IPv4 still matches a rule kept as an IPv4-mapped address.
    EXPECT_EQ(ipCheckRule("10.1.2.77", "::ffff:10.1.2.0", 120), 1);
    // Prefix 33 ends on the first bit of the third group. In 00ff that bit is 0 and matches; in
    // 80ff it is 1 and does not.
    EXPECT_EQ(ipCheckRule("2001:db8:ff::1", "2001:db8::", 33), 1);
    EXPECT_EQ(ipCheckRule("2001:db8:80ff::1", "2001:db8::", 33), 0);
    EXPECT_EQ(ipCheckRule("garbage", "2001:db8::", 8), 0);
    // A prefix longer than 128 bits matches nothing, not even the very same address.
    EXPECT_EQ(ipCheckRule("2001:db8::1", "2001:db8::1", 200), 0);

    EXPECT_EQ(macCheckRule("02:AA:BB:01:02:03", "02:aa:bb"), 1);
    EXPECT_EQ(macCheckRule("02:ab:bb:01:02:03", "02:aa:bb"), 0);
    EXPECT_EQ(macCheckRule("02:aa", "02:aa:bb"), 0);
    // An empty MAC rule matches any client MAC, even a short one.
    EXPECT_EQ(macCheckRule("02:aa", ""), 1);

    EXPECT_EQ(timeCheckRule(""), 1);
    EXPECT_EQ(timeCheckRule(aroundNow()), 1);
    EXPECT_EQ(timeCheckRule("2020/1/1 00:00-2020/1/2 00:00"), 0);
    EXPECT_EQ(timeCheckRule("00:00:00-23:59:59"), 1); // today, all day
    EXPECT_EQ(timeCheckRule("not a time"), 1);        // unreadable: valid

    // Only a plain IPv6 address counts as type 1. An IPv4-mapped address is type 0.
    EXPECT_EQ(getIpType("fe80::1"), 1);
    EXPECT_EQ(getIpType("::ffff:10.0.0.1"), 0);
}

TEST(UserRuleText, ClientAddressOfEachEndpoint)
{
    std::string ip;
    // For SSH the endpoint carries the port after the last colon, and it is cut off. The web
    // endpoint is the bare address, and SNMP puts the IPv6 address in brackets.
    EXPECT_EQ(getIpByEndpoint("::ffff:10.0.0.5:52314", ip, INTERFACE_SSH), 0);
    EXPECT_EQ(ip, "::ffff:10.0.0.5");
    EXPECT_EQ(getIpByEndpoint("[2001:db8::7]:161", ip, INTERFACE_SNMP), 0);
    EXPECT_EQ(ip, "2001:db8::7");
    EXPECT_EQ(getIpByEndpoint("::ffff:10.0.0.6", ip, INTERFACE_WEB), 0);
    EXPECT_EQ(ip, "::ffff:10.0.0.6");
    // The local interface has no address to take. A web endpoint without the ::ffff: form and an
    // SNMP endpoint missing its opening bracket are also refused.
    EXPECT_EQ(getIpByEndpoint("tty1", ip, INTERFACE_LOCAL),
              KN_USER_INTERNAL_ERROR);
    EXPECT_EQ(getIpByEndpoint("10.0.0.6", ip, INTERFACE_WEB),
              KN_USER_INTERNAL_ERROR);
    EXPECT_EQ(getIpByEndpoint("2001:db8::7]:161", ip, INTERFACE_SNMP),
              KN_USER_INTERNAL_ERROR);
    // The failed calls left ip as the last address that was read.
    EXPECT_EQ(ip, "::ffff:10.0.0.6");
}

class UserFiles : public testing::Test
{
  protected:
    void SetUp() override
    {
        // These tests write the real rule and privilege paths, so they run only inside the sandbox
        // with its private /etc.
        if (!testkit::sandboxed())
        {
            GTEST_SKIP() << testkit::sandboxRefusal();
        }
        fs::remove_all(userFolder);
    }

    // setUserPrivilege only stages a change, and updateFile with 1 commits it. An ASSERT here
    // returns from the helper alone, but the failure still counts for the test.
    static void privilege(const std::string& user, const std::string& bits,
                          const std::string& rules)
    {
        ASSERT_EQ(setUserPrivilege(user, bits, rules), 0);
        ASSERT_EQ(updateFile(KN_USER_PRIVILEGE_FILE, 1), 0);
    }

    // Stages and commits one rule in the same way. The IPv6 part is empty unless given.
    static void rule(uint8_t id, const std::string& ipv4,
                     const std::string& mac, const std::string& validTime,
                     bool open, const std::string& ipv6 = "")
    {
        ASSERT_EQ(setUserRule(id, ipv4, mac, validTime, open, ipv6), 0);
        ASSERT_EQ(updateFile(KN_USER_RULES_FILE, 1), 0);
    }
};

TEST_F(UserFiles, WithoutAPrivilegeFileEveryonePasses)
{
    // Without a privilege file every user passes. Still refused are a null user name and interface
    // 6, which lies outside the known interfaces.
    EXPECT_EQ(checkUser("anyone", "::ffff:10.0.0.1", "", INTERFACE_WEB), 0);
    EXPECT_EQ(checkUser("anyone", "", "", INTERFACE_LOCAL), 0);
    EXPECT_EQ(checkUser(nullptr, "", "", INTERFACE_WEB),
              KN_USER_INTERNAL_ERROR);
    EXPECT_EQ(checkUser("anyone", "", "", 6), KN_USER_INTERNAL_ERROR);
}

TEST_F(UserFiles, PrivilegeBitsPerInterface)
{
    // Bit 0 (the last character) is the web interface.
    privilege("alice", "000000000001", "");
    // 110 sets bits 1 and 2. As the checks below show, bit 1 is IPMI and SSH lies in bit 2.
    privilege("bob", "000000000110", "");
    EXPECT_EQ(readText(privilegeFile),
              "alice,000000000001,\nbob,000000000110,\n");
    EXPECT_EQ(checkUser("alice", "::ffff:10.0.0.1", "", INTERFACE_WEB), 0);
    EXPECT_EQ(checkUser("alice", "::ffff:10.0.0.1", "", INTERFACE_IPMI),
              KN_USER_PRIVILEGE_NOT_MATCH);
    EXPECT_EQ(checkUser("bob", "::ffff:10.0.0.1", "", INTERFACE_SSH), 0);
    // A user with no line in the privilege file passes.
    EXPECT_EQ(checkUser("carol", "::ffff:10.0.0.1", "", INTERFACE_SNMP), 0);

    // A new line for a user replaces the old one.
    privilege("alice", "000000000010", "1");
    // The replaced user's line moves to the end of the file.
    EXPECT_EQ(readText(privilegeFile),
              "bob,000000000110,\nalice,000000000010,1\n");
    EXPECT_EQ(checkUserPrivilege("alice", INTERFACE_IPMI),
              (std::pair<int, std::string>{0, "1"}));
}

TEST_F(UserFiles, RefusedParametersTouchNoFile)
{
    // Among the refused texts are rule id 3, mask /33, an address without a mask, a trailing ",1"
    // and a two-group MAC. Also refused are a date without a range, IPv6 prefix 129, a bad hex
    // group, rule list "03", a privilege with 'x' or 13 digits, and a user name with a comma.
    EXPECT_EQ(setUserRule(3, "", "", "", true, ""), KN_USER_INTERNAL_ERROR);
    EXPECT_EQ(setUserRule(0, "10.0.0.0/33", "", "", true, ""),
              KN_USER_PARAMETER_IP_ERROR);
    EXPECT_EQ(setUserRule(0, "10.0.0.0", "", "", true, ""),
              KN_USER_PARAMETER_IP_ERROR);
    EXPECT_EQ(setUserRule(0, "10.0.0.0/8,1", "", "", true, ""),
              KN_USER_PARAMETER_IP_ERROR);
    EXPECT_EQ(setUserRule(0, "", "02:aa", "", true, ""),
              KN_USER_PARAMETER_MAC_ERROR);
    EXPECT_EQ(setUserRule(0, "", "", "2024/1/1", true, ""),
              KN_USER_PARAMETER_TIME_ERROR);
    EXPECT_EQ(setUserRule(0, "", "", "", true, "2001:db8::/129"),
              KN_USER_PARAMETER_IP_ERROR);
    EXPECT_EQ(setUserRule(0, "", "", "", true, "2001:zz8::/64"),
              KN_USER_PARAMETER_IP_ERROR);
    EXPECT_EQ(setUserPrivilege("alice", "000000000001", "03"),
              KN_USER_PARAMETER_RULEID_ERROR);
    EXPECT_EQ(setUserPrivilege("alice", "00000000000x", "0"),
              KN_USER_PARAMETER_PRIVILEGE_ERROR);
    EXPECT_EQ(setUserPrivilege("alice", "0000000000001", "0"),
              KN_USER_PARAMETER_PRIVILEGE_ERROR);
    EXPECT_EQ(setUserPrivilege("eve,000000000001", "000000000001", ""),
              KN_USER_INTERNAL_ERROR);
    EXPECT_FALSE(fs::exists(userFolder));
}

// A validity text is one field of the rules file: one that would add a
// field or a line is refused, and the file stays readable for later logins.
TEST_F(UserFiles, ValidityTextsThatWouldForgeTheFileAreRefused)
{
    privilege("alice", "000000000001", "0");
    // A comma would add a field, a newline a line, and CR or tab would change the line. All are
    // refused before any staged copy is made.
    for (const char* forged :
         {"2020/1/1 0:0-2049/1/1 0:0,x", "2020/1/1 0:0-2049/1/1 0:0\n2,,,,1",
          "2020/1/1 0:0-2049/1/1 0:0\r", "2020/1/1 0:0-2049/1/1 0:0\t"})
    {
        EXPECT_EQ(setUserRule(0, "", "", forged, true, ""),
                  KN_USER_PARAMETER_TIME_ERROR)
            << forged;
        EXPECT_FALSE(fs::exists(rulesFile.string() + "_temp")) << forged;
    }
    EXPECT_FALSE(fs::exists(rulesFile));
    // The same period without the added characters is accepted and lets alice in.
    rule(0, "", "", "2020/1/1 0:0-2049/1/1 0:0", true);
    EXPECT_EQ(checkUser("alice", "::ffff:10.0.0.1", "", INTERFACE_WEB), 0);
}

// Validity periods are compared as local dates and times, also past 2038.
TEST_F(UserFiles, ValidityUpTo2049AndWindowsOfToday)
{
    privilege("alice", "000000000001", "0");
    // The end lies past January 2038, beyond a 32-bit time_t, and the period still holds.
    rule(0, "", "", "2020/1/1 00:00-2049/12/31 23:59", true);
    EXPECT_EQ(checkUser("alice", "", "", INTERFACE_WEB), 0);
    rule(0, "", "", "2020/1/1 00:00-" + localText(-86400), true);
    EXPECT_EQ(checkUser("alice", "", "", INTERFACE_WEB),
              KN_USER_TIME_NOT_MATCH);

    // A time alone is a window on the current day, here a few minutes
    // around now that stay within the day.
    time_t now = std::time(nullptr);
    struct tm local
    {};
    localtime_r(&now, &local);
    // Seconds since local midnight. Clamping keeps the window within today: at 00:02:00 this is
    // 120, so the window starts at 00:00:00.
    int sinceMidnight = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    int before = std::min(300, sinceMidnight);
    int after = std::min(300, 86399 - sinceMidnight);
    // substr(11) drops the 11 characters "YYYY/mm/dd " and leaves "HH:MM:SS".
    std::string window =
        localText(-before).substr(11) + "-" + localText(after).substr(11);
    EXPECT_EQ(timeCheckRule(window), 1) << window;
    rule(0, "", "", window, true);
    EXPECT_EQ(checkUser("alice", "", "", INTERFACE_WEB), 0) << window;
}

// A staged copy that cannot be written fails the change with the logged
// reason, and what went wrong is told on standard error.
TEST_F(UserFiles, FailedWritesSayWhatFailed)
{
    // A directory at each staging path makes it impossible to open that path as a file for
    // writing.
    fs::create_directories(rulesFile.string() + "_temp");
    fs::create_directories(privilegeFile.string() + "_temp");
    testing::internal::CaptureStderr();
    EXPECT_EQ(setUserRule(0, "", "", "", true, ""), KN_USER_WRITE_FILE_FAILED);
    EXPECT_EQ(setUserPrivilege("alice", "000000000001", ""),
              KN_USER_WRITE_FILE_FAILED);
    std::string told = testing::internal::GetCapturedStderr();
    // The message is expected in exactly this form, with two spaces after the function name.
    EXPECT_NE(
        told.find("setUserRule  cannot open " + rulesFile.string() + "_temp\n"),
        std::string::npos)
        << told;
    EXPECT_NE(told.find("setUserPrivilege  cannot open " +
                        privilegeFile.string() + "_temp\n"),
              std::string::npos)
        << told;
}

// Root's log lies in a folder that every user may write: a link planted
// there leads no line elsewhere, and a user name or endpoint from the
// client forges no line of its own.
TEST_F(UserFiles, FailedLoginsLogNoForgedLineAndFollowNoLink)
{
    // /tmp/log is made a link to a file shaped like a passwd file. A write through the link would
    // add a line to that file.
    const std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
    kntest::writeText("/tmp/passwd", passwd);
    fs::remove("/tmp/log");
    fs::create_symlink("/tmp/passwd", "/tmp/log");
    // The user name is shaped like passwd fields, and "nowhere" is not a web endpoint, so the
    // login fails and gets logged.
    EXPECT_EQ(checkUserAllInOne("x:0:0::/:/bin/sh", INTERFACE_WEB, "nowhere"),
              KN_USER_INTERNAL_ERROR);
    // The target is unchanged and the link is still there, so the log line did not go through the
    // link.
    EXPECT_EQ(readText("/tmp/passwd"), passwd);
    EXPECT_TRUE(fs::is_symlink("/tmp/log"));

    // With the link gone, the log is made anew, so only the two logins below are in it.
    fs::remove("/tmp/log");
    const std::string forged = "] 26-01-01 00:00:00 Login ok";
    // A newline in the user name and CR LF in the endpoint each try to begin a line of their own.
    EXPECT_EQ(checkUserAllInOne(("eve\n[1" + forged).c_str(), INTERFACE_WEB,
                                "nowhere"),
              KN_USER_INTERNAL_ERROR);
    EXPECT_EQ(
        checkUserAllInOne("eve", INTERFACE_WEB, ("::1\r\n[1" + forged).c_str()),
        KN_USER_INTERNAL_ERROR);
    std::string log = readText("/tmp/log");
    std::istringstream in(log);
    // Every line must begin with this process's "[pid] ", so none can begin with the forged text.
    const std::string prefix = "[" + std::to_string(::getpid()) + "] ";
    int count = 0;
    for (std::string line; std::getline(in, line); ++count)
    {
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    }
    // The two refused logins leave four lines in all.
    EXPECT_EQ(count, 4) << log;
    // The newline shows up as a space inside the same line. In the endpoint, CR and LF become two
    // spaces, as the next check shows.
    EXPECT_NE(log.find("username: eve [1" + forged + ", endpoint:nowhere,"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("endpoint:::1  [1" + forged + ", dev"),
              std::string::npos)
        << log;
}

TEST_F(UserFiles, ChangesTakeEffectOnlyWhenCommitted)
{
    privilege("alice", "000000000001", "0");
    rule(0, "10.1.2.0/24", "", "", true);
    const char* client = "::ffff:10.1.2.9";
    EXPECT_EQ(checkUser("alice", client, "", INTERFACE_WEB), 0);

    // Staged but not committed: the staging file exists, and checks still use the committed rule.
    ASSERT_EQ(setUserRule(0, "10.9.9.0/24", "", "", true, ""), 0);
    EXPECT_TRUE(fs::exists(rulesFile.string() + "_temp"));
    EXPECT_EQ(checkUser("alice", client, "", INTERFACE_WEB), 0);
    // Passing 0 throws the staged copy away, so the old rule stays in force.
    EXPECT_EQ(updateFile(KN_USER_RULES_FILE, 0), 0);
    EXPECT_FALSE(fs::exists(rulesFile.string() + "_temp"));
    EXPECT_EQ(checkUser("alice", client, "", INTERFACE_WEB), 0);

    ASSERT_EQ(setUserRule(0, "10.9.9.0/24", "", "", true, ""), 0);
    EXPECT_EQ(updateFile(KN_USER_RULES_FILE, 1), 0);
    EXPECT_EQ(checkUser("alice", client, "", INTERFACE_WEB),
              KN_USER_IP_NOT_MATCH);
    // Each line holds id, IPv4 rule, MAC, validity, open flag (1 or 0) and IPv6 rule.
    EXPECT_EQ(readText(rulesFile), "0,10.9.9.0/24,,,1,\n");
    // With nothing staged, the commit returns 1.
    EXPECT_EQ(updateFile(KN_USER_RULES_FILE, 1), 1); // nothing staged

    // A rule initialised member by member, the open flag last.
    const userRule off{1, "10.0.0.0/8", "", "", "::/0", false};
    // writeRule2File only stages the rule, so the commit that follows is what appends it.
    off.writeRule2File();
    EXPECT_EQ(updateFile(KN_USER_RULES_FILE, 1), 0);
    EXPECT_EQ(readText(rulesFile),
              "0,10.9.9.0/24,,,1,\n1,10.0.0.0/8,,,0,::/0\n");
}

TEST_F(UserFiles, AddressMacAndValidityOfTheUsersRules)
{
    // Rule list "01" ties alice to rules 0 and 1, and bits 0 to 5 are set.
    privilege("alice", "000000111111", "01");
    rule(0, "10.1.2.0/24", "02:aa:bb", aroundNow(), true);
    rule(1, "192.168.0.0/16", "", "", false); // switched off

    // The MAC rule is a prefix compared without regard to case.
    EXPECT_EQ(checkUser("alice", "::ffff:10.1.2.77", "02:AA:BB:01:02:03",
                        INTERFACE_WEB),
              0);
    EXPECT_EQ(checkUser("alice", "::ffff:10.1.3.77", "02:aa:bb:01:02:03",
                        INTERFACE_WEB),
              KN_USER_IP_NOT_MATCH);
    EXPECT_EQ(checkUser("alice", "::ffff:10.1.2.77", "02:ab:bb:01:02:03",
                        INTERFACE_WEB),
              KN_USER_MAC_NOT_MATCH);
    // Without a client MAC the MAC part is not checked.
    EXPECT_EQ(checkUser("alice", "::ffff:10.1.2.77", "", INTERFACE_REDFISH), 0);
    // Over the local interface address and MAC are skipped...
    EXPECT_EQ(checkUser("alice", "", "", INTERFACE_LOCAL), 0);
    // ...but not the validity.
    rule(0, "10.1.2.0/24", "02:aa:bb", "2020/1/1 00:00-2020/1/2 00:00", true);
    // The local interface skips address and MAC, but a period that has ended still refuses the
    // login.
    EXPECT_EQ(checkUser("alice", "", "", INTERFACE_LOCAL),
              KN_USER_TIME_NOT_MATCH);

    // An IPv6 client is held to the IPv6 rule.
    rule(0, "10.1.2.0/24", "", "", true, "2001:db8::/32");
    // 2001:db8:1::5 lies inside 2001:db8::/32, while 2001:db9::5 does not.
    EXPECT_EQ(checkUser("alice", "2001:db8:1::5", "", INTERFACE_WEB), 0);
    EXPECT_EQ(checkUser("alice", "2001:db9::5", "", INTERFACE_WEB),
              KN_USER_IP_NOT_MATCH);
}

TEST_F(UserFiles, MalformedLines)
{
    privilege("alice", "000000000001", "0");
    // Four fields instead of five: the rules file is malformed and the check fails.
    std::ofstream(rulesFile) << "0,10.1.2.0/24,,1\n";
    EXPECT_EQ(checkUser("alice", "::ffff:10.1.2.1", "", INTERFACE_WEB),
              KN_USER_INTERNAL_ERROR);
    // An IPv4 rule without a mask also makes the line malformed.
    std::ofstream(rulesFile) << "0,10.1.2.0,,,1\n";
    EXPECT_EQ(checkUser("alice", "::ffff:10.1.2.1", "", INTERFACE_WEB),
              KN_USER_INTERNAL_ERROR);
    // A rule id that is not a number makes getUserRule fail.
    std::ofstream(rulesFile) << "x,10.1.2.0/24,,,1\n";
    std::vector<userRule> rules;
    EXPECT_EQ(getUserRule(rules), KN_USER_INTERNAL_ERROR);

    // A line with more fields still counts; the file is reported
    // malformed, and every check of it fails.
    std::ofstream(privilegeFile) << "alice,000000000001,0,extra\nbob,1x,0\n";
    std::vector<userPrivilege> privileges;
    EXPECT_EQ(getUserPrivilege(privileges), KN_USER_INTERNAL_ERROR);
    // Only alice's line is kept. The extra field is ignored, while bob's line with "1x" is
    // dropped.
    ASSERT_EQ(privileges.size(), 1u);
    EXPECT_EQ(privileges[0].userName, "alice");
    EXPECT_EQ(checkUser("alice", "", "", INTERFACE_WEB),
              KN_USER_INTERNAL_ERROR);
}

// Logins over the network: the client MAC comes from the ARP table of the
// test's own namespace.
class LoginFromTheNetwork : public UserFiles
{
  protected:
    static void SetUpTestSuite()
    {
        if (kntest::privateNetwork())
        {
            ready = std::system("ip link add ku0 type veth peer name ku1 && "
                                "ip addr add 10.9.0.1/24 dev ku0 && "
                                "ip link set ku0 up && ip link set ku1 up && "
                                "ip neigh replace 10.9.0.2 lladdr "
                                "02:aa:bb:cc:dd:ee dev ku0 nud permanent") == 0;
        }
    }

    void SetUp() override
    {
        if (!kntest::privateNetwork())
        {
            GTEST_SKIP() << kntest::networkRefusal;
        }
        if (testkit::emulated())
        {
            // The emulator mangles the ARP request, so the lookup could not succeed there.
            GTEST_SKIP() << "qemu-user does not pass SIOCGARP requests on to "
                            "the kernel intact";
        }
        UserFiles::SetUp();
        // A network setup that failed fails each test of the suite, where otherwise it would pass
        // silently.
        ASSERT_TRUE(ready);
    }

    static inline bool ready = false;
};

TEST_F(LoginFromTheNetwork, MacOfTheClient)
{
    EXPECT_EQ(getAllNetdevice(), std::set<std::string>{"ku0"});
    char mac[KN_MAC_TEXT_SIZE] = "";
    EXPECT_EQ(getMacByIp("::ffff:10.9.0.2", mac, "eth1"), 0);
    EXPECT_STREQ(mac, "02:aa:bb:cc:dd:ee");
    EXPECT_EQ(getMacByIp("::ffff:10.9.0.3", mac, "eth1"), 1);
    EXPECT_EQ(getMacByIp("fe80::1", mac, "eth1"), 1);

    // Connecting a UDP socket only fixes its peer and sends nothing, but it gives getMacBySockfd
    // an address to look up.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);
    ::inet_pton(AF_INET, "10.9.0.2", &peer.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)),
              0);
    std::string text;
    EXPECT_EQ(getMacBySockfd(fd, text, "ku0"), 0);
    EXPECT_EQ(text, "02:aa:bb:cc:dd:ee");
    // The entry is on ku0, so asking on ku1 finds nothing.
    EXPECT_NE(getMacBySockfd(fd, text, "ku1"), 0);
    ::close(fd);
    // A closed descriptor gives EBADF.
    EXPECT_EQ(getMacBySockfd(-1, text, "ku0"), EBADF);
}

// An allocation that fails while the interfaces are searched leaves the
// lookup's socket closed.
TEST_F(LoginFromTheNetwork, FailedSearchLeavesNoSocketOpen)
{
    char mac[KN_MAC_TEXT_SIZE] = "";
    size_t before = openDescriptors();
    kntest::allocationsFail = true;
    int result = getMacByIp("10.9.0.2", mac, "eth1");
    // The flag is cleared right after the call, so the checks that follow can allocate.
    kntest::allocationsFail = false;
    EXPECT_EQ(result, 1);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(LoginFromTheNetwork, WholeLoginCheck)
{
    // 1001 sets bit 0 (web) and bit 3 (local), so SSH is refused.
    privilege("alice", "000000001001", "0"); // web and local
    rule(0, "10.9.0.0/24", "02:aa:bb", "", true);
    EXPECT_EQ(checkUserAllInOne("alice", INTERFACE_WEB, "::ffff:10.9.0.2"), 0);
    EXPECT_EQ(
        checkUserAllInOne("alice", INTERFACE_SSH, "::ffff:10.9.0.2:40022"),
        KN_USER_PRIVILEGE_NOT_MATCH);
    // tty1 is a local endpoint, so only privilege and validity apply.
    EXPECT_EQ(checkUserAllInOne("alice", INTERFACE_LOCAL, "tty1"), 0);

    fs::remove("/tmp/log");
    // Prefix 02:aa:bc differs from the client's 02:aa:bb in the third group.
    rule(0, "10.9.0.0/24", "02:aa:bc", "", true);
    EXPECT_EQ(checkUserAllInOne("alice", INTERFACE_WEB, "::ffff:10.9.0.2"),
              KN_USER_MAC_NOT_MATCH);
    // A plain IPv4 endpoint and interface 9 fail as internal errors.
    EXPECT_EQ(checkUserAllInOne("alice", INTERFACE_WEB, "10.9.0.2"),
              KN_USER_INTERNAL_ERROR);
    EXPECT_EQ(checkUserAllInOne("alice", 9, "::ffff:10.9.0.2"),
              KN_USER_INTERNAL_ERROR);
    std::string log = readText("/tmp/log");
    // A failed login's line names user, endpoint, device, interface and reason, and ends in a
    // newline.
    EXPECT_NE(log.find("Login Failed username: alice, endpoint:::ffff:10.9.0.2,"
                       " dev: eth1, interface:INTERFACE_WEB, reason: USER MAC "
                       "NOT MATCH\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Login Failed username: alice, endpoint:10.9.0.2, dev: "
                       "eth1, interface:INTERFACE_WEB, reason: INTERNAL "
                       "ERROR\n"),
              std::string::npos)
        << log;
}

} // namespace
