// One part of a job as handed to the printer: a view into the job's bytes that keeps the
// whole job alive until the system has finished with it, so parts are never copied. And
// what the printer answers about a job's parts: how far the job is known delivered.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>

namespace rawspool {

struct Part {
    std::shared_ptr<const unsigned char> bytes; // aliases the job's buffer at the part's offset
    std::size_t size = 0;
    std::size_t number = 0; // 1-based position within its job
    std::size_t offset = 0; // its first byte's place within its job
};

// Where a job stands at the printer.
struct Delivery {
    std::size_t nextPart = 1; // the first part not known to have reached the device: sent next
    std::size_t bytes = 0;    // of the job, the bytes known to have reached the device
};

// The first part of a job not known to have reached the device, after part `number` was
// handed over (`handedOver`) or refused, and with `lowestLost` the lowest part number that
// was handed over but failed on the line since. The part in hand when the write failed
// comes again; so does everything from a lost part on; nothing before it.
inline std::size_t firstUndeliveredPart(std::size_t number, bool handedOver, std::optional<std::size_t> lowestLost) {
    const std::size_t next = handedOver ? number + 1 : number;
    return lowestLost ? std::min(next, *lowestLost) : next;
}

} // namespace rawspool
