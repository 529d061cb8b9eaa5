#include "spool/spool.hpp"

#include "console/texts.hpp"

#include <utility>

namespace rawspool {

Result<std::unique_ptr<SpoolFolder>> openSpoolFolder(const std::string& folder, const LinePrinter& lines) {
    auto spool = std::make_unique<SpoolFolder>(folder, lines);
    const Result<SpoolFolder::Opening> opened = spool->open();
    if (opened && opened.value() == SpoolFolder::Opening::ready) return spool;
    if (opened) {
        const std::string line = std::string{texts::spoolFolder} + folder + std::string{texts::spoolInUse};
        lines(line);
        return Failure{0, line};
    }
    lines(std::string{texts::spoolFolder} + folder + std::string{texts::spoolUnusable} + opened.failure().text);
    return std::unique_ptr<SpoolFolder>{};
}

} // namespace rawspool
