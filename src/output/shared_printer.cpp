#include "output/shared_printer.hpp"

#include "console/console.hpp"
#include "output/shared_path.hpp"

namespace rawspool {

boost::asio::awaitable<Result<Delivery>> SharedPrinter::send(Part part) {
    // Named awaitable: see worker.hpp.
    auto writing = writer_.run([this, part] { return writeWholeFile(path_, part.bytes.get(), part.size); });
    const Result<> wrote = co_await std::move(writing);
    if (!wrote) co_return wrote.failure();
    co_return written(part);
}

} // namespace rawspool
