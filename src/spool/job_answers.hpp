// What the spooler answers whoever hands it a whole job or asks it to cancel one: the same
// answers through every door a job comes in by (the printer unit, the HTTP intake).
#pragma once

#include <cstdint>
#include <functional>

namespace rawspool {

// Called once a job handed in whole is queued (with a spool folder, once its file is durable,
// or once it is known it could not be kept), with its id and whether it is kept on disk.
using JobQueued = std::function<void(std::uint64_t id, bool kept)>;

// How asking to cancel a job ends: it left the queue; it has started printing (or finished);
// no such job.
enum class Cancelling { cancelled, started, unknown };

} // namespace rawspool
