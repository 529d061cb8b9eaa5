// The shared printer's path and the wording of its failures.
#include "output/shared_path.hpp"

namespace rawspool {

std::string sharedPrinterPath(const std::string& pc, const std::string& printer) {
    return "\\\\" + pc + "\\" + printer;
}

Failure fileFailure(const char* operation, const std::string& path, const Failure& system) {
    return Failure{system.code, "IOException: " + std::string{operation} + " '" + path + "' failed: " + system.text +
                                    " (error " + std::to_string(system.code) + ")"};
}

} // namespace rawspool
