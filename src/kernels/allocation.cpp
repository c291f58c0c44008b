/*
 * Writes byte counts out exactly or in binary units, and throws the finished message as
 * OutOfMemory when a buffer cannot be had.
 */
#include "kernels/allocation.hpp"

#include <cstdio>

namespace kovalin {

std::string decimal(u128 value) {
    // 2^128 - 1 has 39 digits, and no terminator is stored.
    char digits[40];
    char* const end = digits + sizeof digits;
    char* first = end;
    do {
        *--first = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(first, end);
}

std::string exact_size(u128 bytes) {
    return decimal(bytes) + " bytes";
}

std::string numpy_size(u128 bytes) {
    static constexpr const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return exact_size(bytes);
    double value = static_cast<double>(bytes);
    int unit = 0;
    // 1048064 bytes are 1023.5 KiB, which would print as 1024, so they become 1.00 MiB.
    while (value >= 1023.5 && unit < 6)
        value /= 1024, ++unit;
    char text[32];
    // From 999.5 on, %.3g would switch to an exponent (1.00e+03).
    std::snprintf(text, sizeof text, value < 999.5 ? "%#.3g %s" : "%#.0f %s", value, units[unit]);
    return text;
}

void allocation_failed(const std::string& size, const std::string& what) {
    throw OutOfMemory("Unable to allocate " + size + " for " + what);
}

} // namespace kovalin
