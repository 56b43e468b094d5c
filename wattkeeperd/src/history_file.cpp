/*
 * Keeps the power history as a binary file. encode writes 8 header bytes (a 4-byte magic, a 1-byte
 * version and 3 zero bytes), then 16 bytes per record (timestamp, average, maximum), all
 * little-endian. store rewrites the whole file atomically, storeRecord overwrites one record in
 * place, zeroRecords blanks every record after the header, and load fills a vector sized by the
 * caller.
 */
#include "history_file.hpp"

#include "file_util.hpp"
#include "files/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

namespace bmcmon
{

namespace
{

// The least significant byte goes first: value 0x0102 over 2 bytes appends 0x02, then 0x01.
void putLittle(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
    {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

uint64_t getLittle(const unsigned char* in, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
    {
        value |= static_cast<uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

void putRecord(std::string& out, const HistoryRecord& r)
{
    putLittle(out, static_cast<uint64_t>(r.timestamp), 8);
    // A negative average or maximum keeps its two's-complement bits through this cast, and load
    // casts them back to int32_t.
    putLittle(out, static_cast<uint32_t>(r.average), 4);
    putLittle(out, static_cast<uint32_t>(r.maximum), 4);
}

struct FileCloser
{
    void operator()(std::FILE* f) const
    {
        std::fclose(f);
    }
};

} // namespace

HistoryFile::HistoryFile(std::string path) : filePath(std::move(path)) {}

std::string HistoryFile::encode(const std::vector<HistoryRecord>& records)
{
    std::string out;
    out.reserve(headerSize + recordSize * records.size());
    putLittle(out, magic, 4);
    putLittle(out, static_cast<uint8_t>(version), 1);
    putLittle(out, 0, 3);
    for (const auto& r : records)
    {
        putRecord(out, r);
    }
    return out;
}

std::optional<uint32_t>
    HistoryFile::load(std::vector<HistoryRecord>& records) const
{
    // What is not a regular file (a FIFO, say) counts as unreadable.
    int fd = files::openRegular(filePath.c_str(), O_RDONLY);
    if (fd < 0)
    {
        return std::nullopt;
    }
    std::unique_ptr<std::FILE, FileCloser> f(::fdopen(fd, "r"));
    if (!f)
    {
        ::close(fd);
        return std::nullopt;
    }
    unsigned char header[headerSize];
    if (std::fread(header, sizeof(header), 1, f.get()) != 1)
    {
        // A file too short for a header, or one with the wrong magic or version, yields badHeader
        // rather than nullopt.
        return badHeader;
    }
    HistoryFileHeader h{static_cast<uint32_t>(getLittle(header, 4)),
                        static_cast<int8_t>(header[4])};
    if (h.magic != magic || h.version != version)
    {
        return badHeader;
    }
    uint32_t count = 0;
    unsigned char raw[recordSize];
    // Reads at most records.size() records, stopping at the end of the file or at a partial
    // record. Entries past the returned count keep their old values.
    while (count < records.size() &&
           std::fread(raw, sizeof(raw), 1, f.get()) == 1)
    {
        records[count] = {static_cast<int64_t>(getLittle(raw, 8)),
                          static_cast<int32_t>(getLittle(raw + 8, 4)),
                          static_cast<int32_t>(getLittle(raw + 12, 4))};
        ++count;
    }
    return count;
}

bool HistoryFile::store(const std::vector<HistoryRecord>& records) const
{
    return writeFileAtomically(filePath, encode(records));
}

bool HistoryFile::storeRecord(uint32_t index, const HistoryRecord& record) const
{
    // Only a file that is there already: a missing one is made whole.
    int fd = files::openRegular(filePath.c_str(), O_WRONLY);
    if (fd < 0)
    {
        return false;
    }
    std::string bytes;
    putRecord(bytes, record);
    // Record index 2 is written at headerSize plus 32 bytes. The header is not read or checked
    // first.
    const off_t offset = static_cast<off_t>(headerSize + recordSize * index);
    ssize_t n = 0;
    // A write interrupted by a signal before any byte went out is retried. A short write makes the
    // call return false.
    do
    {
        n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    } while (n < 0 && errno == EINTR);
    bool ok = n == static_cast<ssize_t>(bytes.size()) && ::fdatasync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    return ok;
}

bool HistoryFile::zeroRecords() const
{
    int fd = files::openRegular(filePath.c_str(), O_WRONLY | O_NOFOLLOW);
    if (fd < 0)
    {
        return false;
    }
    struct stat st
    {};
    bool ok = ::fstat(fd, &st) == 0;
    static constexpr std::array<char, 4096> zeros{};
    off_t offset = static_cast<off_t>(headerSize);
    // Writes zeros in blocks of at most 4096 bytes, from headerSize up to the size fstat found, so
    // the header and the file length stay as they are. A zero-length or failed write ends the loop
    // with false.
    while (ok && offset < st.st_size)
    {
        const auto n = static_cast<std::size_t>(std::min<off_t>(
            st.st_size - offset, static_cast<off_t>(zeros.size())));
        ssize_t done = ::pwrite(fd, zeros.data(), n, offset);
        if (done < 0 && errno == EINTR)
        {
            continue;
        }
        ok = done > 0;
        offset += done > 0 ? done : 0;
    }
    ok = ok && ::fdatasync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    return ok;
}

} // namespace bmcmon
