// Memory for the bytes of queued jobs.
//
// Jobs arrive and leave in order, so their bytes are laid out one after another in large
// chunks that are used again once their jobs are gone: while the printer keeps up, the same
// memory serves job after job, warm and already mapped; while the queue grows, chunks come
// in huge pages where the system offers them, so queueing costs few page faults. Chunks whose
// jobs are gone wait for new jobs, up to as many as the jobs still use (one at least): a
// long queue that moves on reuses its memory rather than have the system clear new pages
// for every chunk, and a queue that drains gives its memory back as it goes.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace rawspool {

class JobMemory {
public:
    JobMemory() = default;
    JobMemory(const JobMemory&) = delete;
    JobMemory& operator=(const JobMemory&) = delete;
    ~JobMemory();

    // A buffer of `size` bytes for one job. The bytes are not initialised. Every buffer must
    // be gone before this object is.
    std::shared_ptr<unsigned char> allocate(std::size_t size);

    // The same, in memory of its own outside the chunks, given back to the system as soon as
    // the buffer goes: for bytes held only for a moment while others stay for long.
    static std::shared_ptr<unsigned char> allocateApart(std::size_t size) { return ownBuffer(size); }

    // Gives the chunks that no job uses, and the heap's free pages, back to the system; for
    // a service that has gone quiet.
    void releaseIdle();

private:
    struct Chunk;
    std::shared_ptr<Chunk> newChunk();
    static std::shared_ptr<unsigned char> ownBuffer(std::size_t size);

    void keepOrUnmap(unsigned char* base);

    std::shared_ptr<Chunk> current_;
    std::vector<unsigned char*> spares_; // chunks no job uses, mapped and ready
    std::size_t inUse_ = 0;              // chunks jobs use
};

// Platform half: chunks of address space, handed out and taken back whole.
namespace memory {
unsigned char* mapChunk(std::size_t size); // aligned to hugePage; nullptr when refused
void unmapChunk(unsigned char* chunk, std::size_t size);
void preferHugePages(unsigned char* start, std::size_t size); // a hint; may do nothing
void returnFreeHeap(); // the C library's free heap pages go back to the system
constexpr std::size_t hugePage = std::size_t{2} << 20;
} // namespace memory

} // namespace rawspool
