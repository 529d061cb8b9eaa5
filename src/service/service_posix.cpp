// systemd and its kind start the program as it is, so there is nothing to register or
// dispatch here; the installed service's folder is its unit's working directory.
#include "service/service.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace rawspool::service {

namespace {

constexpr const char* unitName = "rawspool.service";
// Where the package puts config.yaml, and its unit's working directory.
constexpr const char* packageFolder = "/etc/rawspool";

// The folders systemd reads units from, first to last: $SYSTEMD_UNIT_PATH where set (a
// trailing colon adds the usual ones after it), else the usual ones.
std::vector<std::string> unitFolders() {
    const std::vector<std::string> usual{"/etc/systemd/system", "/run/systemd/system", "/lib/systemd/system",
                                         "/usr/lib/systemd/system"};
    const char* set = std::getenv("SYSTEMD_UNIT_PATH");
    if (!set || !*set) return usual;
    std::vector<std::string> folders;
    const std::string_view text{set};
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        const std::string_view item = text.substr(start, colon == std::string_view::npos ? colon : colon - start);
        if (!item.empty()) folders.emplace_back(item);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (text.back() == ':') folders.insert(folders.end(), usual.begin(), usual.end());
    return folders;
}

// The last WorkingDirectory= of a unit file or drop-in into `folder` (an empty assignment
// clears it); untouched when the file sets none.
void readWorkingDirectory(const std::filesystem::path& file, std::string& folder) {
    std::ifstream in{file};
    std::string line;
    bool inService = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#' || line[first] == ';') continue;
        if (line[first] == '[') {
            inService = line.compare(first, 9, "[Service]") == 0;
            continue;
        }
        if (!inService) continue;
        const std::size_t equals = line.find('=', first);
        if (equals == std::string::npos) continue;
        std::string key = line.substr(first, equals - first);
        key.erase(key.find_last_not_of(" \t") + 1);
        if (key != "WorkingDirectory") continue;
        std::string value = line.substr(equals + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        if (!value.empty() && value.front() == '-') value.erase(0, 1); // "may be missing"
        folder = value;
    }
}

} // namespace

bool supported() { return false; }
int install(bool) { return 2; }
int uninstall() { return 2; }
int run(const std::string&, const Relay&) { return 2; }

InstalledFolder installedFolder() {
    const std::vector<std::string> folders = unitFolders();
    std::error_code ec;
    std::string unitFile;
    for (const std::string& folder : folders) {
        const std::filesystem::path file = std::filesystem::path{folder} / unitName;
        if (std::filesystem::is_regular_file(file, ec)) {
            unitFile = file.string();
            break;
        }
    }
    if (!unitFile.empty()) {
        std::string working;
        readWorkingDirectory(unitFile, working);
        // Drop-ins of every unit folder, in the order of their names.
        std::vector<std::filesystem::path> dropIns;
        for (const std::string& folder : folders) {
            const std::filesystem::path dir = std::filesystem::path{folder} / (std::string{unitName} + ".d");
            for (const auto& entry : std::filesystem::directory_iterator{dir, ec})
                if (entry.path().extension() == ".conf") dropIns.push_back(entry.path());
        }
        std::stable_sort(dropIns.begin(), dropIns.end(),
                         [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
        for (const std::filesystem::path& dropIn : dropIns) readWorkingDirectory(dropIn, working);
        if (!working.empty() && working.front() == '/')
            return {working, "the WorkingDirectory of " + unitFile};
    }
    if (std::filesystem::is_directory(packageFolder, ec)) return {packageFolder, "the package's folder"};
    std::string looked;
    for (const std::string& folder : folders) looked += folder + "/" + unitName + ", ";
    return {"", looked + packageFolder};
}

} // namespace rawspool::service
