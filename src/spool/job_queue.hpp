// The pending print jobs in arrival order and the printer state that keeps the dispatcher to
// one job at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>

namespace rawspool {

// One block of bytes exactly as received, in the service's own buffer (shared, so that parts
// handed to the printer can keep it alive without a copy).
struct PrintJob {
    std::shared_ptr<unsigned char> bytes;
    std::size_t size = 0;
    std::size_t partsDelivered = 0; // parts already sent; a failed job resumes after them

    // A job of `size` bytes whose contents the caller fills in.
    static PrintJob withSize(std::size_t size);
};

enum class States { ok, printing };

extern States estado;
extern std::deque<PrintJob> queue;

// Logs the "Add" line for the job and appends it to the tail of the queue.
void write(PrintJob job);

} // namespace rawspool
