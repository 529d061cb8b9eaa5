// Chunked, recycled memory for job buffers.
#include "spool/job_memory.hpp"

#include <algorithm>
#include <new>

namespace rawspool {

namespace {

constexpr std::size_t chunkSize = std::size_t{32} << 20;
// Larger jobs get a buffer of their own, so a chunk never wastes more than this at its end
// (at most 1/16 of it).
constexpr std::size_t largestInChunk = chunkSize / 16;
constexpr std::size_t alignment = 64;

} // namespace

struct JobMemory::Chunk {
    unsigned char* base = nullptr;
    std::size_t used = 0;
};

JobMemory::~JobMemory() {
    current_.reset();
    for (unsigned char* spare : spares_) memory::unmapChunk(spare, chunkSize);
}

std::shared_ptr<unsigned char> JobMemory::allocate(std::size_t size) {
    const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    if (rounded > largestInChunk) return ownBuffer(size);
    // Only this object holds the current chunk: every job in it is gone, so start over.
    if (current_ && current_.use_count() == 1) current_->used = 0;
    if (!current_ || current_->used + rounded > chunkSize) {
        current_ = newChunk();
        if (!current_) return ownBuffer(size);
    }
    unsigned char* bytes = current_->base + current_->used;
    current_->used += rounded;
    return std::shared_ptr<unsigned char>(current_, bytes);
}

void JobMemory::releaseIdle() {
    if (current_ && current_.use_count() == 1) current_.reset(); // becomes a spare
    for (unsigned char* spare : spares_) memory::unmapChunk(spare, chunkSize);
    spares_.clear();
    memory::returnFreeHeap();
}

std::shared_ptr<JobMemory::Chunk> JobMemory::newChunk() {
    unsigned char* base = nullptr;
    if (!spares_.empty()) {
        base = spares_.back();
        spares_.pop_back();
    } else {
        base = memory::mapChunk(chunkSize);
        if (!base) return nullptr;
        memory::preferHugePages(base, chunkSize);
    }
    ++inUse_;
    return std::shared_ptr<Chunk>(new Chunk{base, 0}, [this](Chunk* chunk) {
        --inUse_;
        keepOrUnmap(chunk->base);
        delete chunk;
    });
}

// A chunk whose jobs are gone waits for the next ones while no more chunks wait than jobs
// still use (one at least); the rest go back to the system.
void JobMemory::keepOrUnmap(unsigned char* base) {
    spares_.push_back(base);
    while (spares_.size() > std::max<std::size_t>(1, inUse_)) {
        memory::unmapChunk(spares_.back(), chunkSize);
        spares_.pop_back();
    }
}

std::shared_ptr<unsigned char> JobMemory::ownBuffer(std::size_t size) {
    // Mapped here rather than taken from the C library's heap: freeing a large block there
    // raises the size below which it keeps freed memory, so a burst of large jobs would
    // leave the heap holding megabytes after they are gone.
    const std::size_t span = (size + memory::hugePage - 1) / memory::hugePage * memory::hugePage;
    unsigned char* base = memory::mapChunk(span);
    if (!base) throw std::bad_alloc();
    // The whole huge pages inside the job's bytes may come as such; no page is added.
    memory::preferHugePages(base, size);
    return std::shared_ptr<unsigned char>(base, [span](unsigned char* bytes) { memory::unmapChunk(bytes, span); });
}

} // namespace rawspool
