# Warnings for the project's own code; third-party headers come in as SYSTEM.
add_library(rawspool_warnings INTERFACE)
add_library(rawspool::warnings ALIAS rawspool_warnings)
target_compile_options(rawspool_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
