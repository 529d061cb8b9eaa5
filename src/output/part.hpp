// One part of a job as handed to the printer: a view into the job's bytes that keeps the
// whole job alive until the system has finished with it, so parts are never copied.
#pragma once

#include <cstddef>
#include <memory>

namespace rawspool {

struct Part {
    std::shared_ptr<const unsigned char> bytes; // aliases the job's buffer at the part's offset
    std::size_t size = 0;
    std::size_t number = 0; // 1-based position within its job
};

} // namespace rawspool
