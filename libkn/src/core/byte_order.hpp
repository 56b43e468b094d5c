// Little-endian fields at any byte offset of shared records.
#pragma once

#include <cstdint>

namespace kn
{

// Assembles the value from four bytes, least significant first, so it works at any alignment and
// on any host byte order: bytes 78 56 34 12 give 0x12345678.
inline uint32_t getLe32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) |
           static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 |
           static_cast<uint32_t>(bytes[3]) << 24;
}

inline void putLe32(uint8_t* bytes, uint32_t value)
{
    // Each cast keeps only the low eight bits of the shifted value, so the value is stored least
    // significant byte first.
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}

inline uint16_t getLe16(const uint8_t* bytes)
{
    // Both bytes are promoted to int before the shift, and the cast keeps the low 16 bits.
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

inline void putLe16(uint8_t* bytes, uint16_t value)
{
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

} // namespace kn
