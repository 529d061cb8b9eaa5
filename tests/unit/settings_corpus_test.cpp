// The settings files kept with the fuzz target: real settings files and every input the fuzzer
// ever found a fault with. Each file's name says how its load must end.
#include "settings/settings_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace rawspool {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SettingsCorpus, EachFileEndsAsItsNameSays) {
    const fs::path folder = RAWSPOOL_SETTINGS_CORPUS;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_FALSE(files.empty()) << folder;
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        SCOPED_TRACE(name);
        SettingsOutcome expected{};
        if (name.starts_with("loads-")) expected = SettingsOutcome::loaded;
        else if (name.starts_with("settings-error-")) expected = SettingsOutcome::settingsError;
        else if (name.starts_with("reading-error-")) expected = SettingsOutcome::readingError;
        else FAIL() << "a corpus file's name starts with loads-, settings-error- or reading-error-";

        const SettingsLoad load = applySettingsText(readFile(file));
        EXPECT_EQ(load.outcome, expected);
        if (load.outcome == SettingsOutcome::readingError) {
            ASSERT_TRUE(load.readError);
            EXPECT_GE(load.readError->line, 1u);
            EXPECT_GE(load.readError->column, 1u);
        } else {
            EXPECT_FALSE(load.readError);
        }
        if (load.outcome == SettingsOutcome::loaded) {
            ASSERT_TRUE(load.echo);
            EXPECT_TRUE(load.echo->starts_with("{")) << *load.echo;
        }
    }
}

} // namespace
} // namespace rawspool
