// The job queue: appended by the connections, drained from the head by the dispatcher.
#include "spool/job_queue.hpp"

#include "console/console.hpp"
#include "spool/job_memory.hpp"

#include <string>

namespace rawspool {

States estado = States::ok;
std::deque<PrintJob> queue;

PrintJob PrintJob::withSize(std::size_t size) {
    // The bytes are left uninitialised: the socket read fills them right away.
    return PrintJob{jobBuffer(size), size, 0};
}

void write(PrintJob job) {
    const LocalTime now = localClock();
    printLine("Add " + std::to_string(job.size) + " bytes in queue - " + logTimestamp(now));
    queue.push_back(std::move(job));
}

} // namespace rawspool
