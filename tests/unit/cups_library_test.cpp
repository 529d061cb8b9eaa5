// libcups, loaded at run time: the system's library with every function used, and the reason
// given when a library cannot be loaded or lacks one of them.
#include "output/cups_library.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rawspool {
namespace {

TEST(CupsLibrary, TheSystemsLibraryHasEveryFunctionUsed) {
    const CupsLibrary::Loading loading = CupsLibrary::load();
    ASSERT_TRUE(loading.library) << loading.error;
    EXPECT_EQ(loading.error, "");
    EXPECT_NE(loading.library->getDests, nullptr);
    EXPECT_NE(loading.library->freeDests, nullptr);
    EXPECT_NE(loading.library->createJob, nullptr);
}

struct MissingCase {
    const char* name;
    const char* file;
    const char* reason; // what the reason must contain
};

class CupsLibraryMissing : public ::testing::TestWithParam<MissingCase> {};

TEST_P(CupsLibraryMissing, SaysWhy) {
    const CupsLibrary::Loading loading = CupsLibrary::load(GetParam().file);
    EXPECT_FALSE(loading.library);
    EXPECT_NE(loading.error.find(GetParam().reason), std::string::npos) << loading.error;
}

INSTANTIATE_TEST_SUITE_P(Cases, CupsLibraryMissing, ::testing::Values(
    MissingCase{"NotInstalled", "libcups-not-installed.so.2", "libcups-not-installed.so.2: cannot open"},
    // Another library, as a libcups of another make would be: the first function it lacks.
    MissingCase{"LacksTheFunctions", "libyaml-0.so.2", "undefined symbol: cupsServer"}),
    [](const auto& param) { return std::string{param.param.name}; });

} // namespace
} // namespace rawspool
