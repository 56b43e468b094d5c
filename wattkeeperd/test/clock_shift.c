// Preloaded into a daemon under test: runs its steady and wall clocks faster
// and steps its wall clock alone, as a file says.
//
// CLOCK_SHIFT_FILE names a file of two numbers, "RATE OFFSET": from the
// moment the file is seen to change, both clocks run RATE times as fast as
// the real ones, and the wall clock is OFFSET seconds from where it would
// be. The steady clock never goes back; the file is looked at again once
// every 50 ms of real time. Replace the file by a rename, never in place.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

typedef int (*ClockGetTime)(clockid_t, struct timespec*);

static const long long second = 1000000000LL;
static const long long lookEvery = 50000000LL;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static ClockGetTime realClock;
static long long rate = 1;
static long long offset;
// Real and shifted steady time when the rate last changed.
static long long baseReal = -1;
static long long baseShifted;
static long long nextLook;

static long long toNs(const struct timespec* ts)
{
    return (long long)ts->tv_sec * second + ts->tv_nsec;
}

static void fromNs(long long ns, struct timespec* ts)
{
    ts->tv_sec = (time_t)(ns / second);
    ts->tv_nsec = (long)(ns % second);
    if (ts->tv_nsec < 0)
    {
        ts->tv_nsec += second;
        ts->tv_sec -= 1;
    }
}

// Takes a new rate and offset from the file, if it holds them.
static void look(long long now)
{
    const char* path = getenv("CLOCK_SHIFT_FILE");
    if (path == NULL)
    {
        return;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return;
    }
    char text[64];
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0)
    {
        return;
    }
    text[n] = '\0';
    char* end = NULL;
    long long newRate = strtoll(text, &end, 10);
    long long newOffset = strtoll(end, NULL, 10);
    if (newRate < 1)
    {
        return;
    }
    if (newRate != rate)
    {
        baseShifted += (now - baseReal) * rate;
        baseReal = now;
        rate = newRate;
    }
    offset = newOffset;
}

int clock_gettime(clockid_t id, struct timespec* ts)
{
    if (realClock == NULL)
    {
        union
        {
            void* object;
            ClockGetTime function;
        } next = {dlsym(RTLD_NEXT, "clock_gettime")};
        realClock = next.function;
    }
    if (id != CLOCK_MONOTONIC && id != CLOCK_REALTIME)
    {
        return realClock(id, ts);
    }
    struct timespec mono;
    if (realClock(CLOCK_MONOTONIC, &mono) != 0)
    {
        return -1;
    }
    const long long now = toNs(&mono);
    pthread_mutex_lock(&lock);
    if (baseReal < 0)
    {
        baseReal = now;
        baseShifted = now;
    }
    if (now >= nextLook)
    {
        look(now);
        nextLook = now + lookEvery;
    }
    const long long shifted = baseShifted + (now - baseReal) * rate;
    const long long wallShift = shifted - now + offset * second;
    pthread_mutex_unlock(&lock);
    if (id == CLOCK_MONOTONIC)
    {
        fromNs(shifted, ts);
        return 0;
    }
    struct timespec wall;
    if (realClock(CLOCK_REALTIME, &wall) != 0)
    {
        return -1;
    }
    fromNs(toNs(&wall) + wallShift, ts);
    return 0;
}
