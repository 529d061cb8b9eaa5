// The service as it is installed: the folder decides where each job is kept.
#include "spool/storage_choice.hpp"

namespace rawspool {

StorageChoice storageChoice() { return StorageChoice::either; }

} // namespace rawspool
