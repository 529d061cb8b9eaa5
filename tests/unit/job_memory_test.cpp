// Job buffers: live buffers never share a byte, whatever the mix of sizes and the order in
// which jobs come and go, and memory is used again once its jobs are gone.
#include "spool/job_memory.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/resource.h>
#endif

namespace rawspool {
namespace {

struct Held {
    std::shared_ptr<unsigned char> bytes;
    std::size_t size;
    unsigned char mark;
};

bool intact(const Held& held) {
    for (std::size_t i = 0; i < held.size; ++i)
        if (held.bytes.get()[i] != held.mark) return false;
    return true;
}

Held take(JobMemory& memory, std::size_t size, unsigned char mark) {
    Held held{memory.allocate(size), size, mark};
    std::memset(held.bytes.get(), mark, size);
    return held;
}

TEST(JobMemory, LiveBuffersNeverOverlapWhileJobsComeAndGo) {
    JobMemory memory;
    std::mt19937 random{12345};
    // Mostly small blocks, some near and beyond what a chunk takes, some huge.
    std::vector<std::size_t> sizes = {1, 63, 64, 65, 100, 4096, 32375, 250000, 1 << 20, (2 << 20) - 1,
                                      2 << 20, (2 << 20) + 1, 5 << 20};
    std::deque<Held> queue;
    unsigned char mark = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::size_t size = sizes[random() % sizes.size()];
        queue.push_back(take(memory, size, ++mark));
        // The queue grows and shrinks in bursts, like a printer that falls behind and catches up.
        const bool drain = (round / 200) % 2 == 1;
        while (!queue.empty() && (drain ? random() % 2 == 0 : random() % 5 == 0)) {
            ASSERT_TRUE(intact(queue.front())) << "a job's bytes were overwritten by a later job";
            queue.pop_front();
        }
    }
    for (const Held& held : queue) ASSERT_TRUE(intact(held));
}

TEST(JobMemory, MemoryIsUsedAgainOnceItsJobsAreGone) {
    JobMemory memory;
    const unsigned char* first = nullptr;
    {
        const Held held = take(memory, 1000, 1);
        first = held.bytes.get();
    }
    const Held again = take(memory, 1000, 2);
    EXPECT_EQ(again.bytes.get(), first);
}

#if defined(__linux__)
long pageFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

TEST(JobMemory, AQueueThatMovesOnUsesItsChunksAgain) {
    // Four chunks' worth of 1 MiB jobs; the older half printed while the other half still
    // waits; as many new jobs then land in the memory the printed ones left, already mapped,
    // rather than in new pages the system must clear (a new 32 MiB chunk faults at least 16
    // times, once per huge page).
    JobMemory memory;
    constexpr std::size_t job = std::size_t{1} << 20;
    std::deque<Held> queue;
    for (int i = 0; i < 128; ++i) queue.push_back(take(memory, job, static_cast<unsigned char>(i)));
    for (int i = 0; i < 64; ++i) queue.pop_front();
    const long before = pageFaults();
    for (int i = 0; i < 64; ++i) queue.push_back(take(memory, job, static_cast<unsigned char>(i)));
    EXPECT_LT(pageFaults() - before, 8) << "new pages for the new jobs";
    for (const Held& held : queue) ASSERT_TRUE(intact(held));
}
#endif

TEST(JobMemory, AJobKeepsItsBytesAfterQuietRelease) {
    JobMemory memory;
    const Held held = take(memory, 5000, 7);
    memory.releaseIdle(); // only memory that no job uses goes back
    const Held next = take(memory, 5000, 8);
    EXPECT_TRUE(intact(held));
    EXPECT_TRUE(intact(next));
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) // the sanitizer has a heap of its own
TEST(JobMemory, LargeJobsLeaveNoFreeMegabytesInTheHeap) {
    // The C library raises the size below which it keeps freed memory to that of the largest
    // mapped block freed so far; a large job must not be such a block.
    JobMemory memory;
    for (int round = 0; round < 3; ++round) take(memory, std::size_t{6} << 20, 1);
    // What a service mallocs between jobs, of a size the heap would now keep once freed.
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i) blocks.push_back(std::malloc(std::size_t{1} << 20));
    for (void* block : blocks) std::memset(block, 0, std::size_t{1} << 20);
    for (void* block : blocks) std::free(block);
    const struct mallinfo2 heap = mallinfo2();
    EXPECT_LT(heap.fordblks, std::size_t{1} << 20) << "free bytes kept in the heap";
}
#endif

} // namespace
} // namespace rawspool
