// Chunks for job buffers on POSIX: anonymous mappings aligned to huge pages.
#include "spool/job_memory.hpp"

#include <cstdint>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>

namespace rawspool::memory {

unsigned char* mapChunk(std::size_t size) {
    // Map one huge page more than asked and trim, so the chunk starts on a huge page.
    const std::size_t span = size + hugePage;
    void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    auto* start = static_cast<unsigned char*>(mapped);
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t lead = (hugePage - address % hugePage) % hugePage;
    if (lead > 0) ::munmap(start, lead);
    const std::size_t tail = span - lead - size;
    if (tail > 0) ::munmap(start + lead + size, tail);
    return start + lead;
}

void unmapChunk(unsigned char* chunk, std::size_t size) {
    ::munmap(chunk, size);
}

void preferHugePages(unsigned char* start, std::size_t size) {
#ifdef MADV_HUGEPAGE
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t first = (address + hugePage - 1) / hugePage * hugePage;
    const std::uintptr_t end = (address + size) / hugePage * hugePage;
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)start;
    (void)size;
#endif
}

void returnFreeHeap() {
#if defined(__GLIBC__)
    ::malloc_trim(0); // also the free pages inside the heap, not only at its top
#endif
}

} // namespace rawspool::memory
