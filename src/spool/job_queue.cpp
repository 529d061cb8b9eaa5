// The job queue: appended by the connections, drained from the head by the dispatcher.
#include "spool/job_queue.hpp"

#include "console/console.hpp"

#include <string>

namespace rawspool {

States estado = States::ok;
std::deque<PrintJob> queue;

PrintJob PrintJob::withSize(std::size_t size) {
    // new[] without () leaves the bytes uninitialised: the socket read fills them right away.
    return PrintJob{std::shared_ptr<unsigned char[]>(new unsigned char[size]), size, 0};
}

void write(PrintJob job) {
    const LocalTime now = localClock();
    printLine("Add " + std::to_string(job.size) + " bytes in queue - " + logTimestamp(now));
    queue.push_back(std::move(job));
}

} // namespace rawspool
