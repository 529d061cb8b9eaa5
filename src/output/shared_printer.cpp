#include "output/shared_printer.hpp"

#include "console/console.hpp"
#include "output/shared_path.hpp"

namespace rawspool {

boost::asio::awaitable<bool> SharedPrinter::write(Part part) {
    // The awaitable is a named object: GCC 12 destroys temporaries of a co_await expression
    // twice when they have destructors.
    auto writing = writer_.run([this, part] { return writeWholeFile(path_, part.bytes.get(), part.size); });
    const std::string error = co_await std::move(writing);
    if (error.empty()) co_return true;
    fail(error);
    co_return false;
}

} // namespace rawspool
