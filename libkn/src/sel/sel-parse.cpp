// Texts of SEL records and the conversion of sensor readings.
#include "libkn/sel-parse.h"

#include "libkn/back-plane-mgt.h"
#include "libkn/shm.h"

#include "core/byte_order.hpp"
#include "core/file_io.hpp"
#include "sel/sel-tables.hpp"
#include "sel/utc-fields.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

// These asserts fix the packed layouts that the code reads by offset. A row's text starts right
// after its three bytes, and a sensor record is exactly one shared-memory slot wide with its
// fields at these offsets, so the memcpy in ipmi_parse_sel_entry copies one whole record.
static_assert(sizeof(sel_event_row) == 3 + sizeof(const char*));
static_assert(offsetof(sel_event_row, text) == 3);
static_assert(sizeof(sensor_record) == KN_SHM_SENSOR_SIZE);
static_assert(offsetof(sensor_record, r_exponent) == 3);
static_assert(offsetof(sensor_record, m) == 5);
static_assert(offsetof(sensor_record, b) == 7);
static_assert(offsetof(sensor_record, sensor_name) == 44);
static_assert(offsetof(sensor_record, analog_data_format) == 96);
static_assert(offsetof(sensor_record, linearization) == 100);
static_assert(offsetof(sensor_record, sensor_units_1) == 421);
static_assert(offsetof(sensor_record, base_unit) == 422);

namespace
{

// Record type 0xF0 makes render return -1 with nothing appended. Types below firstUntimedType
// carry a timestamp at bytes 3 to 6, and types from 0xE0 up print no time.
constexpr uint8_t recordTypeSkipped = 0xF0;
constexpr uint8_t firstUntimedType = 0xE0;
constexpr uint8_t eventThreshold = 0x01;
constexpr uint8_t eventDevicePresence = 0x08;
constexpr uint8_t eventSensorSpecific = 0x6F;
constexpr uint8_t sensorMemory = 0x0C;
constexpr uint8_t sensorDriveSlot = 0x0D;
constexpr uint8_t sensorCable = 0x1B;
constexpr uint8_t sensorVersionChange = 0x2B;
constexpr uint8_t sensorFruState = 0x2C;
constexpr size_t pieceSize = 512;
// Room of objectName, objectType and EventTimestamp (terminator included).
constexpr size_t eventTextSize = 32;
// Allocated beyond a description's text, for callers that append to it.
constexpr size_t descriptionSlack = 176;

// Appends one formatted piece, never more than pieceSize - 1 characters.
KN_PRINTF(2, 3) void append(char* out, const char* format, ...)
{
    // out must already hold a terminated string with room for the piece, because strcat does not
    // check it. A longer result is cut to pieceSize - 1 characters. An empty result or a
    // formatting error appends nothing.
    char piece[pieceSize];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(piece, sizeof(piece), format, args);
    va_end(args);
    if (length > 0)
    {
        std::strcat(out, piece);
    }
}

// The field's text up to its terminator or its end.
std::string fieldText(const char* field, size_t size)
{
    // strnlen bounds the scan, so a field with no terminator yields all size bytes.
    return std::string(field, strnlen(field, size));
}

// Stores text in a field of size bytes: at most size - 1 characters, the
// rest zero.
void storeField(uint8_t* field, size_t size, std::string_view text)
{
    // size must be at least 1. The zero fill makes the text terminated and clears what a longer
    // earlier text left behind.
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// Multi-byte fields of a sensor record, wherever they lie.
uint16_t multiplier(const sensor_record& sensor)
{
    // Copying through a byte array reads m without needing alignment; the asserts put it at odd
    // offset 5.
    uint8_t bytes[2];
    std::memcpy(bytes, &sensor.m, sizeof(bytes));
    return kn::getLe16(bytes);
}

// Reads a four-byte field through bytes in the same way and takes the result as signed.
int32_t signedField(const int32_t& field)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &field, sizeof(bytes));
    return static_cast<int32_t>(kn::getLe32(bytes));
}

/** A reading byte as a signed 8-bit value: 0x80 and above are negative. */
int signedByte(uint8_t raw)
{
    // For example, 0xFE gives 254 - 256 = -2, and 0x7F stays 127.
    return raw < 0x80 ? raw : raw - 0x100;
}

// The first four bytes of b give the low 32 bits and the next four the high 32 bits. Those 64 bits
// are then taken as a double.
double offsetB(const sensor_record& sensor)
{
    uint8_t bytes[8];
    std::memcpy(bytes, &sensor.b, sizeof(bytes));
    uint64_t bits =
        uint64_t{kn::getLe32(bytes)} | uint64_t{kn::getLe32(bytes + 4)} << 32;
    return std::bit_cast<double>(bits);
}

uint32_t timestamp(const uint8_t* record)
{
    return kn::getLe32(record + 3);
}

// 0 decimals for a whole value, else 2.
int precision(double value)
{
    return value == std::trunc(value) ? 0 : 2;
}

// What ipmi_parse_sel_entry and web_parse_sel_entry share; event
// receives the event record's texts (NULL: not stored).
int render(const uint8_t* record, const sensor_record& sensor, char* out,
           uint8_t* event)
{
    // Appends to out, in order: the time, the type name, the sensor name or number, the
    // description, the direction and a detail chosen by event type. It returns 0, or -1 only for
    // the skipped type.
    const uint8_t type = record[2];
    if (type == recordTypeSkipped)
    {
        return -1;
    }
    const uint8_t sensorType = record[10];
    const uint8_t number = record[11];
    // Bit 7 of byte 12 is the direction flag read for "Asserted"/"Deasserted", so the event type
    // keeps only the low seven bits.
    const uint8_t eventType = record[12] & 0x7F;
    const uint8_t data1 = record[13];
    const uint8_t data2 = record[14];
    const uint8_t data3 = record[15];

    if (type < firstUntimedType)
    {
        uint32_t raw = timestamp(record);
        // The unspecified time stays unspecified in every zone.
        uint32_t t = raw == KN_TIMESTAMP_INVALID
                         ? raw
                         : raw - static_cast<uint32_t>(get_time_zone_offset());
        // Only timed records write the event timestamp. The clearing in ipmi_parse_sel_entry
        // therefore leaves it empty for untimed ones.
        if (event != nullptr)
        {
            storeField(event + KN_EVENT_TIMESTAMP, eventTextSize,
                       ipmi_timestamp_fmt(t, "%Y-%m-%dT%X%Z:00"));
        }
        // The form is chosen on raw, not t, so the zone shift cannot move a record from one form
        // to the other.
        if (raw < KN_TIMESTAMP_SPECIAL)
        {
            append(out, " Pre-Init  %010d ", static_cast<int32_t>(t));
        }
        else
        {
            // If t is the invalid time, both helpers return null without writing, so the empty
            // initialisers are what gets printed.
            char date[KN_TIMESTAMP_TEXT_SIZE] = "";
            char time[KN_TIMESTAMP_TEXT_SIZE] = "";
            ipmi_timestamp_date(t, date);
            ipmi_timestamp_time(t, time);
            append(out, "%s  %s  ", date, time);
        }
    }

    // ipmi_get_sensor_type writes "Unknown" for codes past its table.
    char typeName[KN_SENSOR_TYPE_SIZE];
    ipmi_get_sensor_type(sensorType, typeName);
    append(out, "%s", typeName);
    if (event != nullptr)
    {
        storeField(event + KN_EVENT_OBJECT_TYPE, eventTextSize, typeName);
    }

    std::string name =
        fieldText(sensor.sensor_name, sizeof(sensor.sensor_name));
    // FRU-state sensors are always shown by number, even when named, and never store an object
    // name.
    if (sensorType == sensorFruState)
    {
        append(out, " ID = %d ", number);
    }
    else if (!name.empty())
    {
        append(out, " %s", name.c_str());
        if (event != nullptr)
        {
            storeField(event + KN_EVENT_OBJECT_NAME, eventTextSize, name);
        }
    }
    else if (number != 0)
    {
        append(out, " #0x%02x", number);
    }

    // The description comes from calloc or is null. It is freed once copied into out.
    char* description = nullptr;
    ipmi_get_event_desc(record, &description);
    append(out, "  %s  ", description != nullptr ? description : "");
    std::free(description);

    append(out, "%s", (record[12] & 0x80) == 0 ? "Asserted" : "Deasserted");

    if (eventType == eventThreshold)
    {
        // In data1, bits 7-6 equal to 1 mean data2 holds the reading, bits 5-4 equal to 1 mean
        // data3 holds the threshold, and bit 0 picks ">" over "<". For example, 0x51 gives both
        // values and ">".
        bool hasReading = (data1 >> 6 & 3) == 1;
        bool hasThreshold = (data1 >> 4 & 3) == 1;
        // Without a reading, the text shows "Reading 0".
        double reading =
            hasReading ? sdr_convert_sensor_reading(sensor, data2) : 0.0;
        append(out, "  Reading %.*f", precision(reading), reading);
        if (hasThreshold)
        {
            double threshold = sdr_convert_sensor_reading(sensor, data3);
            char unit[KN_UNIT_TEXT_SIZE];
            // Bit 0 of sensor_units_1 is the percentage flag and bits 2-1 are the modifier type.
            ipmi_sdr_get_unit_string(sensor.sensor_units_1 & 1,
                                     sensor.sensor_units_1 >> 1 & 3,
                                     sensor.base_unit, sensor.base_unit, unit);
            append(out, " %s Threshold %.*f %s", (data1 & 1) != 0 ? ">" : "<",
                   precision(threshold), threshold, unit);
        }
    }
    else if (eventType == eventSensorSpecific)
    {
        // When data1 bits 5-4 equal 2, data3 packs the CPU in its low nibble and the DIMM in its
        // high nibble. For example, 0x31 prints "CPU 1 DIMM 3".
        if (sensorType == sensorMemory && number == 0 && (data1 >> 4 & 3) == 2)
        {
            append(out, "  CPU %d DIMM %d", data3 & 0x0F, data3 >> 4);
        }
        else if (sensorType == sensorDriveSlot)
        {
            append(out,
                   data1 == 0x05 ? "  Virtual Drive %d" : "  Driver Slot %d",
                   data2);
        }
        else if (sensorType == sensorVersionChange)
        {
            append(out, "  (ID = %d)", data3);
        }
    }
    else if (eventType == eventDevicePresence)
    {
        if (sensorType == sensorDriveSlot)
        {
            // Zones past the table's rows are shown as its first row.
            unsigned zone = data2 >> 4;
            // The high nibble of data2 picks the model row. Its low nibble is printed as ZONE and
            // data3's low seven bits as SLOT. For example, data2 0x23 with data3 0x85 uses row 2
            // and prints "ZONE 3 SLOT 5".
            std::string model = kn::rowText(
                bpHddLocateName[zone < KN_HDD_LOCATE_ROWS ? zone : 0]);
            append(out, "  %s ZONE %d SLOT %d", model.c_str(), data2 & 0x0F,
                   data3 & 0x7F);
        }
        else if (sensorType == sensorCable)
        {
            append(out, "  NIC %d PORT %d", data3, data2);
        }
    }
    return 0;
}

// Events that are not sensor-specific use the generic table. Sensor-specific ones use the OEM
// table for sensor types 0xC0 to 0xEF and the specific table otherwise.
std::span<const sel_event_row> tableFor(uint8_t sensorType, uint8_t eventType)
{
    if (eventType != eventSensorSpecific)
    {
        return kn::sel::genericEvents();
    }
    return sensorType >= 0xC0 && sensorType <= 0xEF ? kn::sel::oemEvents()
                                                    : kn::sel::specificEvents();
}

} // namespace

// Returns -1 for any null pointer. Otherwise it takes the sensor record from its shared-memory
// slot, found at KN_SHM_SENSOR_OFFSET plus number slots (number 3 lies three slot sizes in), and
// writes the event texts into shared memory.
int ipmi_parse_sel_entry(const uint8_t* record, int /*unused*/, void* base,
                         char* out)
{
    if (record == nullptr || out == nullptr || base == nullptr)
    {
        return -1;
    }
    auto* shm = static_cast<uint8_t*>(base);
    const uint8_t number = record[11];
    // The record of sensor 255 would lie in the FRU table: it reads as
    // empty.
    sensor_record sensor{};
    if (number < KN_SHM_SENSOR_COUNT)
    {
        std::memcpy(&sensor,
                    shm + KN_SHM_SENSOR_OFFSET +
                        KN_SHM_SENSOR_SIZE * std::size_t{number},
                    sizeof(sensor));
    }
    uint8_t* event = shm + KN_SHM_EVENT_INFO_OFFSET;
    // The UID and the cleared fields are written even for a skipped record, which then returns -1.
    // The object type is not cleared here because render writes it for every record it does not
    // skip.
    event[KN_EVENT_OBJECT_UID] = number;
    // Only this record's texts: an unnamed sensor or an untimed record
    // leaves these empty, not as the previous event left them.
    std::memset(event + KN_EVENT_OBJECT_NAME, 0, eventTextSize);
    std::memset(event + KN_EVENT_TIMESTAMP, 0, eventTextSize);
    return render(record, sensor, out, event);
}

// Takes the sensor record by value and touches no shared memory; render gets no event area.
int web_parse_sel_entry(const uint8_t* record, int /*unused*/,
                        sensor_record sensor, char* out)
{
    if (record == nullptr || out == nullptr)
    {
        return -1;
    }
    return render(record, sensor, out, nullptr);
}

// Format 0 reads raw as unsigned, 1 as one's complement and 2 as two's complement. For example,
// 0xFE becomes -2 + 1 = -1 under format 1 and -2 under format 2. Any other format returns 0.
double sdr_convert_sensor_reading(sensor_record sensor, uint8_t raw)
{
    double x = 0.0;
    switch (signedField(sensor.analog_data_format))
    {
        case 0:
            x = raw;
            break;
        case 1:
        {
            int value = signedByte(raw);
            x = value < 0 ? value + 1 : value;
            break;
        }
        case 2:
            x = signedByte(raw);
            break;
        default:
            return 0.0;
    }
    // y = (M * x + B) * 10^R. For example, raw 100 with M 2, B 5 and R 0 gives 205.
    double product =
        static_cast<double>(multiplier(sensor) * static_cast<int64_t>(x));
    double y = (product + offsetB(sensor)) *
               std::pow(10.0, static_cast<double>(sensor.r_exponent));
    // The low seven bits choose the function applied to y. Zero and any value above 11 return y
    // unchanged, and case 3 is log base 2 taken as a ratio of natural logs.
    switch (signedField(sensor.linearization) & 0x7F)
    {
        case 1:
            return std::log(y);
        case 2:
            return std::log10(y);
        case 3:
            return std::log(y) / std::log(2.0);
        case 4:
            return std::exp(y);
        case 5:
            return std::pow(10.0, y);
        case 6:
            return std::pow(2.0, y);
        case 7:
            return 1.0 / y;
        case 8:
            return y * y;
        case 9:
            return y * y * y;
        case 10:
            return std::sqrt(y);
        case 11:
            return std::cbrt(y);
        default:
            return y;
    }
}

// out must hold KN_UNIT_TEXT_SIZE bytes, and longer text is cut. Unit codes past the table print
// "invalid". For example, percentage 1 with modifier type 1 gives "% base/modifier", and a base of
// 0 with percentage and any other type gives "percent".
char* ipmi_sdr_get_unit_string(int percentage, uint8_t modifier_type,
                               uint8_t base, uint8_t modifier, char* out)
{
    if (out == nullptr)
    {
        return nullptr;
    }
    auto name = [](uint8_t code) {
        return code < kn::sel::unitCount ? kn::sel::unitNames[code] : "invalid";
    };
    const char* prefix = percentage != 0 ? "% " : "";
    switch (modifier_type)
    {
        case 1:
            std::snprintf(out, KN_UNIT_TEXT_SIZE, "%s%s/%s", prefix, name(base),
                          name(modifier));
            break;
        case 2:
            std::snprintf(out, KN_UNIT_TEXT_SIZE, "%s%s*%s", prefix, name(base),
                          name(modifier));
            break;
        default:
            if (base == 0 && percentage != 0)
            {
                std::snprintf(out, KN_UNIT_TEXT_SIZE, "percent");
            }
            else
            {
                std::snprintf(out, KN_UNIT_TEXT_SIZE, "%s%s", prefix,
                              name(base));
            }
            break;
    }
    return out;
}

// Event types 0x70 to 0x7E get no description. Otherwise the result is the first row for the code
// whose offset equals data1's low nibble and whose data is 0xFF, or equals data2 when data1 bits
// 7-6 are not both zero. The copy has descriptionSlack extra zeroed bytes, and the caller frees
// it. *out stays null when nothing matches or calloc fails.
void ipmi_get_event_desc(const uint8_t* record, char** out)
{
    if (out == nullptr)
    {
        return;
    }
    *out = nullptr;
    if (record == nullptr)
    {
        return;
    }
    const uint8_t eventType = record[12] & 0x7F;
    if (eventType >= 0x70 && eventType <= 0x7E)
    {
        return;
    }
    const uint8_t offset = record[13] & 0x0F;
    const bool dataNamed = (record[13] & 0xC0) != 0;
    for (const sel_event_row* row =
             ipmi_get_first_event_sensor_type(record[10], eventType);
         row != nullptr; row = ipmi_get_next_event_sensor_type(row))
    {
        if (row->offset != offset || row->text == nullptr ||
            !(row->data == 0xFF || (dataNamed && row->data == record[14])))
        {
            continue;
        }
        size_t length = std::strlen(row->text);
        auto* text = static_cast<char*>(
            std::calloc(length + descriptionSlack, sizeof(char)));
        if (text != nullptr)
        {
            std::memcpy(text, row->text, length);
        }
        *out = text;
        return;
    }
}

const sel_event_row* ipmi_get_first_event_sensor_type(uint8_t sensor_type,
                                                      uint8_t event_type)
{
    // Sensor-specific rows are keyed by sensor type and all others by event type; the table is
    // scanned from its start.
    uint8_t code = event_type == eventSensorSpecific ? sensor_type : event_type;
    for (const sel_event_row& row : tableFor(sensor_type, event_type))
    {
        if (row.code == code)
        {
            return &row;
        }
    }
    return nullptr;
}

const sel_event_row* ipmi_get_next_event_sensor_type(const sel_event_row* row)
{
    if (row == nullptr)
    {
        return nullptr;
    }
    // The row's own table is found by comparing addresses. The scan then moves forward within that
    // table to the next row with the same code, skipping rows with other codes. A pointer outside
    // all three tables gives null.
    for (auto table : {kn::sel::genericEvents(), kn::sel::specificEvents(),
                       kn::sel::oemEvents()})
    {
        // Only a row of one of the tables has a next row.
        if (row < table.data() || row >= table.data() + table.size())
        {
            continue;
        }
        for (const sel_event_row* next = row + 1;
             next < table.data() + table.size(); ++next)
        {
            if (next->code == row->code)
            {
                return next;
            }
        }
        return nullptr;
    }
    return nullptr;
}

// Returns 0 whenever out is given and writes at most KN_SENSOR_TYPE_SIZE bytes.
int ipmi_get_sensor_type(uint8_t sensor_type, char* out)
{
    if (out == nullptr)
    {
        return -1;
    }
    const char* name = ipmi_get_generic_sensor_type(sensor_type);
    kn::copyText(out, KN_SENSOR_TYPE_SIZE, name != nullptr ? name : "Unknown");
    return 0;
}

const char* ipmi_get_generic_sensor_type(uint8_t sensor_type)
{
    return sensor_type < kn::sel::sensorTypeCount
               ? kn::sel::sensorTypeNames[sensor_type]
               : nullptr;
}

int ipmi_timestamp_is_valid(uint32_t time)
{
    return time != KN_TIMESTAMP_INVALID ? 1 : 0;
}

int ipmi_timestamp_is_special(uint32_t time)
{
    // The comparison uses the value taken as signed 32-bit.
    return static_cast<int32_t>(time) < KN_TIMESTAMP_SPECIAL ? 1 : 0;
}

int ipmi_strftime(char* out, int size, const char* format, uint32_t time)
{
    // Returns the text's length, or 0 for bad arguments.
    if (out == nullptr || size <= 0 || format == nullptr)
    {
        return 0;
    }
    if (time == KN_TIMESTAMP_INVALID)
    {
        return static_cast<int>(
            kn::copyText(out, static_cast<size_t>(size), "Unknown"));
    }
    struct tm broken
    {};
    // Special times are broken down by kn::sel::utcFields, and others in local time after tzset
    // reads the zone.
    if (static_cast<int32_t>(time) <= KN_TIMESTAMP_SPECIAL)
    {
        broken = kn::sel::utcFields(time);
    }
    else
    {
        // Positive as a signed 32-bit value: fits every time_t.
        time_t when = static_cast<time_t>(time);
        tzset();
        localtime_r(&when, &broken);
    }
    size_t length =
        std::strftime(out, static_cast<size_t>(size), format, &broken);
    // strftime returns 0 when the text does not fit, and the buffer is then undefined, so this
    // leaves an empty string.
    out[length] = '\0';
    return static_cast<int>(length);
}

const char* ipmi_timestamp_fmt(uint32_t time, const char* format)
{
    // The buffer is shared by every call, so each result lasts only until the next call. The
    // callers here copy it out first.
    static char text[KN_TIMESTAMP_TEXT_SIZE];
    ipmi_strftime(text, sizeof(text), format, time);
    return text;
}

char* ipmi_timestamp_date(uint32_t time, char* out)
{
    if (out == nullptr || ipmi_timestamp_is_valid(time) == 0)
    {
        return nullptr;
    }
    // Special times print as "S+" followed by year and day of year, and others in the locale's
    // date form. The invalid time returns null without writing.
    const char* format =
        ipmi_timestamp_is_special(time) != 0 ? "S+ %y/%j" : "%x";
    kn::copyText(out, KN_TIMESTAMP_TEXT_SIZE, ipmi_timestamp_fmt(time, format));
    return out;
}

char* ipmi_timestamp_time(uint32_t time, char* out)
{
    if (out == nullptr || ipmi_timestamp_is_valid(time) == 0)
    {
        return nullptr;
    }
    kn::copyText(out, KN_TIMESTAMP_TEXT_SIZE,
                 ipmi_timestamp_fmt(time, "%X GMT%Z"));
    return out;
}

int get_time_zone_offset(void)
{
    tzset();
    time_t now = std::time(nullptr);
    struct tm local
    {};
    struct tm utc
    {};
    localtime_r(&now, &local);
    gmtime_r(&now, &utc);
    // Only whole hours count, wrapped into -12..12. For example, local 01:00 against UTC 23:00
    // gives 1 - 23 = -22, plus 24, which is 2 hours or 7200. The offset is the current one, not
    // the one at the record's time.
    int hours = local.tm_hour - utc.tm_hour;
    if (hours < -12)
    {
        hours += 24;
    }
    else if (hours > 12)
    {
        hours -= 24;
    }
    return hours * 3600;
}

int get_sensor_unit(int /*unused*/)
{
    // Returns 0 for any argument.
    return 0;
}
