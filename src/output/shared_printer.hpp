// The shared output: the network path \\pc\printer written like a file, one open-write-close
// per part, on a thread of its own so that a slow share never holds up the loop.
#pragma once

#include "output/printer.hpp"

#include <asio/thread_pool.hpp>

#include <string>

namespace rawspool {

class SharedPrinter final : public Printer {
public:
    explicit SharedPrinter(std::string path) : path_(std::move(path)) {}

    asio::awaitable<bool> write(Part part) override;

private:
    std::string path_;
    asio::thread_pool writer_{1};
};

} // namespace rawspool
