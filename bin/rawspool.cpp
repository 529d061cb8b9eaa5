// rawspool: relays raw print data from local TCP clients to one printer.
#include "console/console.hpp"
#include "intake/listener.hpp"
#include "loop/loop.hpp"
#include "output/serial_port.hpp"
#include "settings/config.hpp"
#include "settings/loader.hpp"

#include <string>
#include <vector>

using namespace rawspool;

namespace {

std::string bracketed(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
    return text + "]";
}

} // namespace

int main() {
    printLine("PROGRAMA HECHO POR rawspool");
    printLine("PROGRAMA HECHO POR rawspool");
    printLine("\n");

    if (loadSettings() == SettingsLoad::missing) return 1;

    if (Config::connection == "serial") {
        printLine("Available ports serial:");
        printLine(bracketed(listPorts()));
        printLine("\n");
    }

    const std::string where = Config::server_host + " PORT: " + std::to_string(Config::serverPort);
    if (!startListener()) {
        printLine("ERROR INICIANDO  " + where);
        return 0;
    }
    printLine("LISTEN HOST: " + where + " !! ");

    runLoop();
}
