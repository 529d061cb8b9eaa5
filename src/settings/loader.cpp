// The settings loader: the file's bytes, or why they could not be had.
#include "settings/loader.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace rawspool {

namespace {

SettingsLoad readingError(std::string problem) {
    SettingsLoad load;
    load.outcome = SettingsOutcome::readingError;
    load.readError = ReadError{1, 1, "cannot read the file: " + std::move(problem)};
    return load;
}

// The whole file, or the reason it could not be read.
std::optional<std::string> readWholeFile(std::string& reason) {
    std::FILE* file = std::fopen(settingsFileName, "rb");
    if (!file) {
        reason = std::generic_category().message(errno);
        return std::nullopt;
    }
    std::string bytes;
    char chunk[65536];
    std::size_t count = 0;
    while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, count);
    const bool failed = std::ferror(file) != 0;
    const int failure = errno;
    std::fclose(file);
    if (failed) {
        reason = std::generic_category().message(failure);
        return std::nullopt;
    }
    return bytes;
}

} // namespace

SettingsLoad loadSettings() {
    std::error_code existsError;
    const bool exists = std::filesystem::exists(settingsFileName, existsError);
    if (existsError) return readingError(existsError.message());
    if (!exists) {
        SettingsLoad load;
        load.outcome = SettingsOutcome::missing;
        return load;
    }
    std::string reason;
    const std::optional<std::string> bytes = readWholeFile(reason);
    if (!bytes) return readingError(reason);
    return applySettingsText(*bytes);
}

} // namespace rawspool
