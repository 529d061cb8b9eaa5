// The spool's door: a printer's jobs from the moment they are received until they are printed.
// The spooler (spooler.hpp) takes them in, keeps them (in memory, and with a spool folder on
// disk) and hands them to the dispatcher; the job memory holds their bytes; the spool folder
// keeps them over a restart. Behind it: the jobs and their queue, the dispatcher, the store
// that runs the folder's disk work off the loop, the folder itself (spool_folder.hpp: its
// files, its journal's segments and what recovery finds) and the folder's records as bytes
// (spool_codec.hpp).
#pragma once

#include "console/console.hpp"
#include "console/result.hpp"
#include "spool/job.hpp"
#include "spool/job_memory.hpp"
#include "spool/spool_folder.hpp"
#include "spool/spooler.hpp"

#include <memory>
#include <string>

namespace rawspool {

// The spool folder `folder`, opened and locked for this process, its lines printed by `lines`.
// None, with a line that says why, when the folder cannot be used at all: the jobs then stay in
// memory, as without a folder. Failed, with its line, when another process holds it.
Result<std::unique_ptr<SpoolFolder>> openSpoolFolder(const std::string& folder, const LinePrinter& lines);

} // namespace rawspool
