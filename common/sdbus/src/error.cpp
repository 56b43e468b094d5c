/*
 * Implements SdBusError on top of an owned sd_bus_error. Each constructor fills that error, either
 * from an errno or by copy, and then builds the what() text once from a prefix, the error name and
 * the message. Copies take their own copy of the sd_bus_error, and the destructor frees it.
 * exitOutOfMemory writes its line with a single writev and ends the process.
 */
#include "sdbus/error.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace sdbus
{

SdBusError::SdBusError(int errnoValue, const std::string& prefix)
{
    // abs accepts both the negative form sd-bus returns and a plain errno; -2 and 2 give the same
    // ENOENT error.
    sd_bus_error_set_errno(&error, std::abs(errnoValue));
    populateMessage(prefix);
}

SdBusError::SdBusError(const sd_bus_error* from, const std::string& prefix)
{
    // A null or unset error falls back to EIO, so the exception still carries an error name and
    // message.
    if (from == nullptr || !sd_bus_error_is_set(from))
    {
        sd_bus_error_set_errno(&error, EIO);
    }
    else
    {
        sd_bus_error_copy(&error, from);
    }
    populateMessage(prefix);
}

SdBusError::SdBusError(const SdBusError& other) :
    Exception(other), full(other.full)
{
    sd_bus_error_copy(&error, &other.error);
}

SdBusError& SdBusError::operator=(const SdBusError& other)
{
    if (this != &other)
    {
        sd_bus_error_free(&error);
        sd_bus_error_copy(&error, &other.error);
        full = other.full;
    }
    return *this;
}

SdBusError::~SdBusError()
{
    sd_bus_error_free(&error);
}

void SdBusError::populateMessage(const std::string& prefix)
{
    full = prefix;
    full += ": ";
    // A missing field becomes empty text; with both null, the result is "prefix: : ".
    full += error.name != nullptr ? error.name : "";
    full += ": ";
    full += error.message != nullptr ? error.message : "";
}

const char* SdBusError::what() const noexcept
{
    return full.c_str();
}

const char* SdBusError::name() const noexcept
{
    return error.name != nullptr ? error.name : "";
}

const char* SdBusError::description() const noexcept
{
    return error.message != nullptr ? error.message : "";
}

int SdBusError::getErrno() const noexcept
{
    return sd_bus_error_get_errno(&error);
}

void exitOutOfMemory(const char* where) noexcept
{
    // One write, so the line is not split by another writer.
    constexpr const char head[] = "sdbus: out of memory ";
    constexpr const char tail[] = ", exiting\n";
    iovec parts[] = {
        {const_cast<char*>(head), sizeof(head) - 1},
        {const_cast<char*>(where), std::strlen(where)},
        {const_cast<char*>(tail), sizeof(tail) - 1},
    };
    // The result is ignored, since nothing is left to do on failure; _exit skips atexit handlers
    // and destructors.
    [[maybe_unused]] ssize_t written = ::writev(STDERR_FILENO, parts, 3);
    ::_exit(1);
}

} // namespace sdbus
