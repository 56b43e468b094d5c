// Times broken down in UTC without time_t.
#pragma once

#include <cstdint>
#include <ctime>

namespace kn::sel
{

// The UTC fields of a time in seconds since the epoch, as gmtime_r gives
// them, also for times that a 32-bit time_t cannot hold: it ends in
// January 2038, and record and file times go on beyond.
struct tm utcFields(int64_t time);

} // namespace kn::sel
