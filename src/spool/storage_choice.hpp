// Where the spool folder keeps a job: where the folder decides (the journal, or a file of its
// own); in a build with the tests, where the test that runs it asks, so that each test covers
// the way it names whatever the timing (storage_choice_fixed.cpp, storage_choice_tests.cpp).
#pragma once

namespace rawspool {

enum class StorageChoice {
    either,   // as the folder decides
    journal,  // every job the journal takes goes there: a job that finds no room waits for a segment
    ownFiles, // every job in a file of its own: no journal
};

StorageChoice storageChoice();

} // namespace rawspool
