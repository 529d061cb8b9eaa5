#include "spool/job.hpp"

#include <algorithm>

namespace rawspool {

std::size_t partSize(std::size_t jobSize, std::int64_t bufferSetting) {
    if (bufferSetting <= 0) return jobSize; // no sensible division: the job goes whole
    return static_cast<std::size_t>(bufferSetting);
}

std::size_t partCount(std::size_t jobSize, std::size_t partBytes) {
    if (partBytes == 0) return jobSize == 0 ? 0 : 1;
    return jobSize / partBytes + (jobSize % partBytes != 0 ? 1 : 0);
}

} // namespace rawspool
