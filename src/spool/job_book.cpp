// The book of jobs: its lines, appended once a turn, read at start, and its turns.
#include "spool/job_book.hpp"

#include "console/texts.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <string_view>
#include <utility>

namespace rawspool {

namespace {

constexpr std::string_view current = "book";
constexpr std::string_view previous = "book.old";
// Neither file is read beyond this: a book holds a few thousand short lines.
constexpr std::uint64_t largestBook = std::uint64_t{64} << 20;
constexpr std::size_t longestLine = 512;
constexpr std::size_t longestClient = 200;
// Ids this service gives are below 2^53 (see firstJobId).
constexpr std::uint64_t idLimit = std::uint64_t{1} << 53;

std::int64_t micros(WallClock::time_point at) {
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

// The client as a line may carry it: printable ASCII, one line.
std::string clientText(std::string_view from) {
    std::string text(from.substr(0, longestClient));
    for (char& c : text)
        if (c < 0x20 || c > 0x7e) c = '?';
    return text;
}

std::string hex16(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = digits[value & 15];
    return text;
}

// Reads the words of a line one by one; the last word is the rest of the line.
class Words {
public:
    explicit Words(std::string_view line) : rest_(line) {}
    std::string_view next() {
        const std::size_t space = rest_.find(' ');
        const std::string_view word = rest_.substr(0, space);
        rest_ = space == std::string_view::npos ? std::string_view{} : rest_.substr(space + 1);
        return word;
    }
    bool number(std::uint64_t& value, int base = 10) {
        const std::string_view word = next();
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
        return !word.empty() && ec == std::errc{} && end == word.data() + word.size();
    }
    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

bool readLine(std::string_view line, JobBook::Contents& into) {
    Words words(line);
    const std::string_view kind = words.next();
    JobStatus job;
    std::uint64_t arrival = 0;
    if (kind == "Q") {
        std::uint64_t sequence = 0;
        if (!words.number(sequence, 16) || !words.number(job.id) || !words.number(arrival) || !words.number(job.size))
            return false;
        if (job.id == 0 || job.id >= idLimit) return false;
        job.from = clientText(words.rest());
        job.received = WallClock::time_point{std::chrono::microseconds{arrival}};
        into.largestId = std::max(into.largestId, job.id);
        into.queued[sequence] = std::move(job);
        return true;
    }
    if (kind != "F") return false;
    if (!words.number(job.id) || job.id == 0 || job.id >= idLimit) return false;
    const std::string_view state = words.next();
    if (state == "printed") job.state = JobState::printed;
    else if (state == "cancelled") job.state = JobState::cancelled;
    else return false;
    if (!words.number(arrival) || !words.number(job.size) || !words.number(job.delivered) || job.delivered > job.size)
        return false;
    job.from = clientText(words.rest());
    job.received = WallClock::time_point{std::chrono::microseconds{arrival}};
    into.largestId = std::max(into.largestId, job.id);
    // Finished: no longer queued, wherever it was.
    for (auto entry = into.queued.begin(); entry != into.queued.end(); ++entry) {
        if (entry->second.id != job.id) continue;
        into.queued.erase(entry);
        break;
    }
    into.finished.push_back(std::move(job));
    return true;
}

std::string queuedLine(std::uint64_t sequence, const JobStatus& job) {
    return "Q " + hex16(sequence) + " " + std::to_string(job.id) + " " +
           std::to_string(std::max<std::int64_t>(0, micros(job.received))) + " " + std::to_string(job.size) + " " +
           clientText(job.from) + "\n";
}

std::string finishedLine(const JobStatus& job) {
    return "F " + std::to_string(job.id) + " " + std::string(jobStateName(job.state)) + " " +
           std::to_string(std::max<std::int64_t>(0, micros(job.received))) + " " + std::to_string(job.size) + " " +
           std::to_string(job.delivered) + " " + clientText(job.from) + "\n";
}

} // namespace

JobBook::JobBook(boost::asio::io_context& loop, SpoolFolder& folder, LinePrinter lines)
    : loop_(loop), folder_(folder), lines_(std::move(lines)) {}

JobBook::~JobBook() { *alive_ = false; }

JobBook::Contents JobBook::read() {
    Contents contents;
    for (const std::string_view name : {previous, current}) {
        // A link, a folder or a device in its place is not read (nor followed).
        Result<files::File> file = files::openExisting(folder_.handle(), std::string(name));
        if (!file) continue;
        const Result<std::uint64_t> size = files::fileSize(file.value());
        if (!size) continue;
        std::string text(static_cast<std::size_t>(std::min(size.value(), largestBook)), '\0');
        if (!text.empty() && !files::readAt(file.value(), 0, text.data(), text.size())) continue;
        // Whole lines only: the last one may have been cut by the end of the process.
        std::string_view rest = text;
        for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
            const std::string_view line = rest.substr(0, end);
            if (line.size() <= longestLine) readLine(line, contents);
            rest.remove_prefix(end + 1);
        }
    }
    // A job the previous book and the current one both name (the current one starts with the
    // finished jobs at its turn) is the last line's.
    std::set<std::uint64_t> seen;
    std::vector<JobStatus> last;
    for (auto finished = contents.finished.rbegin(); finished != contents.finished.rend(); ++finished)
        if (seen.insert(finished->id).second) last.push_back(std::move(*finished));
    contents.finished.assign(std::make_move_iterator(last.rbegin()), std::make_move_iterator(last.rend()));
    if (contents.finished.size() > PrinterReport::historyLength)
        contents.finished.erase(contents.finished.begin(),
                                contents.finished.end() - static_cast<std::ptrdiff_t>(PrinterReport::historyLength));
    return contents;
}

void JobBook::begin(LiveLister lister) {
    lister_ = std::move(lister);
    turn();
}

void JobBook::queued(std::uint64_t sequence, const JobStatus& job) { append(queuedLine(sequence, job)); }

void JobBook::finished(const JobStatus& job) { append(finishedLine(job)); }

void JobBook::append(std::string line) {
    pending_ += line;
    ++lineCount_;
    if (posted_) return;
    posted_ = true;
    // Written at the end of the turn: the lines of the jobs one turn queued go in one write,
    // before the answers that name them (posted after this).
    boost::asio::post(loop_, [this, alive = std::weak_ptr<bool>{alive_}] {
        if (const auto held = alive.lock(); held && *held) flush();
    });
}

void JobBook::flush() {
    posted_ = false;
    if (pending_.empty()) return;
    std::string text = std::move(pending_);
    pending_.clear();
    write(text);
    // Grown well beyond what it must hold: it turns (a cost that follows from what was written).
    if (lister_ && lineCount_ > 2 * liveLines_ + slack) turn();
}

void JobBook::write(const std::string& text) {
    if (!file_.isOpen()) {
        failed("the book is not open");
        return;
    }
    if (const Result<> written = files::writeAt(file_, end_, text.data(), text.size()); !written) {
        failed(written.failure().text);
        return;
    }
    end_ += text.size();
    failing_ = false;
}

// The current book becomes the previous one, and a new one starts with what is live. Should
// the process end on the way, what was written is still in one of the two.
void JobBook::turn() {
    Live live = lister_ ? lister_() : Live{};
    std::string text;
    for (const auto& [sequence, job] : live.queued) text += queuedLine(sequence, job);
    for (const JobStatus& job : live.finished) text += finishedLine(job);
    file_ = files::File{};
    const files::Folder& folder = folder_.handle();
    const std::string now{current};
    const std::string before{previous};
    if (const Result<> removed = files::removeFile(folder, before); !removed) {
        failed(removed.failure().text);
        return;
    }
    // Nothing to keep when there is no book yet; anything else in its way makes the new one fail.
    (void)files::renameFile(folder, now, before);
    Result<files::File> made = files::createNew(folder, now);
    if (!made) {
        failed(made.failure().text);
        return;
    }
    file_ = std::move(made.value());
    end_ = 0;
    lineCount_ = live.queued.size() + live.finished.size();
    liveLines_ = lineCount_;
    write(text);
}

void JobBook::failed(const std::string& reason) {
    if (failing_) return;
    failing_ = true;
    lines_(std::string{texts::spoolFolder} + folder_.name() + std::string{texts::spoolBookLost} + reason);
}

} // namespace rawspool
