// Times broken down in UTC with the civil calendar of <chrono>.
#include "sel/utc-fields.hpp"

#include <chrono>

namespace kn::sel
{

// Splits the seconds into a whole day and the time within that day. Both parts come from
// std::chrono, so the result never goes through the range of time_t.
struct tm utcFields(int64_t time)
{
    using namespace std::chrono;
    const sys_seconds at{seconds{time}};
    // floor rounds toward the earlier day rather than toward zero. A time before the epoch, such
    // as -1, therefore falls on 1969-12-31 with the clock at 23:59:59, not on a negative clock.
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss clock{at - day};
    struct tm fields
    {};
    fields.tm_year = static_cast<int>(date.year()) - 1900;
    fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    fields.tm_hour = static_cast<int>(clock.hours().count());
    fields.tm_min = static_cast<int>(clock.minutes().count());
    fields.tm_sec = static_cast<int>(clock.seconds().count());
    fields.tm_wday = static_cast<int>(weekday{day}.c_encoding());
    // Days since 1 January of the same year. For 29 February that is 31 + 28 = 59.
    fields.tm_yday =
        static_cast<int>((day - sys_days{date.year() / January / 1}).count());
    fields.tm_zone = "GMT";
    return fields;
}

} // namespace kn::sel
