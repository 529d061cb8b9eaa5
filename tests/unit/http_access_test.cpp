// Who may call the HTTP intake, as a table of headers and the answer each gets; the queue's
// hooks the intake needs (a job taken out of the middle of a run, a run of one job); the
// finished jobs the status keeps.
#include "http/access.hpp"
#include "spool/job_queue.hpp"
#include "status/status.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

namespace rawspool {
namespace {

using http::AccessRules;
using http::Caller;

struct AccessCase {
    std::string what;
    bool loopback;
    Caller caller;
    unsigned refused; // 0: allowed
};

AccessRules rulesFor(bool loopback) {
    AccessRules rules;
    rules.loopback = loopback;
    rules.hosts = {"127.0.0.1", "localhost", "till"};
    rules.port = "9180";
    rules.origins = {"http://127.0.0.2:8000", "https://shop.example/"};
    rules.token = "s3cret";
    return rules;
}

Caller from(std::string_view host, std::optional<std::string_view> origin = std::nullopt,
            std::optional<std::string_view> authorization = std::nullopt, bool preflight = false) {
    return Caller{host, origin, authorization, "127.0.0.1", preflight, std::nullopt, false};
}

// A request a browser sends without an Origin, from a page that is on `site`.
Caller fetched(std::string_view site, bool pageFile = false, std::optional<std::string_view> origin = std::nullopt) {
    Caller caller = from("127.0.0.1:9180", origin);
    caller.fetchSite = site;
    caller.pageFile = pageFile;
    return caller;
}

class Access : public testing::TestWithParam<AccessCase> {};

TEST_P(Access, Decides) {
    const auto refusal = http::checkAccess(rulesFor(GetParam().loopback), GetParam().caller);
    EXPECT_EQ(refusal ? refusal->status : 0u, GetParam().refused) << (refusal ? refusal->reason : "allowed");
}

INSTANTIATE_TEST_SUITE_P(
    Http, Access,
    testing::Values(
        AccessCase{"a program on loopback", true, from("127.0.0.1:9180"), 0},
        AccessCase{"without the port", true, from("127.0.0.1"), 0},
        AccessCase{"localhost in any case", true, from("LocalHost:9180"), 0},
        AccessCase{"the machine's name", true, from("till"), 0},
        AccessCase{"another port", true, from("127.0.0.1:9181"), 403},
        AccessCase{"a trailing colon", true, from("127.0.0.1:"), 403},
        AccessCase{"another name (rebinding)", true, from("attacker.example:9180"), 403},
        AccessCase{"a name ending like this one", true, from("eviltill"), 403},
        AccessCase{"no Host", true, from(""), 403},
        AccessCase{"the address reached", true,
                   Caller{"127.0.0.1:9180", std::nullopt, std::nullopt, "127.0.0.1", false, std::nullopt, false}, 0},
        AccessCase{"a listed origin", true, from("127.0.0.1:9180", "http://127.0.0.2:8000"), 0},
        AccessCase{"a listed origin written with a slash", true, from("127.0.0.1:9180", "https://shop.example"), 0},
        AccessCase{"the service's own page", true, from("127.0.0.1:9180", "http://127.0.0.1:9180"), 0},
        AccessCase{"an origin not listed", true, from("127.0.0.1:9180", "http://127.0.0.3:8000"), 403},
        AccessCase{"a listed host on another scheme", true, from("127.0.0.1:9180", "https://127.0.0.2:8000"), 403},
        AccessCase{"the null origin", true, from("127.0.0.1:9180", "null"), 403},
        AccessCase{"an origin that starts like this one", true,
                   from("127.0.0.1:9180", "http://127.0.0.1:9180.evil.example"), 403},
        AccessCase{"no Origin, typed in the address bar", true, fetched("none"), 0},
        AccessCase{"no Origin, the status page's own", true, fetched("same-origin"), 0},
        AccessCase{"no Origin, another site's page", true, fetched("cross-site"), 403},
        AccessCase{"no Origin, a page of the same site", true, fetched("same-site"), 403},
        AccessCase{"no Origin, in capitals", true, fetched("Cross-Site"), 403},
        AccessCase{"no Origin, another site's page reading a page file", true, fetched("cross-site", true), 0},
        AccessCase{"a listed origin from another site", true, fetched("cross-site", false, "http://127.0.0.2:8000"), 0},
        AccessCase{"off loopback, no token", false, from("127.0.0.1:9180"), 401},
        AccessCase{"off loopback, the token", false, from("127.0.0.1:9180", std::nullopt, "Bearer s3cret"), 0},
        AccessCase{"off loopback, a longer token", false, from("127.0.0.1:9180", std::nullopt, "Bearer s3crets"), 401},
        AccessCase{"off loopback, another scheme", false, from("127.0.0.1:9180", std::nullopt, "Basic s3cret"), 401},
        AccessCase{"off loopback, the scheme in small letters", false, from("127.0.0.1:9180", std::nullopt, "bearer s3cret"), 0},
        AccessCase{"off loopback, the scheme in capitals, two spaces", false,
                   from("127.0.0.1:9180", std::nullopt, "BEARER  s3cret"), 0},
        AccessCase{"off loopback, the scheme alone", false, from("127.0.0.1:9180", std::nullopt, "Bearer"), 401},
        AccessCase{"off loopback, a scheme that starts like it", false,
                   from("127.0.0.1:9180", std::nullopt, "Bearers3cret s3cret"), 401},
        AccessCase{"off loopback, a preflight", false, from("127.0.0.1:9180", "http://127.0.0.2:8000", std::nullopt, true), 0},
        AccessCase{"off loopback, a bad origin with the token", false,
                   from("127.0.0.1:9180", "http://127.0.0.3:8000", "Bearer s3cret"), 403}),
    [](const testing::TestParamInfo<AccessCase>& p) {
        std::string name;
        for (const char c : p.param.what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(HttpSecret, ComparesWholeTexts) {
    EXPECT_TRUE(http::sameSecret("abc", "abc"));
    EXPECT_FALSE(http::sameSecret("abc", "abd"));
    EXPECT_FALSE(http::sameSecret("abc", "ab"));
    EXPECT_FALSE(http::sameSecret("", "a"));
}

PrintJob numbered(std::uint64_t number, std::uint64_t run) {
    PrintJob job;
    job.number = number;
    job.size = number * 10;
    job.run = run;
    return job;
}

TEST(QueueHooks, AJobLeavesTheMiddleOfARunAndTheHeadStaysInPlace) {
    JobQueue queue{std::chrono::milliseconds{1000}};
    const Clock::time_point at = Clock::time_point{} + std::chrono::hours{1};
    const std::uint64_t run = queue.runFor(7, at);
    for (std::uint64_t n = 1; n <= 3; ++n) {
        queue.runFor(7, at);
        queue.push(numbered(n, run));
    }
    PrintJob* head = queue.next(at);
    ASSERT_NE(head, nullptr);
    ASSERT_TRUE(queue.find(2));
    const std::optional<PrintJob> taken = queue.remove(2);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->size, 20u);
    EXPECT_FALSE(queue.find(2));
    EXPECT_FALSE(queue.remove(2));
    EXPECT_EQ(queue.next(at), head); // the job being sent is where it was
    EXPECT_EQ(queue.popHead().number, 1u);
    EXPECT_EQ(queue.next(at)->number, 3u);
    queue.popHead();
    EXPECT_TRUE(queue.empty());
}

TEST(QueueHooks, AJobHandedInWholeIsARunOfItsOwnThatHoldsNothingBack) {
    JobQueue queue{std::chrono::milliseconds{1000}};
    const Clock::time_point at = Clock::time_point{} + std::chrono::hours{1};
    queue.push(numbered(1, queue.soleRun(at)));
    const std::uint64_t later = queue.runFor(9, at);
    queue.push(numbered(2, later));
    EXPECT_EQ(queue.next(at)->number, 1u);
    queue.popHead();
    // Its run takes nothing more: the next run prints at once, not after the idle time.
    ASSERT_NE(queue.next(at), nullptr);
    EXPECT_EQ(queue.next(at)->number, 2u);
}

TEST(StatusHistory, KeepsTheLastFinishedJobsOfEachPrinterAndSignalsChanges) {
    Status status;
    PrinterReport& printer = status.addPrinter("", "serial", "ttyUSB0");
    PrinterReport& other = status.addPrinter("kitchen", "shared", "\\\\pc\\k");
    int changes = 0;
    status.changes().listen([&changes] { ++changes; });
    const std::uint64_t first = printer.newJobId();
    EXPECT_EQ(other.newJobId(), first + 1); // ids are the process's, not the printer's
    for (std::size_t n = 0; n < PrinterReport::historyLength + 5; ++n) {
        JobStatus job;
        job.id = 100 + n;
        job.state = n % 2 ? JobState::cancelled : JobState::printed;
        printer.finished(job);
    }
    EXPECT_EQ(changes, static_cast<int>(PrinterReport::historyLength + 5));
    EXPECT_FALSE(status.job(100));
    EXPECT_FALSE(status.job(104));
    ASSERT_TRUE(status.job(105));
    EXPECT_EQ(status.job(105)->job.state, JobState::cancelled);
    EXPECT_EQ(status.job(100 + PrinterReport::historyLength + 4)->printer, "");
    printer.setState(PrinterState::printing);
    printer.setState(PrinterState::printing); // no change, no signal
    EXPECT_EQ(changes, static_cast<int>(PrinterReport::historyLength + 6));
}

} // namespace
} // namespace rawspool
