// The shared output: the network path \\pc\printer written like a file, one open-write-close
// per part, on a thread of its own so that a slow share never holds up the loop.
#pragma once

#include "output/printer.hpp"

#include "loop/worker.hpp"

#include <string>

namespace rawspool {

class SharedPrinter final : public Printer, public RunSender {
public:
    SharedPrinter(boost::asio::io_context& loop, std::string path)
        : loop_(loop), path_(std::move(path)), writer_(loop) {}

    boost::asio::awaitable<Result<Delivery>> send(Part part) override;

    // A run's parts are written one after another on the writer's thread; their lines, and
    // the parts written, reach the loop as it gets to them (one post for what gathered
    // meanwhile), each line before the part's write is answered.
    RunSender* runs() override { return this; }
    boost::asio::awaitable<Result<Delivery>> sendRun(std::vector<Part> parts, LineOf lineOf,
                                                     std::shared_ptr<const std::atomic<bool>> halt) override;

private:
    struct RunNews;

    boost::asio::io_context& loop_;
    std::string path_;
    Worker writer_;
};

} // namespace rawspool
