// libcups, loaded at run time: the system's library with every function used, and the reason
// given when a library cannot be loaded or lacks one of them.
#include "output/cups_library.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rawspool {
namespace {

TEST(CupsLibrary, TheSystemsLibraryHasEveryFunctionUsed) {
    const Result<std::shared_ptr<const CupsLibrary>> loading = CupsLibrary::load();
    ASSERT_TRUE(loading) << loading.failure().text;
    ASSERT_TRUE(loading.value());
    EXPECT_NE(loading.value()->getDests, nullptr);
    EXPECT_NE(loading.value()->freeDests, nullptr);
    EXPECT_NE(loading.value()->createJob, nullptr);
}

struct MissingCase {
    const char* name;
    const char* file;
    const char* reason; // what the reason must contain
};

class CupsLibraryMissing : public ::testing::TestWithParam<MissingCase> {};

TEST_P(CupsLibraryMissing, SaysWhy) {
    const Result<std::shared_ptr<const CupsLibrary>> loading = CupsLibrary::load(GetParam().file);
    ASSERT_FALSE(loading);
    EXPECT_EQ(loading.failure().code, 0);
    EXPECT_NE(loading.failure().text.find(GetParam().reason), std::string::npos) << loading.failure().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, CupsLibraryMissing, ::testing::Values(
    MissingCase{"NotInstalled", "libcups-not-installed.so.2", "libcups-not-installed.so.2: cannot open"},
    // Another library, as a libcups of another make would be: the first function it lacks.
    MissingCase{"LacksTheFunctions", "libyaml-0.so.2", "undefined symbol: cupsServer"}),
    [](const auto& param) { return std::string{param.param.name}; });

} // namespace
} // namespace rawspool
