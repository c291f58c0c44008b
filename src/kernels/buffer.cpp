#include "kernels/buffer.hpp"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

namespace kovalin {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
// From this size on a buffer is a mapping of its own on huge-page boundaries
// (measured on 10^8 values: 2.4 times the fill rate on 15 threads). Below it
// the allocator reuses freed memory, which is faster than fresh pages of
// any size; glibc serves requests from 32 MiB on with fresh mappings anyway.
constexpr std::size_t mapped_from = std::size_t{32} << 20;

[[nodiscard]] std::size_t mapping_bytes(std::size_t capacity) noexcept {
    const std::size_t bytes = capacity * sizeof(double);
    return (bytes + huge_page - 1) / huge_page * huge_page;
}

// Fresh anonymous memory, zero-filled by the kernel, starting on a 2 MiB
// boundary; the first touch (by the filling worker) brings the pages in.
[[nodiscard]] double* map_zeroed(std::size_t capacity) noexcept {
    const std::size_t bytes = mapping_bytes(capacity);
    void* const raw = ::mmap(nullptr, bytes + huge_page, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
    if (aligned != start) ::munmap(raw, aligned - start);
    const std::uintptr_t end = start + bytes + huge_page;
    if (end != aligned + bytes)
        ::munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE); // a hint: failure is fine
#endif
    return reinterpret_cast<double*>(aligned);
}

} // namespace

OutputBuffer OutputBuffer::zeroed(std::size_t length) noexcept {
    if (length == 0) {
        alignas(8) static double storage = 0.0;
        return OutputBuffer(&storage, 0, 0);
    }
    if (length * sizeof(double) >= mapped_from) {
        double* const data = map_zeroed(length);
        return OutputBuffer(data, data ? length : 0, data ? length : 0);
    }
    auto* data = static_cast<double*>(std::calloc(length, sizeof(double)));
    return OutputBuffer(data, data ? length : 0, data ? length : 0);
}

std::size_t OutputBuffer::part_values(std::size_t length) noexcept {
    // 128 KiB parts of the allocator's buffers: small pages, a few dozen
    // parts for a buffer of a few MiB.
    return length * sizeof(double) >= mapped_from ? huge_page / sizeof(double) : 1 << 14;
}

void OutputBuffer::release_memory(double* data, std::size_t, std::size_t capacity) noexcept {
    if (capacity == 0) return;
    if (capacity * sizeof(double) >= mapped_from)
        ::munmap(data, mapping_bytes(capacity));
    else
        std::free(data);
}

} // namespace kovalin
