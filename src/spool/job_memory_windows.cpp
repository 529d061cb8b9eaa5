// Chunks for job buffers on Windows: committed virtual memory (large pages need a privilege
// that a service rarely has, so the system's normal pages serve).
#include "spool/job_memory.hpp"

#include <malloc.h>
#include <windows.h>

namespace rawspool::memory {

unsigned char* mapChunk(std::size_t size) {
    return static_cast<unsigned char*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void unmapChunk(unsigned char* chunk, std::size_t) {
    VirtualFree(chunk, 0, MEM_RELEASE);
}

void preferHugePages(unsigned char*, std::size_t) {}

void returnFreeHeap() {
    _heapmin();
}

} // namespace rawspool::memory
