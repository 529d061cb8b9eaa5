#include "output/shared_printer.hpp"

#include "console/console.hpp"
#include "output/shared_path.hpp"

#include <boost/asio/post.hpp>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace rawspool {

boost::asio::awaitable<Result<Delivery>> SharedPrinter::send(Part part) {
    // Named awaitable: see worker.hpp.
    auto writing = writer_.run([this, part] { return writeWholeFile(path_, part.bytes.get(), part.size); });
    const Result<> wrote = co_await std::move(writing);
    if (!wrote) co_return wrote.failure();
    co_return written(part);
}

// What the writer's thread tells the loop during a run: the lines of the parts begun and the
// last part written, gathered until the loop takes them.
struct SharedPrinter::RunNews {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::optional<Part> written; // only its place: its bytes are not kept
    bool posted = false;         // a handler on the loop will take what gathered
};

boost::asio::awaitable<Result<Delivery>> SharedPrinter::sendRun(std::vector<Part> parts, LineOf lineOf,
                                                                std::shared_ptr<const std::atomic<bool>> halt) {
    auto news = std::make_shared<RunNews>();
    // On the loop: the lines in order, then where the job stands.
    const auto take = [this, news] {
        std::vector<std::string> lines;
        std::optional<Part> wrote;
        {
            const std::lock_guard<std::mutex> lock{news->mutex};
            lines.swap(news->lines);
            wrote.swap(news->written);
            news->posted = false;
        }
        for (const std::string& line : lines) print(line);
        if (wrote) {
            written(*wrote);
            progressed();
        }
    };
    // On the writer's thread, before each part: its line, and the part written before it. A
    // post brings them unless one is on its way; what the last part wrote comes with the
    // run's answer.
    const auto tell = [this, news, take](std::string line, std::optional<Part> wrote) {
        const std::lock_guard<std::mutex> lock{news->mutex};
        news->lines.push_back(std::move(line));
        if (wrote) news->written = std::move(wrote);
        if (news->posted) return;
        news->posted = true;
        boost::asio::post(loop_, take);
    };
    struct Outcome {
        std::optional<Part> last; // the last part written, if any
        std::optional<Failure> failure;
    };
    // Named awaitable: see worker.hpp.
    auto writing = writer_.run([this, parts = std::move(parts), lineOf = std::move(lineOf), halt, tell] {
        Outcome outcome;
        for (const Part& part : parts) {
            if (halt->load()) break;
            tell(lineOf(part), outcome.last);
            const Result<> wrote = writeWholeFile(path_, part.bytes.get(), part.size);
            if (!wrote) {
                outcome.failure = wrote.failure();
                break;
            }
            outcome.last = Part{nullptr, part.size, part.number, part.offset};
        }
        return outcome;
    }, false); // the next run comes after the loop has seen to the job's end, and to others meanwhile
    const Outcome outcome = co_await std::move(writing);
    take(); // what the last post may not have brought yet
    if (outcome.last) written(*outcome.last);
    if (outcome.failure) co_return *outcome.failure;
    co_return delivered();
}

} // namespace rawspool
