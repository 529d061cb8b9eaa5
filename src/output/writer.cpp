// writeDirect: one part to the printer, then the pause.
#include "output/writer.hpp"

#include "console/console.hpp"
#include "loop/loop.hpp"
#include "output/shared_path.hpp"
#include "settings/config.hpp"

namespace rawspool {

SerialPort* serialPort = nullptr;

namespace {

// Opens the port if needed and hands the part over; false after printing an open failure.
asio::awaitable<bool> toSerialPort(const Part& part, std::int64_t delay) {
    if (!serialPort) serialPort = &portFor(Config::serial_port);
    if (!serialPort->isOpen()) {
        printLine("Abriendo el puerto serial: " + Config::serial_port + "\n");
        try {
            serialPort->open();
        } catch (const PortError& e) {
            printLine(std::string{"Exception: "} + e.what());
            co_return false;
        }
        co_await pause(delay);
        printLine("Se abrio el puerto serial: " + Config::serial_port + "\n");
    }
    serialPort->writeBytes(part);
    co_return true;
}

asio::awaitable<bool> toSharedPrinter(const Part& part) {
    const std::string path = sharedPrinterPath(Config::shared_name_pc, Config::shared_name_printer);
    // A network share can be slow to answer: the write runs off the loop.
    // The awaitable is a named object: GCC 12 destroys temporaries of a co_await expression
    // twice when they have destructors.
    auto writing = runOnWorker([path, part] { return writeWholeFile(path, part.bytes.get(), part.size); });
    const std::string error = co_await std::move(writing);
    if (error.empty()) co_return true;
    printLine(error);
    co_return false;
}

} // namespace

asio::awaitable<bool> writeDirect(Part part, std::int64_t delay) {
    // (GCC 12 miscompiles co_await inside && and ||, hence the plain statements.)
    if (Config::connection == "serial") {
        const bool handedOver = co_await toSerialPort(part, delay);
        if (!handedOver) co_return false;
    }
    if (Config::connection == "shared") {
        const bool written = co_await toSharedPrinter(part);
        if (!written) co_return false;
    }
    co_await pause(delay);
    co_return true;
}

std::optional<std::size_t> takeLostPart() {
    return serialPort ? serialPort->takeLostPart() : std::nullopt;
}

asio::awaitable<void> drainOutput() {
    if (serialPort) co_await serialPort->drained();
}

} // namespace rawspool
