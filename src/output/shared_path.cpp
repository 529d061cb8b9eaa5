// The shared printer's path and the wording of its failures.
#include "output/shared_path.hpp"

namespace rawspool {

std::string sharedPrinterPath(const std::string& pc, const std::string& printer) {
    return "\\\\" + pc + "\\" + printer;
}

std::string fileErrorText(const char* operation, const std::string& path, const std::string& message,
                          long code) {
    return "IOException: " + std::string{operation} + " '" + path + "' failed: " + message + " (error " +
           std::to_string(code) + ")";
}

} // namespace rawspool
