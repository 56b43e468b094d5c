// User access rules: the privilege and rule files, the login checks and
// the staged changes.
#include "libkn/common.h"

#include "libkn/log.h"
#include "libkn/misc.h"

#include "access/report.hpp"
#include "core/descriptor.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <tuple>

// Indexed by interface number through interfaceText, which reads only the six entries that have
// text.
const char* const userInterfaceStr[12] = {
    "INTERFACE_WEB",   "INTERFACE_IPMI",    "INTERFACE_SSH",
    "INTERFACE_LOCAL", "INTERFACE_REDFISH", "INTERFACE_SNMP",
};

// Indexed by a code minus firstError, so each code from firstError up to lastError reads one of
// these ten texts.
const char* const ErrorCodeStr[10] = {
    "INTERNAL ERROR",
    "PARAMETER IP ERROR",
    "PARAMETER MAC ERROR",
    "PARAMETER TIME ERROR",
    "PARAMETER PRIVILEGE ERROR",
    "OPENFILE FAILED",
    "WRITE FILE FAILED",
    "FILE NOT EXIST",
    "PARAMETER RULEID ERROR",
    "LDAP PARAMETER ERROR",
};

// Indexed by a refusal code minus firstRefusal, so each of the six refusal codes reads its own
// text.
const char* const FailReasonStr[6] = {
    "USER PRIVILEGE NOT MATCH", "USER IP NOT MATCH",   "USER MAC NOT MATCH",
    "USER TIME NOT MATCH",      "USER RULE NOT MATCH", "USER RULEID NOT EXIST",
};

namespace
{

// The network device that getMacByIp searches for a client's MAC address, and the name the login
// report shows.
constexpr const char* loginDevice = "eth1";
constexpr int interfaceCount = 6;
// Width of the privilege field: a privilege line keeps twelve '0'/'1' characters, and
// checkUserPrivilege accepts interface numbers below this.
constexpr int privilegeBits = 12;
// Read, write and search for the group only, with no access for the owner or others, before the
// umask applies.
constexpr mode_t userFolderMode = 070;
// firstError to lastError bound the codes that checkUserAllInOne reports from ErrorCodeStr;
// firstRefusal to lastRefusal bound those it reports from FailReasonStr.
constexpr int firstError = KN_USER_INTERNAL_ERROR;
constexpr int lastError = 4105;
constexpr int firstRefusal = KN_USER_PRIVILEGE_NOT_MATCH;
constexpr int lastRefusal = 261;

bool validInterface(int interface)
{
    return interface >= 0 && interface < interfaceCount;
}

const char* interfaceText(int interface)
{
    return validInterface(interface) ? userInterfaceStr[interface] : "";
}

// Splits text at each separator through the shared split helper and returns the pieces.
std::vector<std::string> fields(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    split(pieces, text, separator);
    return pieces;
}

// A whole decimal number, with an optional sign and nothing else.
bool integerOf(const std::string& text, int& value)
{
    if (text.empty())
    {
        return false;
    }
    // strtol leaves errno alone on success, so it is cleared first; an ERANGE left over from an
    // earlier call would otherwise reject a valid number.
    errno = 0;
    char* end = nullptr;
    long number = std::strtol(text.c_str(), &end, 10);
    // A trailing character such as in "12a" stops strtol before the end, and the range check keeps
    // a long wider than 32 bits from being narrowed.
    if (errno != 0 || *end != '\0' || number < INT32_MIN || number > INT32_MAX)
    {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

enum class Lines
{
    read,
    missing,
    unopenable
};

// The file's lines without their line breaks.
Lines readLines(const std::string& path, std::vector<std::string>& lines)
{
    // The existence check comes first so that callers can tell a missing file (no rules set yet)
    // from one that exists but cannot be read.
    if (!kn::pathExists(path.c_str()))
    {
        return Lines::missing;
    }
    std::ifstream in(path);
    if (!in)
    {
        return Lines::unopenable;
    }
    for (std::string line; std::getline(in, line);)
    {
        // Drops the carriage return of a CRLF line, so the last field of a line compares equal to
        // the same text without it.
        if (!line.empty() && line.back() == '\r')
        {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return Lines::read;
}

// An IPv6 text, or a plain IPv4 one as its IPv4-mapped form.
bool clientAddress(const std::string& text, in6_addr& address)
{
    if (::inet_pton(AF_INET6, text.c_str(), &address) == 1)
    {
        return true;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) != 1)
    {
        return false;
    }
    std::memset(&address, 0, sizeof(address));
    address.s6_addr[10] = 0xFF;
    address.s6_addr[11] = 0xFF;
    std::memcpy(&address.s6_addr[12], &v4, sizeof(v4));
    return true;
}

bool validIpv4Rule(const std::string& rule)
{
    auto parts = fields(rule, '/');
    int mask = -1;
    return parts.size() == 2 && integerOf(parts[1], mask) && mask >= 0 &&
           mask <= 32 && ipv4VerifyIp(parts[0]);
}

// A rule is "address/prefix" with a prefix from 0 to 128, and the address must parse as IPv6 text.
bool validIpv6Rule(const std::string& rule)
{
    auto parts = fields(rule, '/');
    int prefix = -1;
    if (parts.size() != 2 || !integerOf(parts[1], prefix) || prefix < 0 ||
        prefix > 128)
    {
        return false;
    }
    in6_addr address{};
    if (::inet_pton(AF_INET6, parts[0].c_str(), &address) != 1)
    {
        kestrelon_log("%s, ipv6 convert error, ip:%s", "setUserRule",
                      parts[0].c_str());
        return false;
    }
    return true;
}

// A validity text is one field of a rules line: a ',' or a line break in
// it would forge fields or lines, and no date holds a control character.
bool fitsOneField(const std::string& text)
{
    for (char c : text)
    {
        auto byte = static_cast<unsigned char>(c);
        if (c == ',' || byte < 0x20 || byte == 0x7F)
        {
            return false;
        }
    }
    return true;
}

// A validity is "start-end", each side a date, a time, or both, as convertString2Date reads them;
// dates use '/', so '-' only separates the two ends.
bool validValidity(const std::string& validTime)
{
    if (!fitsOneField(validTime))
    {
        return false;
    }
    auto parts = fields(validTime, '-');
    struct tm start
    {};
    struct tm end
    {};
    return parts.size() == 2 && convertString2Date(parts[0], start) &&
           convertString2Date(parts[1], end);
}

// Whether a is a later local time than b, from the year to the second.
bool later(const struct tm& a, const struct tm& b)
{
    // std::tie compares the fields in order, so the first field that differs decides; the day of
    // week and the daylight-saving flag play no part.
    auto key = [](const struct tm& t) {
        return std::tie(t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min,
                        t.tm_sec);
    };
    return key(a) > key(b);
}

// Removes a staged copy that an earlier change left behind.
void dropLeftover(const char* path)
{
    // A staged copy that was neither committed nor discarded by updateFile is dropped before a new
    // change, so that change starts from the committed file.
    std::string staged = std::string(path) + "_temp";
    if (kn::pathExists(staged.c_str()))
    {
        kestrelon_log("WARNING: Set user privilege, TEMP file exist. DELETE.");
        ::unlink(staged.c_str());
    }
}

void makeUserFolder()
{
    // Creates the folder before a change is staged, since the staged copy is written beside the
    // file inside it.
    if (!kn::pathExists(KN_USER_FOLDER))
    {
        ::mkdir(KN_USER_FOLDER, userFolderMode);
    }
}

// Writes the whole staged copy and flushes it to storage; a copy that
// could not be written whole is removed, so it is never committed.
void writeStaged(const std::string& path, const std::string& content)
{
    // O_TRUNC empties a staged copy that already exists, so no bytes of an earlier, longer copy
    // remain after the new content.
    kn::Descriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.isOpen())
    {
        kestrelon_log("open file in write mode failed, f: %s", path.c_str());
        throw std::runtime_error("cannot open " + path);
    }
    // The fsync makes the content reach storage before the copy is renamed over the live file, so
    // a crash after commit does not leave it empty.
    bool ok = kn::writeAll(fd.get(), content.data(), content.size()) &&
              ::fsync(fd.get()) == 0;
    // A failing close can report a write error that came late, so it counts even when the write
    // and fsync succeeded.
    ok = fd.close() && ok;
    if (!ok)
    {
        ::unlink(path.c_str());
        throw std::runtime_error("cannot write " + path);
    }
}

} // namespace

void userRule::writeRule2File() const
{
    // The rule's id text is the key: modifyLineData replaces the line whose first field equals it,
    // so one id keeps one line.
    std::string line = std::to_string(id) + "," + ipv4 + "," + mac + "," +
                       validTime + "," + (openFlag ? "1" : "0") + "," + ipv6 +
                       "\n";
    modifyLineData(KN_USER_RULES_FILE, std::to_string(id), line);
}

// Produces "name,bits,ruleIds"; bitset::to_string writes the twelve bits highest first, so bit 0,
// for interface 0, is the last character.
void userPrivilege::writeRule2File() const
{
    std::string line =
        userName + "," + privilege.to_string() + "," + ruleId + "\n";
    modifyLineData(KN_USER_PRIVILEGE_FILE, userName, line);
}

// Stages a copy of the file with the key's line replaced; nothing reaches the file itself until
// updateFile commits the copy.
void modifyLineData(const std::string& path, const std::string& key,
                    const std::string& line)
{
    try
    {
        std::vector<std::string> lines;
        // A missing file reads as no lines, so the first change creates the file with just the new
        // line.
        if (readLines(path, lines) == Lines::unopenable)
        {
            throw std::runtime_error("cannot read " + path);
        }
        std::string content;
        for (const auto& old : lines)
        {
            auto parts = fields(old, ',');
            // Drops every line keyed by this key, duplicates included; the new line goes last
            // instead.
            if (!parts.empty() && parts[0] == key)
            {
                continue;
            }
            content += old + "\n";
        }
        content += line;
        // The line always ends the file with a line break, so the next change can append after it.
        if (content.back() != '\n')
        {
            content += '\n';
        }
        writeStaged(path + "_temp", content);
    }
    catch (const std::exception& e)
    {
        kestrelon_log(" modify failed file");
        // Every failure leaves as std::runtime_error with the same message, which the
        // writeRule2File callers catch.
        throw std::runtime_error(e.what());
    }
}

// The second step of a change: a nonzero commit renames the staged copy over the file, replacing
// it in one step; zero discards the copy.
int updateFile(const char* path, int commit)
{
    if (path == nullptr)
    {
        return 1;
    }
    kestrelon_log("updateFile: %s", path);
    std::string staged = std::string(path) + "_temp";
    // Returns 1 for no path or a failed rename; a failed discard is only logged and returns 0.
    if (commit != 0)
    {
        if (std::rename(staged.c_str(), path) != 0)
        {
            kestrelon_log(
                "updateFile rename failed. errstr:%s, original:%s, dest:%s",
                std::strerror(errno), staged.c_str(), path);
            return 1;
        }
    }
    else if (::unlink(staged.c_str()) != 0)
    {
        kestrelon_log("updateFile unlink failed. errstr:%s, original:%s, "
                      "dest:%s",
                      std::strerror(errno), staged.c_str(), path);
    }
    return 0;
}

bool ipv4VerifyIp(const std::string& text)
{
    auto parts = fields(text, '.');
    if (parts.size() != 4)
    {
        return false;
    }
    for (const auto& part : parts)
    {
        // The digit and length checks run before std::stoi, so it only sees up to three digits and
        // cannot throw.
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255)
        {
            return false;
        }
    }
    return true;
}

// Accepts six groups, a whole address, or three groups, the first half, each of two hex digits;
// macCheckRule compares only as many characters as the rule holds.
bool macVerify(const std::string& text)
{
    auto groups = fields(text, ':');
    if (groups.size() != 3 && groups.size() != 6)
    {
        return false;
    }
    for (const auto& group : groups)
    {
        if (group.size() != 2 ||
            group.find_first_not_of("0123456789abcdefABCDEF") !=
                std::string::npos)
        {
            return false;
        }
    }
    return true;
}

// Reads "YYYY/MM/DD hh:mm[:ss]", a date alone ("YYYY/MM/DD") or a time alone ("hh:mm[:ss]"), and
// sets only the fields the text holds.
bool convertString2Date(const std::string& text, struct tm& date)
{
    std::string datePart;
    std::string timePart;
    size_t space = text.find(' ');
    // The space splits a full text; without one, a ':' marks a time alone and a '/' a date alone,
    // and a text with neither is rejected.
    if (space != std::string::npos)
    {
        datePart = text.substr(0, space);
        timePart = text.substr(space + 1);
    }
    else if (text.find(':') != std::string::npos)
    {
        timePart = text;
    }
    else if (text.find('/') != std::string::npos)
    {
        datePart = text;
    }
    else
    {
        return false;
    }

    // Everything is checked before the date is changed.
    struct tm result = date;
    try
    {
        // With a space, both halves must parse, even when one of them is empty.
        if (!datePart.empty() || space != std::string::npos)
        {
            auto nums = fields(datePart, '/');
            KN_RETURN_VAL_IF_FAIL(nums.size() == 3, false);
            KN_RETURN_VAL_IF_FAIL(std::stoi(nums[0]) <= 2049, false);
            KN_RETURN_VAL_IF_FAIL(std::stoi(nums[1]) <= 12, false);
            KN_RETURN_VAL_IF_FAIL(std::stoi(nums[1]) > 0, false);
            KN_RETURN_VAL_IF_FAIL(std::stoi(nums[2]) <= 31, false);
            KN_RETURN_VAL_IF_FAIL(std::stoi(nums[2]) > 0, false);
            // Worked example: "2024/05/01 08:30" gives tm_year 124, tm_mon 4 (months count from
            // 0), tm_mday 1, then tm_hour 8, tm_min 30, tm_sec 0.
            result.tm_year = std::stoi(nums[0]) - 1900;
            result.tm_mon = std::stoi(nums[1]) - 1;
            result.tm_mday = std::stoi(nums[2]);
        }
        if (!timePart.empty() || space != std::string::npos)
        {
            auto parts = fields(timePart, ':');
            if (parts.size() != 2 && parts.size() != 3)
            {
                return false;
            }
            int hour = std::stoi(parts[0]);
            int minute = std::stoi(parts[1]);
            int second = parts.size() == 3 ? std::stoi(parts[2]) : 0;
            // Seconds up to 60 let a leap second through, as struct tm allows.
            if (hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
                second < 0 || second > 60)
            {
                return false;
            }
            result.tm_hour = hour;
            result.tm_min = minute;
            result.tm_sec = second;
        }
    }
    catch (const std::exception&)
    {
        return false; // not a number
    }
    date = result;
    return true;
}

int getIpType(const std::string& ip)
{
    return ip.find('.') == std::string::npos ? 1 : 0;
}

// 1 when the first prefix bits of the two addresses agree; both go through clientAddress, so
// either may be IPv6 or plain IPv4, and a text that parses as neither gives 0.
int ipCheckRule(const std::string& clientIp, const std::string& ruleIp,
                uint8_t prefix)
{
    in6_addr client{};
    in6_addr rule{};
    for (auto [text, address] :
         {std::pair{&clientIp, &client}, std::pair{&ruleIp, &rule}})
    {
        if (!clientAddress(*text, *address))
        {
            kestrelon_log("%s, ipv6 convert errot, ip:%s", "ipCheckRule",
                          text->c_str());
            return 0;
        }
    }
    // A prefix above 128 matches nothing; for one of 128 or less, whole bytes are compared first,
    // then the leftover high bits of the next byte.
    bool match = prefix <= 128;
    int whole = match ? prefix / 8 : 0;
    for (int i = 0; i < whole; ++i)
    {
        if (client.s6_addr[i] != rule.s6_addr[i])
        {
            kestrelon_log("ip not match, i:%d, sa6_1:%d, sa6_2:%d", i,
                          client.s6_addr[i], rule.s6_addr[i]);
            match = false;
        }
    }
    // Worked example: prefix 20 compares bytes 0 and 1 in full, then byte 2 under the mask 0xFF <<
    // 4, which is 0xF0; prefix 120 compares 15 whole bytes and no leftover bits.
    int bits = prefix % 8;
    if (match && bits != 0)
    {
        auto mask = static_cast<uint8_t>(0xFF << (8 - bits));
        if ((client.s6_addr[whole] & mask) != (rule.s6_addr[whole] & mask))
        {
            kestrelon_log("ip not match, bits:%d, sa6_1:%d, sa6_2:%d", bits,
                          client.s6_addr[whole], rule.s6_addr[whole]);
            match = false;
        }
    }
    if (!match)
    {
        kestrelon_log("%s failed, userip:%s, ruleip:%s\xEF\xBC\x8C mask:%d",
                      "ipCheckRule", clientIp.c_str(), ruleIp.c_str(), prefix);
    }
    return match ? 1 : 0;
}

// A rule "AA:BB:CC" matches "aa:bb:cc:12:34:56": only the rule's length is compared, ignoring
// case; an empty rule matches every client.
int macCheckRule(const std::string& clientMac, const std::string& ruleMac)
{
    if (ruleMac.empty())
    {
        return 1;
    }
    bool match =
        clientMac.size() >= ruleMac.size() &&
        strncasecmp(clientMac.c_str(), ruleMac.c_str(), ruleMac.size()) == 0;
    if (!match)
    {
        kestrelon_log("mac check failed, usermac: %s, rulemac:%s, len:%d",
                      clientMac.c_str(), ruleMac.c_str(),
                      static_cast<int>(ruleMac.size()));
    }
    return match ? 1 : 0;
}

// A window from start to end, both ends included, checked against the current local time; an empty
// validity always passes.
int timeCheckRule(const std::string& validTime)
{
    if (validTime.empty())
    {
        return 1;
    }
    try
    {
        auto parts = fields(validTime, '-');
        struct tm start
        {};
        struct tm end
        {};
        // A validity that does not parse is logged and lets the check pass, while a failure to
        // read the clock fails it.
        if (parts.size() != 2 || !convertString2Date(parts[0], start) ||
            !convertString2Date(parts[1], end))
        {
            kestrelon_log("timeCheckRule, time format error, time:%s",
                          validTime.c_str());
            return 1;
        }
        time_t now = std::time(nullptr);
        struct tm today
        {};
        if (localtime_r(&now, &today) == nullptr)
        {
            throw std::runtime_error("no local time");
        }
        // A start without a date: a window on the current day.
        if (start.tm_year == 0 && start.tm_mon == 0 && start.tm_mday == 0)
        {
            // A time without a date leaves the start's date fields at the zero they were set to,
            // so both ends take today's date: "08:00-18:00" is today between 08:00 and 18:00.
            for (struct tm* day : {&start, &end})
            {
                day->tm_year = today.tm_year;
                day->tm_mon = today.tm_mon;
                day->tm_mday = today.tm_mday;
            }
        }
        // Compared field by field in local time: no conversion to time_t,
        // which ends in 2038 where it has 32 bits.
        return !later(start, today) && !later(today, end) ? 1 : 0;
    }
    catch (const std::exception& e)
    {
        kn::access::reportException("timeCheckRule", e);
        return 0;
    }
}

// Takes the client address out of the endpoint text for the interface and accepts it only when it
// parses as IPv6 text; ip is only set on success.
int getIpByEndpoint(const std::string& endpoint, std::string& ip, int interface)
{
    std::string candidate;
    switch (interface)
    {
        case INTERFACE_SSH:
            candidate = endpoint.substr(0, endpoint.rfind(':'));
            break;
        case INTERFACE_SNMP:
        {
            // SNMP gives the address in brackets, as in "[::1]:161"; without both brackets the
            // candidate stays empty and is refused below.
            size_t open = endpoint.find('[');
            size_t close = endpoint.find(']');
            if (open != std::string::npos && close != std::string::npos &&
                close > open)
            {
                candidate = endpoint.substr(open + 1, close - open - 1);
            }
            break;
        }
        case INTERFACE_LOCAL:
            candidate = "NULL";
            break;
        default:
            candidate = endpoint;
            break;
    }
    in6_addr address{};
    if (::inet_pton(AF_INET6, candidate.c_str(), &address) != 1)
    {
        kestrelon_log("%s, ipv6 check failed.",
                      kn::blankedControls(candidate).c_str());
        return KN_USER_INTERNAL_ERROR;
    }
    ip = candidate;
    return 0;
}

// Reads lines of five fields, or six with an IPv6 rule; empty lines are skipped, and the first
// malformed line ends the read with KN_USER_INTERNAL_ERROR.
int getUserRule(std::vector<userRule>& rules)
{
    std::vector<std::string> lines;
    switch (readLines(KN_USER_RULES_FILE, lines))
    {
        case Lines::missing:
            return KN_USER_FILE_NOT_EXIST;
        case Lines::unopenable:
            std::cerr << "cannot open " KN_USER_RULES_FILE << std::endl;
            return KN_USER_OPEN_FILE_FAILED;
        case Lines::read:
            break;
    }
    for (const auto& line : lines)
    {
        if (line.empty())
        {
            continue;
        }
        auto parts = fields(line, ',');
        int id = 0;
        int open = 0;
        if ((parts.size() != 5 && parts.size() != 6) ||
            !integerOf(parts[0], id) || !integerOf(parts[4], open))
        {
            std::cerr << "malformed rule: " << line << std::endl;
            return KN_USER_INTERNAL_ERROR;
        }
        userRule rule;
        rule.id = id;
        rule.ipv4 = parts[1];
        rule.mac = parts[2];
        rule.validTime = parts[3];
        rule.openFlag = open != 0;
        // A five-field line has no IPv6 rule, the same as an empty sixth field.
        rule.ipv6 = parts.size() == 6 ? parts[5] : "";
        rules.push_back(std::move(rule));
    }
    return 0;
}

// Reads "name,bits,ruleIds" lines; a bad line is skipped and marks the result
// KN_USER_INTERNAL_ERROR, while the good lines are still returned.
int getUserPrivilege(std::vector<userPrivilege>& privileges)
{
    std::vector<std::string> lines;
    switch (readLines(KN_USER_PRIVILEGE_FILE, lines))
    {
        case Lines::missing:
            return KN_USER_FILE_NOT_EXIST;
        case Lines::unopenable:
            std::cerr << "cannot open " KN_USER_PRIVILEGE_FILE << std::endl;
            return KN_USER_OPEN_FILE_FAILED;
        case Lines::read:
            break;
    }
    int result = 0;
    for (const auto& line : lines)
    {
        if (line.empty())
        {
            continue;
        }
        auto parts = fields(line, ',');
        if (parts.size() != 3)
        {
            kestrelon_log("get user privilege failed.. size: %d, line: %s",
                          static_cast<int>(parts.size()), line.c_str());
            result = KN_USER_INTERNAL_ERROR;
            // A line with more than three fields is still kept, read from its first three, though
            // the result stays an error.
            if (parts.size() < 3)
            {
                continue;
            }
        }
        try
        {
            userPrivilege privilege;
            privilege.userName = parts[0];
            // The bitset constructor throws std::invalid_argument for a character other than '0'
            // or '1', which the catch turns into an error result.
            privilege.privilege = std::bitset<privilegeBits>(parts[1]);
            privilege.ruleId = parts[2];
            privileges.push_back(std::move(privilege));
        }
        catch (const std::exception& e)
        {
            std::cerr << e.what() << std::endl;
            result = KN_USER_INTERNAL_ERROR;
        }
    }
    return result;
}

// Checks the user's interface bit and returns the user's rule ids; a user without a line passes
// with no rule ids.
std::pair<int, std::string> checkUserPrivilege(const std::string& user,
                                               int interface)
{
    // test() throws std::out_of_range for a bit outside the twelve, so such an interface is
    // refused beforehand.
    if (interface < 0 || interface >= privilegeBits)
    {
        return {KN_USER_INTERNAL_ERROR, ""};
    }
    std::vector<userPrivilege> privileges;
    int result = getUserPrivilege(privileges);
    if (result != 0)
    {
        return {result, ""};
    }
    std::string ruleIds;
    // With several lines for one user, any line lacking the bit refuses the user, and the rule ids
    // of the last matching line read are returned.
    for (const auto& privilege : privileges)
    {
        if (privilege.userName != user)
        {
            continue;
        }
        ruleIds = privilege.ruleId;
        if (!privilege.privilege.test(static_cast<size_t>(interface)))
        {
            return {KN_USER_PRIVILEGE_NOT_MATCH, ruleIds};
        }
    }
    return {0, ruleIds};
}

// Checks one rule id character against the rules file: an id with no rule, or a disabled rule,
// places no limit; otherwise the IP, MAC and validity checks run in that order.
int checkUserRule(const std::string& /*user*/, const std::string& ip,
                  const std::string& mac, char ruleId, int interface)
{
    std::vector<userRule> rules;
    int result = getUserRule(rules);
    if (result != 0)
    {
        return result;
    }
    // Rule ids are single digits: '2' gives rule 2.
    const int id = ruleId - '0';
    const userRule* rule = nullptr;
    for (const auto& candidate : rules)
    {
        if (candidate.id == id)
        {
            rule = &candidate;
            break;
        }
    }
    if (rule == nullptr)
    {
        return 0;
    }
    if (!rule->openFlag)
    {
        kestrelon_log("rule status is false. ruleid: %d", id);
        return 0;
    }
    auto v4 = fields(rule->ipv4, '/');
    auto v6 = fields(rule->ipv6, '/');
    // A rule field that is set must be "address/length"; anything else is an error rather than a
    // refusal.
    if ((!rule->ipv4.empty() && v4.size() != 2) ||
        (!rule->ipv6.empty() && v6.size() != 2))
    {
        return KN_USER_INTERNAL_ERROR;
    }

    // Local logins have no client address or MAC, so only the validity check applies to them.
    if (interface != INTERFACE_LOCAL)
    {
        // An IPv6 client is checked only against the IPv6 rule, and a dotted client only against
        // the IPv4 rule; an empty rule of the client's kind allows any address.
        if (getIpType(ip) == 1)
        {
            int prefix = -1;
            if (!rule->ipv6.empty())
            {
                if (!integerOf(v6[1], prefix) || prefix < 0 || prefix > 128)
                {
                    return KN_USER_INTERNAL_ERROR;
                }
                if (ipCheckRule(ip, v6[0], static_cast<uint8_t>(prefix)) == 0)
                {
                    return KN_USER_IP_NOT_MATCH;
                }
            }
        }
        else if (!rule->ipv4.empty())
        {
            int mask = -1;
            if (!integerOf(v4[1], mask) || mask < 0 || mask > 32)
            {
                return KN_USER_INTERNAL_ERROR;
            }
            if (ipCheckRule(ip, "::ffff:" + v4[0],
                            static_cast<uint8_t>(mask + 96)) == 0)
            {
                return KN_USER_IP_NOT_MATCH;
            }
        }
        // An unknown client MAC, empty text, skips the MAC check instead of failing it.
        if (!rule->mac.empty() && !mac.empty() &&
            macCheckRule(mac, rule->mac) == 0)
        {
            return KN_USER_MAC_NOT_MATCH;
        }
    }
    if (!rule->validTime.empty() && timeCheckRule(rule->validTime) == 0)
    {
        return KN_USER_TIME_NOT_MATCH;
    }
    return 0;
}

// 0 lets the login through: when either file is missing, when the privilege bit is set and every
// listed rule passes, or when there is nothing to check.
int checkUser(const char* user, const char* ip, const char* mac, int interface)
{
    if (user == nullptr || !validInterface(interface))
    {
        return KN_USER_INTERNAL_ERROR;
    }
    try
    {
        const std::string clientIp = ip != nullptr ? ip : "";
        const std::string clientMac = mac != nullptr ? mac : "";
        auto [result, ruleIds] = checkUserPrivilege(user, interface);
        // Without a privilege file no restriction has been set up, so every user passes.
        if (result == KN_USER_FILE_NOT_EXIST)
        {
            return 0;
        }
        if (result != 0)
        {
            kestrelon_log(
                "check user interface privilege failed. userame: %s, ip: %s, "
                "%s",
                kn::blankedControls(user).c_str(), clientIp.c_str(),
                interfaceText(interface));
            return result;
        }
        // Rule ids are checked in the order listed, and the first one that fails decides the
        // result.
        for (size_t i = 0; i < ruleIds.size(); ++i)
        {
            int code =
                checkUserRule(user, clientIp, clientMac, ruleIds[i], interface);
            if (code == KN_USER_FILE_NOT_EXIST)
            {
                return 0;
            }
            if (code != 0)
            {
                kestrelon_log("check failed ruleid: %d, %d",
                              static_cast<int>(i), code);
                return code;
            }
        }
        return 0;
    }
    catch (const std::exception& e)
    {
        kn::access::reportException("checkUser", e);
        return KN_USER_INTERNAL_ERROR;
    }
}

// Resolves the client address from the endpoint and its MAC on loginDevice, runs checkUser, and
// logs each refusal or error with its reason text.
int checkUserAllInOne(const char* user, int interface, const char* endpoint)
{
    if (user == nullptr || endpoint == nullptr || !validInterface(interface))
    {
        return KN_USER_INTERNAL_ERROR;
    }
    // The name and the endpoint come from the client: they neither break
    // the log's line nor forge another.
    auto report = [&](const char* what, const char* reason) {
        kestrelon_log("%s username: %s, endpoint:%s, dev: %s, interface:%s, "
                      "reason: %s",
                      what, kn::blankedControls(user).c_str(),
                      kn::blankedControls(endpoint).c_str(), loginDevice,
                      interfaceText(interface), reason);
    };
    try
    {
        std::string ip;
        char mac[KN_MAC_TEXT_SIZE] = "";
        if (interface != INTERFACE_LOCAL)
        {
            if (getIpByEndpoint(endpoint, ip, interface) != 0)
            {
                report("Login Failed", ErrorCodeStr[0]);
                return KN_USER_INTERNAL_ERROR;
            }
            // A MAC that cannot be found is logged and left empty, so checkUserRule skips the MAC
            // check rather than refusing.
            if (getMacByIp(ip.c_str(), mac, loginDevice) != 0)
            {
                report("Can not get mac address", ErrorCodeStr[0]);
                mac[0] = '\0';
            }
        }
        // For a local login ip stays empty and mac stays "", neither is looked up.
        int result = checkUser(user, ip.c_str(), mac, interface);
        // These ranges pick the table: result - firstError must index one of the ten ErrorCodeStr
        // texts, and result - firstRefusal one of the six FailReasonStr texts.
        if (result >= firstError && result <= lastError)
        {
            report("Login Failed", ErrorCodeStr[result - firstError]);
        }
        else if (result >= firstRefusal && result <= lastRefusal)
        {
            report("Login Failed", FailReasonStr[result - firstRefusal]);
        }
        return result;
    }
    catch (const std::exception& e)
    {
        kn::access::reportException("checkUserAllInOne", e);
        report("Login Failed", ErrorCodeStr[0]);
        return KN_USER_INTERNAL_ERROR;
    }
}

// Validates the fields and stages the rule's new line; as with every change here, it only takes
// effect once updateFile commits the staged copy.
int setUserRule(uint8_t id, const std::string& ipv4, const std::string& mac,
                const std::string& validTime, bool openFlag,
                const std::string& ipv6)
{
    // The leftover is dropped before validation, so even a refused change discards an uncommitted
    // copy.
    dropLeftover(KN_USER_RULES_FILE);
    // Rules 0 to 2 are the only ids, matching the rule id characters '0' to '2' that
    // setUserPrivilege accepts.
    KN_RETURN_VAL_IF_FAIL(id < 3, KN_USER_INTERNAL_ERROR);
    // Logs the refusal with its ErrorCodeStr text; code must be in firstError to lastError.
    auto refuse = [&](int code) {
        kestrelon_log("Set user rule failed. id: %c, ipv4: %s, ipv6: %s, mac: "
                      "%s, validTime: %s, openflag: %c, reason: %s",
                      '0' + id, ipv4.c_str(), ipv6.c_str(), mac.c_str(),
                      validTime.c_str(), openFlag ? '1' : '0',
                      ErrorCodeStr[code - firstError]);
        return code;
    };
    // Each field may be empty, meaning no limit of that kind; a field that is set must pass its
    // check.
    if (!ipv4.empty() && !validIpv4Rule(ipv4))
    {
        return refuse(KN_USER_PARAMETER_IP_ERROR);
    }
    if (!mac.empty() && !macVerify(mac))
    {
        return refuse(KN_USER_PARAMETER_MAC_ERROR);
    }
    if (!validTime.empty() && !validValidity(validTime))
    {
        return refuse(KN_USER_PARAMETER_TIME_ERROR);
    }
    if (!ipv6.empty() && !validIpv6Rule(ipv6))
    {
        return refuse(KN_USER_PARAMETER_IP_ERROR);
    }
    makeUserFolder();
    userRule rule;
    rule.id = id;
    rule.ipv4 = ipv4;
    rule.mac = mac;
    rule.validTime = validTime;
    rule.openFlag = openFlag;
    rule.ipv6 = ipv6;
    try
    {
        // Writes the staged copy through modifyLineData, replacing any earlier line of this id.
        rule.writeRule2File();
    }
    catch (const std::exception& e)
    {
        kn::access::reportException("setUserRule", e);
        kestrelon_log("Set user rule failed. id: %d, ipv4: %s, ipv6: %s, mac: "
                      "%s, validTime: %s, openflag: %d, reason: %s",
                      id, ipv4.c_str(), ipv6.c_str(), mac.c_str(),
                      validTime.c_str(), openFlag ? 1 : 0, "WRITE FILE FAILED");
        return KN_USER_WRITE_FILE_FAILED;
    }
    kestrelon_log("Set user rule successful. id: %d, ipv4: %s, ipv6: %s, mac: "
                  "%s, validTime: %s, openflag: %d",
                  id, ipv4.c_str(), ipv6.c_str(), mac.c_str(),
                  validTime.c_str(), openFlag ? 1 : 0);
    return 0;
}

// Validates the user name, rule ids and privilege bits, and stages the user's line; updateFile
// commits it.
int setUserPrivilege(const std::string& user, const std::string& privilege,
                     const std::string& ruleIds)
{
    dropLeftover(KN_USER_PRIVILEGE_FILE);
    auto refuse = [&](int code) {
        kestrelon_log("Set user privilege faile. username: %s, privilege: %s, "
                      "ruleid: %s, reason: %s",
                      kn::blankedControls(user).c_str(), privilege.c_str(),
                      ruleIds.c_str(), ErrorCodeStr[code - firstError]);
        return code;
    };
    // A name that would break the line apart is no user name.
    if (user.empty() || user.find_first_of(",\r\n") != std::string::npos)
    {
        return refuse(KN_USER_INTERNAL_ERROR);
    }
    // An empty list is accepted and leaves the user with no rules; each character names one rule,
    // checked in order at login.
    for (char id : ruleIds)
    {
        if (id < '0' || id > '2')
        {
            return refuse(KN_USER_PARAMETER_RULEID_ERROR);
        }
    }
    std::bitset<privilegeBits> bits;
    try
    {
        // A shorter text fills the low bits: "101" sets bits 0 and 2, granting interfaces 0 and 2.
        if (privilege.size() > privilegeBits)
        {
            throw std::invalid_argument("privilege longer than 12 bits");
        }
        bits = std::bitset<privilegeBits>(privilege);
    }
    catch (const std::exception& e)
    {
        std::cerr << e.what() << std::endl;
        return refuse(KN_USER_PARAMETER_PRIVILEGE_ERROR);
    }
    makeUserFolder();
    userPrivilege line;
    line.userName = user;
    line.privilege = bits;
    line.ruleId = ruleIds;
    try
    {
        // Replaces any earlier line of this user in the staged copy.
        line.writeRule2File();
    }
    catch (const std::exception& e)
    {
        kn::access::reportException("setUserPrivilege", e);
        return refuse(KN_USER_WRITE_FILE_FAILED);
    }
    kestrelon_log(
        "Set user privilege successed. username: %s, privilege: %s, ruleid: %s",
        kn::blankedControls(user).c_str(), privilege.c_str(), ruleIds.c_str());
    return 0;
}
