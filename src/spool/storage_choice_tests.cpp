// A build with the tests: RAWSPOOL_TEST_SPOOL_STORAGE ("journal" or "files") names where
// every job is kept; absent, the folder decides, as in the service installed.
#include "spool/storage_choice.hpp"

#include <cstdlib>
#include <string_view>

namespace rawspool {

StorageChoice storageChoice() {
    const char* asked = std::getenv("RAWSPOOL_TEST_SPOOL_STORAGE");
    const std::string_view choice = asked ? asked : "";
    if (choice == "journal") return StorageChoice::journal;
    if (choice == "files") return StorageChoice::ownFiles;
    return StorageChoice::either;
}

} // namespace rawspool
