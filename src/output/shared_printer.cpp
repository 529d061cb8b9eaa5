#include "output/shared_printer.hpp"

#include "console/console.hpp"
#include "output/shared_path.hpp"

namespace rawspool {

boost::asio::awaitable<bool> SharedPrinter::write(Part part) {
    // Named awaitable: see worker.hpp.
    auto writing = writer_.run([this, part] { return writeWholeFile(path_, part.bytes.get(), part.size); });
    const Result<> written = co_await std::move(writing);
    if (written) co_return true;
    fail(written.failure().text);
    co_return false;
}

} // namespace rawspool
