// Redfish event posts to the subscribers of the main segment.
#include "libkn/redfish.h"

#include "libkn/conf.h"
#include "libkn/misc.h"
#include "libkn/shm.h"

#include "core/byte_order.hpp"
#include "core/descriptor.hpp"
#include "core/file_io.hpp"
#include "core/spawn.hpp"
#include "sel/sel-tables.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

// These checks pin the packed layout of a subscription slot in the shared segment, so a moved or
// padded field stops the build rather than misreading the segment. The offset gaps leave token at
// most 64 bytes and destination at most 256, and each filter spans 128 bytes.
static_assert(sizeof(event_subscription) == KN_SHM_SUBSCRIPTION_SIZE);
static_assert(offsetof(event_subscription, token) == 3);
static_assert(offsetof(event_subscription, destination) == 67);
static_assert(offsetof(event_subscription, no_message_filter) == 323);
static_assert(offsetof(event_subscription, generic_filter) == 325);
static_assert(offsetof(event_subscription, specific_filter) == 453);
static_assert(offsetof(event_subscription, sensor_select) == 581);
// The event record's offsets must equal the KN_EVENT_* constants, because le32 reads the 32-bit
// fields through those constants rather than through the members.
static_assert(sizeof(event_info) == KN_SHM_EVENT_INFO_SIZE);
static_assert(offsetof(event_info, neName) == KN_EVENT_NE_NAME);
static_assert(offsetof(event_info, objectUID) == KN_EVENT_OBJECT_UID);
static_assert(offsetof(event_info, objectName) == KN_EVENT_OBJECT_NAME);
static_assert(offsetof(event_info, objectType) == KN_EVENT_OBJECT_TYPE);
static_assert(offsetof(event_info, EventId) == KN_EVENT_ID);
static_assert(offsetof(event_info, EventTimestamp) == KN_EVENT_TIMESTAMP);
static_assert(offsetof(event_info, Severity) == KN_EVENT_SEVERITY);
static_assert(offsetof(event_info, alarmStatus) == KN_EVENT_ALARM_STATUS);

namespace
{

constexpr const char* guidFile = "/var/run/obmcinfo/GUID";
constexpr const char* fruInfoFile = "/var/run/obmcinfo/fruinfo";
// curl keeps the subscribers' cookies here, in the caller's folder.
constexpr const char* cookieJar = "cjar";
// A jar larger than 64 KiB is emptied by limitCookieJar before the next post.
constexpr off_t cookieJarLimit = off_t{64} * 1024;
// This problem id is sent when no event table row matches the message.
constexpr uint32_t noProblem = 0xFFFFFFFF;
// Codes from eventThreshold through lastGenericEvent, and eventSensorSpecific, are the type codes
// that check_event_subscription_type counts as alerts.
constexpr uint8_t eventThreshold = 0x01;
constexpr uint8_t lastGenericEvent = 0x0C;
constexpr uint8_t eventSensorSpecific = 0x6F;

// The array is indexed by bit number of a subscription's event type mask: bit 0 is StatusChange
// and bit 4 is Alert, and bits 5 to 7 name nothing.
constexpr std::array<const char*, 5> eventTypeNames = {
    "StatusChange", "ResourceUpdated", "ResourceAdded", "ResourceRemoved",
    "Alert"};

template <size_t N>
std::string fieldText(const char (&field)[N])
{
    // The copy stops at the first NUL, or after all N bytes when there is none, so a field filled
    // to its end is never read past.
    return std::string(field, strnlen(field, N));
}

// A 32-bit field of the event record, which lies at any address (the
// record is packed, and the segment places it at an odd offset).
uint32_t le32(const event_info* info, size_t offset)
{
    // The bytes are assembled one at a time, least significant first, so a field at an odd address
    // is never read through a misaligned uint32_t.
    return kn::getLe32(reinterpret_cast<const uint8_t*>(info) + offset);
}

// The length of the well-formed UTF-8 sequence that starts text (at least
// one byte long), or 0 when it is not one: a stray continuation byte, an
// overlong form, a surrogate, a code point above U+10FFFF, a cut sequence.
size_t utf8Sequence(std::string_view text)
{
    // Callers always pass at least one byte, so at(0) is in range; the size check below guards the
    // later bytes.
    auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 could only encode ASCII values in two bytes, which is an overlong form, so
    // two-byte leads start at C2.
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        length = 2;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        // After E0 the second byte must be A0 or above, or the form is overlong; after ED it must
        // be at most 9F, or it would encode a surrogate from U+D800 to U+DFFF.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        // After F0 the second byte starts at 90 to exclude overlong forms; after F4 it stops at
        // 8F, which caps the code point at U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    // Continuation bytes, F5 to FF and ASCII all leave length 0. The size test runs before at(1),
    // so a lone E2 at the end of the text fails without reading past it.
    if (length == 0 || text.size() < length || at(1) < low || at(1) > high)
    {
        return 0;
    }
    // The third and fourth bytes need only be continuation bytes, 80 to BF.
    for (size_t i = 2; i < length; ++i)
    {
        if (at(i) < 0x80 || at(i) > 0xBF)
        {
            return 0;
        }
    }
    return length;
}

// The text as a JSON string, quotes included. Bytes that are not UTF-8
// become U+FFFD, so that strict readers still take the event.
std::string jsonString(std::string_view text)
{
    std::string quoted = "\"";
    for (size_t i = 0; i < text.size();)
    {
        const char c = text[i];
        auto byte = static_cast<unsigned char>(c);
        size_t length = 1;
        // Only the quote and the backslash need a backslash; 0x7F and the other printable ASCII
        // pass unchanged, since JSON escapes only controls below 0x20.
        if (c == '"' || c == '\\')
        {
            quoted += '\\';
            quoted += c;
        }
        else if (byte < 0x20)
        {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", byte);
            quoted += escape;
        }
        else if (byte < 0x80)
        {
            quoted += c;
        }
        else if ((length = utf8Sequence(text.substr(i))) != 0)
        {
            // A valid sequence is copied whole, and length then skips all of its bytes.
            quoted.append(text.substr(i, length));
        }
        else
        {
            // One bad byte becomes one U+FFFD and the scan resumes at the next byte, so a valid
            // sequence right after a stray byte is still kept.
            quoted += "\\ufffd";
            length = 1;
        }
        i += length;
    }
    return quoted + "\"";
}

std::string hex(uint32_t value, int digits)
{
    char text[16];
    // The value is zero-padded to the given number of hex digits after 0x, so hex(0x1A, 8) gives
    // 0x0000001a.
    std::snprintf(text, sizeof(text), "0x%0*x", digits, value);
    return text;
}

bool isWebAddress(std::string_view url)
{
    return strncasecmp(url.data(), "http://", 7) == 0 ||
           strncasecmp(url.data(), "https://", 8) == 0;
}

// Whether the message holds the text of a filter row; filter bytes past
// the table's rows name nothing.
bool filtered(const uint8_t (&filter)[128],
              std::span<const sel_event_row> table, const char* message)
{
    for (uint8_t b : filter)
    {
        // Filter bytes are 1-based row numbers and 0 marks an empty slot: byte 3 tests whether
        // table[2].text occurs anywhere in the message.
        if (b != 0 && static_cast<size_t>(b - 1) < table.size() &&
            std::strstr(message, table[b - 1].text) != nullptr)
        {
            return true;
        }
    }
    return false;
}

// Every post loads and rewrites the whole jar, and subscribers may send
// any number of cookies: a jar grown past the limit starts afresh.
void limitCookieJar()
{
    // The open has no O_CREAT, so a missing jar is left for curl to create. O_NOFOLLOW refuses a
    // link in the jar's place, and O_NONBLOCK keeps a FIFO from stalling the open.
    kn::Descriptor fd(
        ::open(cookieJar, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st
    {};
    if (fd.isOpen() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size > cookieJarLimit)
    {
        ::ftruncate(fd.get(), 0);
    }
}

} // namespace

int send_event_subscriptions(void* base, const uint8_t* record,
                             const char* message)
{
    if (base == nullptr || record == nullptr || message == nullptr)
    {
        return -1;
    }
    auto* shm = static_cast<uint8_t*>(base);
    // base is the start of the shared segment; the event record and the subscription slots lie at
    // fixed offsets from it.
    auto* info = reinterpret_cast<event_info*>(shm + KN_SHM_EVENT_INFO_OFFSET);
    for (std::size_t i = 0; i < KN_SHM_SUBSCRIPTION_COUNT; ++i)
    {
        event_subscription subscription;
        // Each slot is copied into a local struct, so the checks and the post read an aligned copy
        // rather than the packed segment bytes.
        std::memcpy(&subscription,
                    shm + KN_SHM_SUBSCRIPTION_OFFSET +
                        KN_SHM_SUBSCRIPTION_SIZE * i,
                    sizeof(subscription));
        // Unused slots are skipped, and results of the posts are not collected, so non-null
        // arguments always give 0.
        if (subscription.in_use != 0 &&
            check_event_subscription_active(subscription, record, message) == 1)
        {
            send_curl_message(&subscription, message, info);
        }
    }
    return 0;
}

int check_event_subscription_active(event_subscription subscription,
                                    const uint8_t* record, const char* message)
{
    if (record == nullptr || message == nullptr)
    {
        return 0;
    }
    // An all_sensors value of 1 accepts every sensor. Otherwise byte 11 of the record indexes
    // sensor_select, and a zero entry there drops the event.
    if (subscription.all_sensors != 1 &&
        subscription.sensor_select[record[11]] == 0)
    {
        return 0;
    }
    if (check_event_subscription_type(subscription.event_types, record) < 0)
    {
        return 0;
    }
    // The message filters exclude events: a message containing the text of any listed generic or
    // specific row is dropped, unless no_message_filter is 1.
    if (subscription.no_message_filter != 1 &&
        (filtered(subscription.generic_filter, kn::sel::genericEvents(),
                  message) ||
         filtered(subscription.specific_filter, kn::sel::specificEvents(),
                  message)))
    {
        return 0;
    }
    return 1;
}

int check_event_subscription_type(uint8_t mask, const uint8_t* record)
{
    if (record == nullptr)
    {
        return -1;
    }
    // The top bit of byte 12 is masked off, leaving the type code. An alert code passes only a
    // mask holding the alert bit; any other code passes a mask holding any of the four status or
    // resource bits.
    uint8_t type = record[12] & 0x7F;
    bool alertKind = (type >= eventThreshold && type <= lastGenericEvent) ||
                     type == eventSensorSpecific;
    uint8_t wanted = alertKind ? KN_EVENT_TYPE_ALERT
                               : KN_EVENT_TYPE_STATUS_CHANGE |
                                     KN_EVENT_TYPE_RESOURCE_UPDATED |
                                     KN_EVENT_TYPE_RESOURCE_ADDED |
                                     KN_EVENT_TYPE_RESOURCE_REMOVED;
    return (mask & wanted) != 0 ? 0 : -1;
}

int send_curl_message(const event_subscription* subscription,
                      const char* message, event_info* info)
{
    if (subscription == nullptr || message == nullptr || info == nullptr)
    {
        return -1;
    }
    std::string token = fieldText(subscription->token);
    std::string url = fieldText(subscription->destination);
    // The token goes into a header line, where a CR or LF would start extra header lines, so such
    // a token aborts the post.
    if (url.empty() || !isWebAddress(url) ||
        token.find_first_of("\r\n") != std::string::npos)
    {
        return -1;
    }

    // The buffer must start empty, because eventtypeToStr appends with strcat.
    char types[KN_EVENT_TYPES_TEXT_SIZE] = "";
    eventtypeToStr(subscription->event_types, types);
    uint32_t problemId = noProblem;
    char problem[KN_SPECIFIC_PROBLEM_SIZE] = "";
    // getspecificProblem sets both outputs itself, and it keeps its defaults when no row matches.
    getspecificProblem(message, &problemId, problem);
    // info points into the shared segment, so the GUID and asset tag are written into the
    // segment's event record itself.
    getUIDandAssetTag(info->neUID, sizeof(info->neUID), info->neName,
                      sizeof(info->neName));

    // The message is cut at KN_EVENT_MESSAGE_MAX bytes. A UTF-8 sequence split by the cut leaves a
    // lone lead byte, which jsonString turns into U+FFFD.
    std::string_view text(message, strnlen(message, KN_EVENT_MESSAGE_MAX));
    // Every text value goes through jsonString. alarmStatus is sent as a bare number, EventId and
    // specificProblemID as eight-digit hex strings, and objectUID with two digits, so 5 becomes
    // 0x05.
    std::string body =
        "{\"Events\":[{\"EventType\":" + jsonString(types) +
        ",\"EventId\":" + jsonString(hex(le32(info, KN_EVENT_ID), 8)) +
        ",\"EventTimestamp\":" + jsonString(fieldText(info->EventTimestamp)) +
        ",\"Severity\":" + jsonString(fieldText(info->Severity)) +
        ",\"Message\":" + jsonString(text) +
        ",\"Oem\":{\"Kestrelon\":{\"specificProblemID\":" +
        jsonString(hex(problemId, 8)) +
        ",\"specificProblem\":" + jsonString(problem) + ",\"alarmStatus\":" +
        std::to_string(le32(info, KN_EVENT_ALARM_STATUS)) +
        ",\"neUID\":" + jsonString(fieldText(info->neUID)) +
        ",\"neName\":" + jsonString(fieldText(info->neName)) +
        ",\"neType\":\"server\",\"objectUID\":" +
        jsonString(hex(info->objectUID, 2)) +
        ",\"objectName\":" + jsonString(fieldText(info->objectName)) +
        ",\"objectType\":" + jsonString(fieldText(info->objectType)) + "}}}]}";

    // No settings of the caller's own reach curl (-q, honoured only as the
    // first argument), nothing of the reply reaches the caller's output
    // (-s, -o), and the URL is one address, never a pattern of many
    // (--globoff).
    limitCookieJar();
    // --max-time 5 bounds each post, and --proto limits curl to the same two schemes that
    // isWebAddress allows. The result of spawnWait for this run is returned as is.
    return kn::spawnWait({"curl",
                          "-q",
                          "-s",
                          "-o",
                          "/dev/null",
                          "--globoff",
                          "-c",
                          cookieJar,
                          "-b",
                          cookieJar,
                          "-k",
                          "-H",
                          "Content-Type:application/json",
                          "-H",
                          "X-Auth-Token:" + token,
                          "--max-time",
                          "5",
                          "-X",
                          "POST",
                          "--proto",
                          "=http,https",
                          "--url",
                          url,
                          "-d",
                          body});
}

char* eventtypeToStr(uint8_t mask, char* out)
{
    if (out == nullptr)
    {
        return nullptr;
    }
    std::string names;
    // Names are joined with commas in bit order, so mask 0x11 gives StatusChange,Alert and mask 0
    // appends nothing.
    for (size_t bit = 0; bit < eventTypeNames.size(); ++bit)
    {
        if ((mask >> bit & 1) != 0)
        {
            names += names.empty() ? "" : ",";
            names += eventTypeNames[bit];
        }
    }
    std::strcat(out, names.c_str());
    return out;
}

void getspecificProblem(const char* message, uint32_t* id, char* text)
{
    if (id == nullptr || text == nullptr)
    {
        return;
    }
    *id = noProblem;
    // The defaults are set first, so a null message or a message matching no row leaves id at
    // noProblem and text at Unknown Problem.
    kn::copyText(text, KN_SPECIFIC_PROBLEM_SIZE, "Unknown Problem");
    if (message == nullptr)
    {
        return;
    }
    const std::span<const sel_event_row> tables[] = {kn::sel::genericEvents(),
                                                     kn::sel::specificEvents(),
                                                     kn::sel::oemEvents()};
    // The tables are searched generic, then specific, then OEM, and the first row whose text
    // occurs in the message wins.
    for (uint32_t kind = 0; kind < std::size(tables); ++kind)
    {
        for (const sel_event_row& row : tables[kind])
        {
            // Rows with code 0 are skipped. The id packs the table number plus one into the top
            // four bits, the code from bit 8 and the offset in the low bits, so a specific-table
            // row with code 0x07 and offset 0x03 gives 0x20000703.
            if (row.code != 0 && std::strstr(message, row.text) != nullptr)
            {
                *id = (kind + 1) << 28 | uint32_t{row.code} << 8 | row.offset;
                kn::copyText(text, KN_SPECIFIC_PROBLEM_SIZE, row.text);
                return;
            }
        }
    }
}

int getUIDandAssetTag(char* guid, int guid_size, char* asset, int asset_size)
{
    // A failed GUID read leaves guid unchanged and does not affect the result, which is only that
    // of the Product Asset Tag lookup in fruInfoFile, split at a colon.
    if (guid != nullptr && guid_size > 0 &&
        read_file_str(guidFile, guid, guid_size) == 0)
    {
        // The line's own break is not part of the GUID.
        guid[std::strcspn(guid, "\r\n")] = '\0';
    }
    return read_conf_value_safe(fruInfoFile, "Product Asset Tag", asset,
                                asset_size, ':');
}
