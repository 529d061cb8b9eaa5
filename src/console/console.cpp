// Console output: lines gather in one buffer that is handed to the system once per loop turn.
#include "console/console.hpp"

#include "console/console_window.hpp"
#include "console/log_file.hpp"
#include "console/utf8_path.hpp"

#include <boost/asio/post.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

namespace rawspool {

namespace {

class Console;
Console& console();

// The console is a sink for the whole process: standard output with a buffer of its own.
// A crash still gets its last lines out (see the terminate handler). A console whose reader
// has gone (a log pipe that was closed) must not end the service and lose its queue: on
// POSIX a write to it then fails with EPIPE instead of raising SIGPIPE, and the lines are
// dropped. A console window on Windows gets the same lines, gathered in the same way, as
// UTF-16 text (see console_window.hpp); a file or a pipe gets the UTF-8 bytes.
class Console {
public:
    Console() : window_(isConsoleWindow(stdout)), errorWindow_(isConsoleWindow(stderr)) {
#ifdef SIGPIPE
        std::signal(SIGPIPE, SIG_IGN);
#endif
        std::setvbuf(stdout, buffer_, _IOFBF, sizeof buffer_);
        std::set_terminate([] {
            console().flush();
            std::abort();
        });
    }

    void print(std::string_view text) {
        if (log_) {
            log_->writeLine(text);
            return;
        }
        if (window_) {
            pending_.append(text);
            pending_ += '\n';
        } else {
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fputc('\n', stdout);
        }
        // A turn that prints more than a buffer holds hands it over at once, as stdio does.
        if (!loop_ || pending_.size() >= sizeof buffer_) {
            flush();
            return;
        }
        if (flushPosted_) return;
        flushPosted_ = true;
        boost::asio::post(*loop_, [this] {
            flushPosted_ = false;
            flush();
        });
    }

    void flush() {
        if (!window_) {
            std::fflush(stdout);
            return;
        }
        if (pending_.empty()) return;
        writeConsoleWindow(stdout, pending_);
        pending_.clear();
    }

    void attach(boost::asio::io_context* loop) { loop_ = loop; }

    void printError(std::string_view text) {
        if (log_) {
            log_->writeLine(text);
            return;
        }
        flush();
        if (errorWindow_) {
            writeConsoleWindow(stderr, std::string{text} + '\n');
            return;
        }
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }

    Result<> logTo(const std::string& folder) {
        log_ = std::make_unique<LogFile>(pathFromUtf8(folder), LogFile::defaultLimit, LogFile::defaultKept,
                                         [] { return isoTimestamp(localClock()); });
        Result<> opened = log_->opened();
        if (!opened) log_.reset();
        return opened;
    }

private:
    char buffer_[1 << 16];
    const bool window_;
    const bool errorWindow_;
    std::string pending_; // the lines of this turn, for a console window
    boost::asio::io_context* loop_ = nullptr;
    bool flushPosted_ = false;
    std::unique_ptr<LogFile> log_;
};

Console& console() {
    // Never destroyed: lines may still be printed while the process exits.
    static Console* instance = new Console;
    return *instance;
}

} // namespace

void printLine(std::string_view text) {
    console().print(text);
}

void LinePrinter::operator()(std::string_view text) const {
    if (prefix_.empty()) {
        printLine(text);
        return;
    }
    std::string line;
    line.reserve(prefix_.size() + text.size());
    line.append(prefix_).append(text);
    printLine(line);
}

void flushOncePerTurn(boost::asio::io_context& loop) {
    console().flush();
    console().attach(&loop);
}

void printError(std::string_view text) {
    console().printError(text);
}

Result<> logToFile(const std::string& folder) {
    return console().logTo(folder);
}

void flushConsole() {
    console().flush();
}

void flushEachLine() {
    console().attach(nullptr);
    console().flush();
}

std::string logTimestamp(const LocalTime& t) {
    int hour12 = t.hour % 12;
    if (hour12 == 0) hour12 = 12;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%d", t.year, t.month, t.day,
                  hour12, t.minute, t.second, t.millisecond);
    return text;
}

std::string isoTimestamp(const LocalTime& t) {
    const int offset = t.utcOffsetMinutes < 0 ? -t.utcOffsetMinutes : t.utcOffsetMinutes;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.millisecond, t.utcOffsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
    return text;
}

} // namespace rawspool
