#include "loop/spawn.hpp"

#include "console/console.hpp"

#include <stdexcept>

namespace rawspool {

void reportUnexpected(std::string_view activity, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        printLine(std::string{activity} + " failed: " + e.what());
    } catch (...) {
        printLine(std::string{activity} + " failed");
    }
}

} // namespace rawspool
