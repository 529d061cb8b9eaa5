// The shared output: the network path \\pc\printer written like a file, one open-write-close
// per part, on a thread of its own so that a slow share never holds up the loop.
#pragma once

#include "output/printer.hpp"

#include "loop/worker.hpp"

#include <string>

namespace rawspool {

class SharedPrinter final : public Printer {
public:
    SharedPrinter(boost::asio::io_context& loop, std::string path) : path_(std::move(path)), writer_(loop) {}

    boost::asio::awaitable<Result<Delivery>> send(Part part) override;

private:
    std::string path_;
    Worker writer_;
};

} // namespace rawspool
