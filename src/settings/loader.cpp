// The settings loader: the one place where a reading or settings error ends the process.
#include "settings/loader.hpp"

#include "console/console.hpp"
#include "settings/config.hpp"
#include "settings/settings_text.hpp"
#include "spool/dispatcher.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace rawspool {

namespace {

constexpr const char* kFileName = "config.yaml";

[[noreturn]] void readingError(const ReadError& error) {
    const std::string message = describeReadError(kFileName, error) + "\n";
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    std::fflush(stdout);
    std::exit(EXIT_FAILURE);
}

[[noreturn]] void settingsError() {
    printLine("Error en archivo de configuracion");
    std::exit(0);
}

// The whole file, or the reason it could not be read (reported at line 1, column 1).
std::optional<std::string> readWholeFile(std::string& reason) {
    std::FILE* file = std::fopen(kFileName, "rb");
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
    const bool exists = std::filesystem::exists(kFileName, existsError);
    if (existsError) readingError(ReadError{1, 1, "cannot read the file: " + existsError.message()});
    if (!exists) {
        printLine("No Hay Archivo de configuracion, config.yaml");
        return SettingsLoad::missing;
    }

    std::string reason;
    const std::optional<std::string> bytes = readWholeFile(reason);
    if (!bytes) readingError(ReadError{1, 1, "cannot read the file: " + reason});
    const SettingsText load = applySettingsText(*bytes);
    if (load.outcome == SettingsOutcome::readingError) readingError(*load.readError);
    if (load.echo) {
        printLine(*load.echo);
        printLine("\n");
    }
    if (load.outcome == SettingsOutcome::settingsError) settingsError();
    startDispatcher(load.pacing.buffer, load.pacing.delay, Config::interval_time);
    return SettingsLoad::loaded;
}

} // namespace rawspool
