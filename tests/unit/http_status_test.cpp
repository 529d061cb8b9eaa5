// What the HTTP intake tells of a printer: its condition in /status, why a held job waits, and
// GET /metrics in the Prometheus text format with the counts its report keeps.
#include "http/routes.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace rawspool {
namespace {

// One printer's report and a queue listed as the test sets it.
class OneQueueDesk final : public http::JobDesk {
public:
    explicit OneQueueDesk(std::string name = "kitchen") : report_(status_.addPrinter(std::move(name), "serial", "ttyUSB0")) {
        report_.listQueueWith([this](std::vector<JobStatus>& into) { into = queue; });
    }
    StatusSnapshot snapshot() const override { return status_.snapshot(); }
    std::optional<JobLookup> job(std::uint64_t id) const override { return status_.job(id); }
    bool hasPrinter(std::string_view name) const override { return name == report_.name(); }
    void submit(std::string_view, std::vector<unsigned char>, std::string, Queued) override {}
    Cancelling cancel(std::uint64_t) override { return Cancelling::unknown; }

    PrinterReport& report() { return report_; }
    std::vector<JobStatus> queue;

private:
    Status status_;
    PrinterReport& report_;
};

http::Router router() { return http::Router{http::AccessRules{}, 1 << 20, "test"}; }

JobStatus jobOf(std::uint64_t id, std::uint64_t size, JobState state) {
    JobStatus job;
    job.id = id;
    job.size = size;
    job.state = state;
    return job;
}

struct HeldCase {
    const char* name;
    PrinterCondition condition;
    const char* lastError;
    const char* reason; // nullptr: none given
    const char* text;
};

class HeldJob : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldJob, SaysWhyItWaits) {
    const HeldCase& c = GetParam();
    OneQueueDesk desk;
    desk.queue.push_back(jobOf(7, 10, JobState::held));
    desk.report().setCondition(c.condition);
    if (*c.lastError) desk.report().failed(c.lastError);
    const auto answer = boost::json::parse(router().jobAnswer(7, desk, WallClock::now()).body).as_object();
    if (c.reason)
        EXPECT_EQ(answer.at("held_reason"), c.reason);
    else
        EXPECT_TRUE(answer.at("held_reason").is_null());
    EXPECT_EQ(answer.at("state"), "held");
    EXPECT_EQ(answer.at("state_text"), c.text);
    // The status lists it the same way.
    const auto status = boost::json::parse(router().statusJson(desk.snapshot(), WallClock::now())).as_object();
    const auto& listed = status.at("printers").at(0).at("queue").at("list").at(0).as_object();
    EXPECT_EQ(listed.at("held_reason"), answer.at("held_reason"));
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldJob, ::testing::Values(
    HeldCase{"OutOfPaper", PrinterCondition::paperOut, "", "Out of paper", "held: Out of paper"},
    // What the printer says of itself comes before an older failure.
    HeldCase{"CoverOpenAfterAFailure", PrinterCondition::coverOpen, "Write failed", "Cover open", "held: Cover open"},
    HeldCase{"NotAnswering", PrinterCondition::notAnswering, "", "Not answering", "held: Not answering"},
    HeldCase{"AFailure", PrinterCondition::unknown, "Write failed", "Write failed", "held: Write failed"},
    // A printer that prints on with little paper is not why a job waits.
    HeldCase{"PaperLowAndAFailure", PrinterCondition::paperLow, "Write failed", "Write failed", "held: Write failed"},
    HeldCase{"NothingSaid", PrinterCondition::ok, "", nullptr, "held: the printer does not take it now"}),
    [](const auto& param) { return std::string{param.param.name}; });

TEST(PrinterCondition, IsInTheStatusWithItsReason) {
    OneQueueDesk desk;
    const auto printerOf = [&] {
        return boost::json::parse(router().statusJson(desk.snapshot(), WallClock::now()))
            .as_object().at("printers").at(0).as_object();
    };
    EXPECT_EQ(printerOf().at("condition"), "unknown");
    EXPECT_TRUE(printerOf().at("condition_reason").is_null());
    desk.report().setCondition(PrinterCondition::error, "paper jam");
    const auto printer = printerOf();
    EXPECT_EQ(printer.at("condition"), "error");
    EXPECT_EQ(printer.at("condition_text"), "Printer error");
    EXPECT_EQ(printer.at("condition_reason"), "paper jam");
}

// The samples of a metrics text, by name and labels as written ("rawspool_x{printer=\"a\"}").
std::map<std::string, std::string> samples(const std::string& text) {
    std::map<std::string, std::string> found;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        EXPECT_NE(end, std::string::npos) << "the last line ends with a line feed";
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.starts_with('#')) continue;
        const std::size_t space = line.rfind(' ');
        found[line.substr(0, space)] = line.substr(space + 1);
    }
    return found;
}

TEST(Metrics, CountWhatThePrinterDid) {
    OneQueueDesk desk;
    PrinterReport& report = desk.report();
    report.finished(jobOf(1, 100, JobState::printed));
    report.finished(jobOf(2, 23, JobState::printed));
    report.finished(jobOf(3, 1000, JobState::cancelled)); // neither printed nor its bytes
    report.setState(PrinterState::printing);
    report.failed("Write failed");
    report.setState(PrinterState::retrying);
    report.failed("Write failed");
    report.setState(PrinterState::retrying);
    JobStatus half = jobOf(4, 50, JobState::printing);
    half.delivered = 20;
    desk.queue = {half, jobOf(5, 8, JobState::queued)};
    report.setCondition(PrinterCondition::paperOut);

    const auto found = samples(router().metricsText(desk.snapshot(), WallClock::now()));
    const std::string printer = "{printer=\"kitchen\"}";
    EXPECT_EQ(found.at("rawspool_jobs_printed_total" + printer), "2");
    EXPECT_EQ(found.at("rawspool_bytes_printed_total" + printer), "123");
    EXPECT_EQ(found.at("rawspool_failures_total" + printer), "2");
    EXPECT_EQ(found.at("rawspool_retries_total" + printer), "2");
    EXPECT_EQ(found.at("rawspool_queue_jobs" + printer), "2");
    EXPECT_EQ(found.at("rawspool_queue_bytes" + printer), "38");
    int conditions = 0;
    for (const auto& [sample, value] : found) {
        if (!sample.starts_with("rawspool_printer_condition{")) continue;
        ++conditions;
        EXPECT_EQ(value, sample == "rawspool_printer_condition{printer=\"kitchen\",condition=\"paper_out\"}" ? "1" : "0")
            << sample;
    }
    EXPECT_EQ(conditions, 10);
}

TEST(Metrics, EscapeThePrintersName) {
    OneQueueDesk desk{"a\"b\\c\nd"};
    const auto found = samples(router().metricsText(desk.snapshot(), WallClock::now()));
    EXPECT_EQ(found.count("rawspool_jobs_printed_total{printer=\"a\\\"b\\\\c\\nd\"}"), 1u);
}

} // namespace
} // namespace rawspool
