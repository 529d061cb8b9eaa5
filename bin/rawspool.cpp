// rawspool: relays raw print data from local TCP clients to its printers.
#include "cloud/cloud.hpp"
#include "console/console.hpp"
#include "http/http.hpp"
#include "loop/loop.hpp"
#include "output/output.hpp"
#include "printers/printer_unit.hpp"
#include "service/service.hpp"
#include "settings/loader.hpp"
#include "status/status.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace rawspool;

namespace {

void printBanner() {
    printLine(texts::banner);
    printLine(texts::banner);
    printLine("\n");
}

// Prints what the load has to say; the exit status when start-up cannot go on.
std::optional<int> reportLoad(const SettingsLoad& load) {
    switch (load.outcome) {
    case SettingsOutcome::missing:
        printLine(texts::noSettingsFile);
        return EXIT_FAILURE;
    case SettingsOutcome::readingError:
        printError(describeReadError(settingsFileName, *load.readError));
        return EXIT_FAILURE;
    case SettingsOutcome::settingsError:
    case SettingsOutcome::loaded:
        break;
    }
    if (load.echo) {
        printLine(*load.echo);
        printLine("\n");
    }
    for (const std::string& note : load.notes) printError(note);
    if (load.outcome == SettingsOutcome::settingsError) {
        printLine(texts::settingsError);
        return EXIT_FAILURE;
    }
    return std::nullopt;
}

// A heading, the names in brackets on a line of their own, and an empty line.
void printNames(std::string_view heading, const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
    printLine(heading);
    printLine(text + "]");
    printLine("\n");
}

bool anyOutput(const Settings& settings, OutputKind output) {
    for (const PrinterSettings& printer : settings.printers)
        if (printer.output == output) return true;
    return false;
}

// Once the stop has said what it left, what is still running ends and everything is torn
// down. Should that hang (a print server that never answers the end of a document), the
// process ends anyway, a few seconds later, with the status of the stop.
class UnwindDeadline {
public:
    UnwindDeadline() = default;
    UnwindDeadline(const UnwindDeadline&) = delete;
    UnwindDeadline& operator=(const UnwindDeadline&) = delete;
    ~UnwindDeadline() {
        {
            std::lock_guard lock{mutex_};
            done_ = true;
        }
        doneChanged_.notify_one();
        if (watch_.joinable()) watch_.join();
    }

    void start(std::chrono::seconds most, int status) {
        watch_ = std::thread([this, most, status] {
            std::unique_lock lock{mutex_};
            if (doneChanged_.wait_for(lock, most, [this] { return done_; })) return;
            flushConsole();
            std::_Exit(status);
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable doneChanged_;
    bool done_ = false;
    std::thread watch_;
};

// Stops accepting, lets the parts in flight finish and the printers go, and says what each
// printer still has queued; what waits then ends, so that the loop returns.
boost::asio::awaitable<void> stopRelay(boost::asio::io_context& loop, std::deque<PrinterUnit>& units,
                                       std::deque<cloud::CloudLink>& links, http::HttpIntake* web, StopRequests& stops,
                                       const service::Hooks& hooks, UnwindDeadline& deadline) {
    if (web) web->close();
    for (cloud::CloudLink& link : links) co_await link.stop(); // no more jobs come from the cloud
    co_await stopAll(loop, units);
    for (const PrinterUnit& unit : units) {
        const Spooler::Totals left = unit.queued();
        std::string line = std::string{texts::stopped} + std::to_string(left.jobs) + std::string{texts::stoppedBytes} +
                           std::to_string(left.bytes);
        if (left.jobs > 0) line += unit.keepsJobsOnDisk() ? texts::stoppedKept : texts::stoppedLost;
        unit.lines()(line);
    }
    flushConsole();
    deadline.start(std::chrono::seconds{5}, 0);
    stops.finished();
    hooks.beforeExit(0);
}

// The relay: banner, settings, port list, a unit for each printer (their spool folders first), their
// listeners, loop, until it is stopped.
int runRelay(const service::Hooks& hooks) {
    printBanner();
    const SettingsLoad load = loadSettings();
    if (const auto status = reportLoad(load)) return *status;
    const Settings& settings = *load.settings;

    if (anyOutput(settings, OutputKind::serial)) printNames(texts::portsHeading, listPorts());
    if (anyOutput(settings, OutputKind::printer)) printNames(texts::printersHeading, installedPrinters());

    // Declared first, so that it watches every destructor below.
    UnwindDeadline deadline;
    // Job memory outlives everything that may hold a job's bytes.
    JobMemory memory;
    boost::asio::io_context loop{1};
    flushOncePerTurn(loop);
    Status status;
    Result<std::deque<PrinterUnit>> made = makeUnits(loop, settings, status, memory);
    if (!made) return EXIT_FAILURE;
    std::deque<PrinterUnit>& units = made.value();

    const bool several = units.size() > 1;
    for (PrinterUnit& unit : units) {
        const PrinterSettings& printer = unit.settings();
        if (several)
            unit.lines()(std::string{texts::printerOutput} + outputName(printer.output) + " " + deviceName(printer));
        const std::string where = printer.serverHost + std::string{texts::portPart} + std::to_string(printer.serverPort);
        if (const Result<> opened = unit.open(); !opened) {
            unit.lines()(std::string{texts::cannotListen} + where);
            printError(unit.lines().prefix() + std::string{texts::cannotListen} + where + ": " + opened.failure().text);
            return EXIT_FAILURE;
        }
        unit.lines()(std::string{texts::listening} + where + std::string{texts::listeningEnd});
    }

    // The HTTP intake, with http_port only; should it not start, the raw ports still serve.
    std::optional<http::UnitDesk> desk;
    std::optional<http::HttpIntake> web;
    if (settings.httpPort) {
        std::vector<std::pair<std::string, PrinterUnit*>> named;
        for (PrinterUnit& unit : units) named.emplace_back(unit.settings().name, &unit);
        desk.emplace(status, std::move(named));
        web.emplace(loop, settings, status, *desk);
        const Result<std::string> opened = web->open();
        printLine(opened ? opened.value() : opened.failure().text);
        if (!opened) web.reset();
    }
    hooks.listening();

    // A cloud link for each printer with cloud_url; should one not start, the printer still serves.
    std::deque<cloud::CloudLink> links;
    for (PrinterUnit& unit : units) {
        if (unit.settings().cloudUrl.empty()) continue;
        cloud::CloudLink& link = links.emplace_back(loop, unit, unit.lines());
        if (const Result<> opened = link.open(); !opened) {
            unit.lines()(std::string{texts::cloudNotStarted} + opened.failure().text);
            links.pop_back();
            continue;
        }
        unit.lines()(std::string{texts::cloudPolling} + link.url() + std::string{texts::cloudPollingAs} + link.id());
    }

    StopRequests stops{loop, [&] {
        spawn(loop, "Stop", stopRelay(loop, units, links, web ? &*web : nullptr, stops, hooks, deadline));
    }};
    for (PrinterUnit& unit : units) unit.start();
    for (cloud::CloudLink& link : links) link.start();
    loop.run();
    flushEachLine();
    return 0;
}

// The folder `rawspool status` reads config.yaml from: `--folder DIR`; else this folder
// when it has one; else the installed service's. It becomes the current folder. Empty, with the
// line that says where it looked, when there is none.
std::optional<std::string> statusFolder(const std::optional<std::string>& named, std::string& problem) {
    std::error_code ec;
    if (named) {
        if (std::filesystem::is_regular_file(pathFromUtf8(*named) / settingsFileName, ec)) {
            std::filesystem::current_path(pathFromUtf8(*named), ec);
            if (!ec) return *named;
        }
        problem = "rawspool status: no config.yaml in " + *named + ", so no service to ask";
        return std::nullopt;
    }
    if (std::filesystem::is_regular_file(settingsFileName, ec)) return std::string{};
    const service::InstalledFolder installed = service::installedFolder();
    if (installed.folder.empty()) {
        problem = "rawspool status: no config.yaml in this folder, and no installed service's folder (looked at " +
                  installed.lookedAt + "); name one with --folder DIR";
        return std::nullopt;
    }
    if (!std::filesystem::is_regular_file(pathFromUtf8(installed.folder) / settingsFileName, ec)) {
        problem = "rawspool status: no config.yaml in this folder, nor in " + installed.folder + " (" +
                  installed.lookedAt + "), so no service to ask";
        return std::nullopt;
    }
    std::filesystem::current_path(pathFromUtf8(installed.folder), ec);
    if (ec) {
        problem = "rawspool status: cannot read " + installed.folder + " (" + installed.lookedAt + "): " + ec.message();
        return std::nullopt;
    }
    return installed.folder + " (" + installed.lookedAt + ")";
}

// `rawspool status`: what the service running in this folder (or the installed service's, or
// the one named) says it is doing, asked over its HTTP intake. The exit status follows the LSB
// convention for a status query: 0 running, 3 not running (nothing listens, or it has no HTTP
// intake to ask), 4 unknown (no settings to go by, an answer that is not the status, or none in
// time from what took the connection).
int showStatus(const std::optional<std::string>& named) {
    constexpr int running = 0;
    constexpr int notRunning = 3;
    constexpr int unknown = 4;
    const auto say = [](const std::string& line) { std::fputs((line + "\n").c_str(), stdout); };
    std::string problem;
    const std::optional<std::string> folder = statusFolder(named, problem);
    if (!folder) {
        say(problem);
        return unknown;
    }
    // Asked from elsewhere: which service's settings it went by comes first.
    if (!folder->empty()) say("rawspool status: the service of " + *folder);
    const SettingsLoad load = loadSettings();
    if (load.outcome == SettingsOutcome::missing) {
        say("rawspool status: no config.yaml in this folder, so no service to ask");
        return unknown;
    }
    if (load.outcome != SettingsOutcome::loaded) {
        if (load.readError) std::fputs((describeReadError(settingsFileName, *load.readError) + "\n").c_str(), stderr);
        for (const std::string& note : load.notes) std::fputs((note + "\n").c_str(), stderr);
        say("rawspool status: config.yaml does not load, so the service cannot be found");
        return unknown;
    }
    const Settings& settings = *load.settings;
    if (!settings.httpPort) {
        say("rawspool status: no http_port in config.yaml, so the service has no HTTP intake to ask");
        return notRunning;
    }
    if (offLoopback(settings.serverHost) && settings.httpToken.empty()) {
        say("rawspool status: the HTTP intake does not start on " + settings.serverHost +
            " without http_token, so there is nothing to ask");
        return notRunning;
    }
    // (The settings take a port from 0 to 65535; 0 is one the system chose, not known here.)
    if (*settings.httpPort == 0) {
        say("rawspool status: http_port is 0, a port the system chooses at each start, so the service cannot be found");
        return unknown;
    }
    const StatusAddress address{statusHost(settings.serverHost), static_cast<std::uint16_t>(*settings.httpPort),
                                settings.httpToken};
    const StatusAnswer answer = fetchStatus(address, std::chrono::seconds{3});
    switch (answer.outcome) {
    case StatusAnswer::Outcome::answered:
        std::fputs(statusTable(answer.status).c_str(), stdout);
        return running;
    case StatusAnswer::Outcome::noAnswer:
        say("rawspool is not running: " + answer.problem);
        return notRunning;
    case StatusAnswer::Outcome::silent:
    case StatusAnswer::Outcome::refused:
        break;
    }
    say("rawspool status: " + answer.problem);
    return unknown;
}

// Whether `name` is among `names`, as the system compares them (Windows: without case).
bool listed(const std::vector<std::string>& names, const std::string& name) {
    const auto folded = [](std::string text) {
        if (service::supported())
            for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    for (const std::string& each : names)
        if (folded(each) == folded(name)) return true;
    return false;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "(none)" : text;
}

// `rawspool check`: the serial ports and installed printers this computer has, and whether
// the printers config.yaml names are among them (a path, whether it is there; a shared or a
// network printer cannot be known before a job). 0: all found; 5: one is not; 4: no settings
// to go by. With --note, the ports and printers found are added to config.yaml as comments,
// for whoever edits it next (setup does so for the config it installs).
int checkPrinters(bool note) {
    constexpr int found = 0;
    constexpr int unknown = 4;
    constexpr int missing = 5;
    const auto say = [](const std::string& line) { std::fputs((line + "\n").c_str(), stdout); };
    const SettingsLoad load = loadSettings();
    if (load.outcome != SettingsOutcome::loaded) {
        say(load.outcome == SettingsOutcome::missing ? "rawspool check: no config.yaml in this folder"
                                                     : "rawspool check: config.yaml does not load");
        return unknown;
    }
    const std::vector<std::string> ports = listPorts();
    const std::vector<std::string> printers = installedPrinters();
    say("Serial ports: " + joined(ports));
    say("Installed printers: " + joined(printers));
    int outcome = found;
    for (const PrinterSettings& printer : load.settings->printers) {
        const std::string who = printer.name.empty() ? "" : " (" + printer.name + ")";
        std::error_code ec;
        std::string absent;
        if (printer.output == OutputKind::serial) {
            // A port listed is there. Where ports are devices (a platform without the service
            // manager) so is any device the name gives, as the port opens it: a path from /, else
            // under /dev; on Windows a path (\\.\COM3) that opens.
            const std::string& port = printer.serialPort;
            const std::string device = service::supported() || port.starts_with('/') ? port : "/dev/" + port;
            const bool path = !service::supported() || port.find('\\') != std::string::npos;
            if (port.empty() || (!listed(ports, port) && !(path && std::filesystem::exists(pathFromUtf8(device), ec))))
                absent = "serial_port " + printer.serialPort + " is not a serial port of this computer";
        } else if (printer.output == OutputKind::printer) {
            const bool path = isDevicePath(printer.printerName);
            if (printer.printerName.empty() || (path ? !std::filesystem::exists(printer.printerName, ec)
                                                     : !listed(printers, printer.printerName)))
                absent = "printer_name " + printer.printerName + " is not a printer of this computer";
        }
        if (absent.empty()) continue;
        say("rawspool check" + who + ": " + absent);
        outcome = missing;
    }
    if (note) {
        std::ofstream file{settingsFileName, std::ios::app | std::ios::binary};
        const std::string end = service::supported() ? "\r\n" : "\n";
        file << end << "# Found on this computer when rawspool was installed:" << end
             << "#   serial ports: " << joined(ports) << end << "#   installed printers: " << joined(printers) << end;
        if (!file) say("rawspool check: cannot add the ports and printers found to config.yaml");
    }
    return outcome;
}

void printUsage(std::FILE* to) {
    std::string text = "usage: rawspool             relay print jobs, with config.yaml from this folder\n"
                       "       rawspool status      what the service of this folder, or the installed one, is doing\n"
                       "                            (over http_port); status --folder DIR: the one of DIR\n"
                       "       rawspool check       the ports and printers found, and whether config.yaml's are\n"
                       "                            among them (check --note: also as comments in config.yaml)\n"
                       "       rawspool --version   print the version\n"
                       "       rawspool --help      print this text\n";
    if (service::supported())
        text += "       rawspool install     register the service rawspool to run in this folder\n"
                "                            (install --move: also when it runs in another one now)\n"
                "       rawspool uninstall   stop and remove the service\n"
                "       rawspool service     what the service manager runs\n";
    std::fputs(text.c_str(), to);
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return runRelay(service::Hooks{});
    if (args.size() == 1 && args[0] == "--version") {
        std::fputs("rawspool " RAWSPOOL_VERSION "\n", stdout);
        return 0;
    }
    if (args.size() == 1 && args[0] == "--help") {
        printUsage(stdout);
        return 0;
    }
    if (args.size() == 1 && args[0] == "status") return showStatus(std::nullopt);
    if (args.size() == 1 && args[0] == "check") return checkPrinters(false);
    if (args.size() == 2 && args[0] == "check" && args[1] == "--note") return checkPrinters(true);
    if (args.size() == 3 && args[0] == "status" && args[1] == "--folder") return showStatus(args[2]);
    if (service::supported()) {
        if (args.size() == 1 && args[0] == "install") return service::install(false);
        if (args.size() == 2 && args[0] == "install" && args[1] == "--move") return service::install(true);
        if (args.size() == 1 && args[0] == "uninstall") return service::uninstall();
        if (args[0] == "service" && args.size() <= 2) return service::run(args.size() == 2 ? args[1] : "", runRelay);
    }
    // The first word not understood: a command this platform lacks, or one word too many.
    const bool serviceCommand = args[0] == "install" || args[0] == "uninstall" || args[0] == "service";
    const bool command = args[0] == "--version" || args[0] == "--help" || args[0] == "status" || args[0] == "check" ||
                         (service::supported() && serviceCommand);
    std::size_t extra = !command ? 0 : args[0] == "service" ? 2 : 1;
    if (args[0] == "status" && args.size() > 1 && args[1] == "--folder") extra = args.size() == 2 ? 1 : 3;
    if (args[0] == "install" && args.size() > 2 && args[1] == "--move") extra = 2;
    if (args[0] == "check" && args.size() > 2 && args[1] == "--note") extra = 2;
    std::fputs(("unknown argument " + args[extra] + "\n").c_str(), stderr);
    printUsage(stderr);
    return 2;
}
