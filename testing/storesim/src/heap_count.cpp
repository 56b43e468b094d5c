// What a stand-in itself holds on the heap, for a benchmark to take out of
// the figures of the process it is loaded into. The stand-in's own calls of
// operator new and delete come here (the linker's --wrap, see meson.build):
// the daemon's allocations, and those made inside libstdc++, are not
// counted. With STORESIM_HEAP naming a file of at least 16 bytes, the live
// byte count is kept in it, mapped shared, as a 64-bit integer at slot
// STORESIM_HEAP_SLOT (0 the storage library, 1 the I2C stand-in).

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#ifndef STORESIM_HEAP_SLOT
#error "STORESIM_HEAP_SLOT must name the stand-in's slot"
#endif

namespace
{

using Count = std::atomic<std::int64_t>;
constexpr std::size_t slots = 2;

std::atomic<std::int64_t> live{0};

/** Maps the slot of the file; null without one. The file is opened with
 *  the system call itself: open() may be the I2C stand-in's, which
 *  allocates. */
Count* mapSlot()
{
    const char* path = std::getenv("STORESIM_HEAP");
    if (path == nullptr)
    {
        return nullptr;
    }
    int fd = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CLOEXEC));
    if (fd < 0)
    {
        return nullptr;
    }
    void* map = ::mmap(nullptr, slots * sizeof(Count), PROT_READ | PROT_WRITE,
                       MAP_SHARED, fd, 0);
    ::syscall(SYS_close, fd);
    if (map == MAP_FAILED)
    {
        return nullptr;
    }
    return static_cast<Count*>(map) + STORESIM_HEAP_SLOT;
}

/** The slot in the file, null without one or while it is being mapped
 *  (the count reaches the file at the next change). */
Count* sharedSlot()
{
    enum : int
    {
        unmapped,
        mapping,
        mapped
    };
    static std::atomic<int> state{unmapped};
    static std::atomic<Count*> slot{nullptr};
    int expected = unmapped;
    if (state.load(std::memory_order_acquire) == mapped)
    {
        return slot.load(std::memory_order_relaxed);
    }
    if (!state.compare_exchange_strong(expected, mapping))
    {
        return nullptr;
    }
    slot.store(mapSlot(), std::memory_order_relaxed);
    state.store(mapped, std::memory_order_release);
    return slot.load(std::memory_order_relaxed);
}

void note(void* p, int sign)
{
    if (p == nullptr)
    {
        return;
    }
    const auto bytes =
        sign * static_cast<std::int64_t>(::malloc_usable_size(p));
    const std::int64_t now = live.fetch_add(bytes) + bytes;
    if (Count* slot = sharedSlot())
    {
        slot->store(now, std::memory_order_relaxed);
    }
}

} // namespace

// The mangled names of operator new and delete, size_t being unsigned long
// (m) or unsigned int (j).
#if __SIZEOF_SIZE_T__ == 8
#define STORESIM_NEW(x) __wrap__Znwm
#define STORESIM_NEW_ARRAY(x) __wrap__Znam
#define STORESIM_DELETE_SIZED(x) __wrap__ZdlPvm
#define STORESIM_DELETE_ARRAY_SIZED(x) __wrap__ZdaPvm
#define STORESIM_REAL_NEW __real__Znwm
#define STORESIM_REAL_NEW_ARRAY __real__Znam
#define STORESIM_REAL_DELETE_SIZED __real__ZdlPvm
#define STORESIM_REAL_DELETE_ARRAY_SIZED __real__ZdaPvm
#else
#define STORESIM_NEW(x) __wrap__Znwj
#define STORESIM_NEW_ARRAY(x) __wrap__Znaj
#define STORESIM_DELETE_SIZED(x) __wrap__ZdlPvj
#define STORESIM_DELETE_ARRAY_SIZED(x) __wrap__ZdaPvj
#define STORESIM_REAL_NEW __real__Znwj
#define STORESIM_REAL_NEW_ARRAY __real__Znaj
#define STORESIM_REAL_DELETE_SIZED __real__ZdlPvj
#define STORESIM_REAL_DELETE_ARRAY_SIZED __real__ZdaPvj
#endif

extern "C"
{
void* STORESIM_REAL_NEW(std::size_t);
void* STORESIM_REAL_NEW_ARRAY(std::size_t);
void __real__ZdlPv(void*);
void __real__ZdaPv(void*);
void STORESIM_REAL_DELETE_SIZED(void*, std::size_t);
void STORESIM_REAL_DELETE_ARRAY_SIZED(void*, std::size_t);

void* STORESIM_NEW(0)(std::size_t size)
{
    void* p = STORESIM_REAL_NEW(size);
    note(p, 1);
    return p;
}

void* STORESIM_NEW_ARRAY(0)(std::size_t size)
{
    void* p = STORESIM_REAL_NEW_ARRAY(size);
    note(p, 1);
    return p;
}

void __wrap__ZdlPv(void* p)
{
    note(p, -1);
    __real__ZdlPv(p);
}

void __wrap__ZdaPv(void* p)
{
    note(p, -1);
    __real__ZdaPv(p);
}

void STORESIM_DELETE_SIZED(0)(void* p, std::size_t size)
{
    note(p, -1);
    STORESIM_REAL_DELETE_SIZED(p, size);
}

void STORESIM_DELETE_ARRAY_SIZED(0)(void* p, std::size_t size)
{
    note(p, -1);
    STORESIM_REAL_DELETE_ARRAY_SIZED(p, size);
}

} // extern "C"
