// What a spooler says of a printer, read as its condition: IPP's printer-state-reasons with
// their severity suffixes, a job the server stopped, and Windows's PRINTER_INFO_2 bits.
#include "output/spooler_condition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rawspool {
namespace {

constexpr int idle = 3, processing = 4, stopped = 5;

struct IppCase {
    const char* name;
    int state;
    std::vector<std::string> reasons;
    PrinterCondition condition;
    const char* reason;
};

class IppReasons : public ::testing::TestWithParam<IppCase> {};

TEST_P(IppReasons, AreRead) {
    const IppCase& c = GetParam();
    const SpoolerCondition read = ippCondition(c.state, c.reasons, "");
    EXPECT_EQ(conditionCode(read.condition), conditionCode(c.condition));
    EXPECT_EQ(read.reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(Cases, IppReasons, ::testing::Values(
    IppCase{"Idle", idle, {"none"}, PrinterCondition::ok, ""},
    IppCase{"NoReasonsAtAll", processing, {}, PrinterCondition::ok, ""},
    IppCase{"PaperOutError", stopped, {"media-empty-error"}, PrinterCondition::paperOut, ""},
    // Without a suffix a reason is an error.
    IppCase{"PaperOutWithoutSuffix", stopped, {"media-empty"}, PrinterCondition::paperOut, ""},
    IppCase{"MediaNeeded", stopped, {"media-needed-error"}, PrinterCondition::paperOut, ""},
    // A warning: the printer prints on (another tray feeds).
    IppCase{"PaperOutWarning", processing, {"media-empty-warning"}, PrinterCondition::paperLow, ""},
    // A report changes nothing.
    IppCase{"PaperOutReport", processing, {"media-empty-report"}, PrinterCondition::ok, ""},
    IppCase{"PaperLow", processing, {"media-low-warning"}, PrinterCondition::paperLow, ""},
    IppCase{"PaperLowReport", processing, {"media-low-report"}, PrinterCondition::ok, ""},
    IppCase{"Jam", stopped, {"media-jam-error"}, PrinterCondition::error, "paper jam"},
    IppCase{"CoverOpen", stopped, {"cover-open-error"}, PrinterCondition::coverOpen, ""},
    IppCase{"DoorOpen", stopped, {"door-open"}, PrinterCondition::coverOpen, "door open"},
    IppCase{"CoverOpenWarning", processing, {"cover-open-warning"}, PrinterCondition::ok, ""},
    IppCase{"Offline", stopped, {"offline-error"}, PrinterCondition::offline, ""},
    IppCase{"OfflineReport", idle, {"offline-report"}, PrinterCondition::ok, ""},
    // cupsdisable: stopped, paused.
    IppCase{"QueueDisabled", stopped, {"paused"}, PrinterCondition::paused, ""},
    // Several: paper out before the pause.
    IppCase{"PausedAndPaperOut", stopped, {"paused", "media-empty-error"}, PrinterCondition::paperOut, ""},
    IppCase{"CoverBeforeJam", stopped, {"media-jam-error", "cover-open-error"}, PrinterCondition::coverOpen, ""},
    // CUPS's own keywords without a suffix while it prints: not an error.
    IppCase{"CupsConnecting", processing, {"connecting-to-device"}, PrinterCondition::ok, ""},
    IppCase{"CupsWarning", idle, {"cups-missing-filter-warning"}, PrinterCondition::ok, ""},
    // An error this service has no word for: an error, by its keyword.
    IppCase{"OtherError", stopped, {"spool-area-full-error"}, PrinterCondition::error, "spool-area-full-error"},
    // A "-error" that is part of a keyword's name is still an error of that name.
    IppCase{"FeedError", stopped, {"input-media-tray-feed-error"}, PrinterCondition::error, "input-media-tray-feed-error"},
    // Stopped with no reason read: an error, by the server's message.
    IppCase{"StoppedWithNoReason", stopped, {"none"}, PrinterCondition::error, "stopped"}),
    [](const auto& param) { return std::string{param.param.name}; });

TEST(IppReasons, StoppedSaysTheServersMessage) {
    EXPECT_EQ(ippCondition(stopped, {"none"}, "Backend failed").reason, "Backend failed");
}

struct JobCase {
    const char* name;
    SpoolerCondition printer;
    int jobState;
    SpoolerCondition expected;
};

class JobStates : public ::testing::TestWithParam<JobCase> {};

TEST_P(JobStates, AddToThePrinters) {
    EXPECT_EQ(withJobState(GetParam().printer, GetParam().jobState), GetParam().expected);
}

const SpoolerCondition ok{PrinterCondition::ok, ""};
const SpoolerCondition paperOut{PrinterCondition::paperOut, ""};
const SpoolerCondition jobStopped{PrinterCondition::error, "job stopped"};

INSTANTIATE_TEST_SUITE_P(Cases, JobStates, ::testing::Values(
    JobCase{"NoJob", ok, 0, ok},
    JobCase{"Pending", ok, 3, ok},
    // A job whose document is still coming is held until it is whole.
    JobCase{"HeldWhileItComes", ok, 4, ok},
    JobCase{"Processing", ok, 5, ok},
    JobCase{"Stopped", ok, 6, jobStopped},
    JobCase{"Completed", ok, 9, ok},
    JobCase{"PrinterFirst", paperOut, 6, paperOut}),
    [](const auto& param) { return std::string{param.param.name}; });

struct WindowsCase {
    const char* name;
    std::uint32_t status;
    std::uint32_t attributes;
    PrinterCondition condition;
};

class WindowsStatus : public ::testing::TestWithParam<WindowsCase> {};

TEST_P(WindowsStatus, IsRead) {
    EXPECT_EQ(conditionCode(windowsCondition(GetParam().status, GetParam().attributes).condition),
              conditionCode(GetParam().condition));
}

namespace w = windows_printer;
INSTANTIATE_TEST_SUITE_P(Cases, WindowsStatus, ::testing::Values(
    WindowsCase{"Ready", 0, 0, PrinterCondition::ok},
    WindowsCase{"Printing", 0x400 /* PRINTER_STATUS_PRINTING */, 0, PrinterCondition::ok},
    WindowsCase{"PaperOut", w::paperOut, 0, PrinterCondition::paperOut},
    WindowsCase{"PaperOutAndError", w::paperOut | w::error, 0, PrinterCondition::paperOut},
    WindowsCase{"DoorOpen", w::doorOpen, 0, PrinterCondition::coverOpen},
    WindowsCase{"Jam", w::paperJam, 0, PrinterCondition::error},
    WindowsCase{"Error", w::error, 0, PrinterCondition::error},
    WindowsCase{"Offline", w::offline, 0, PrinterCondition::offline},
    WindowsCase{"NotAvailable", w::notAvailable, 0, PrinterCondition::offline},
    WindowsCase{"UseOffline", 0, w::workOffline, PrinterCondition::offline},
    WindowsCase{"Paused", w::paused, 0, PrinterCondition::paused},
    WindowsCase{"PausedAndOffline", w::paused, w::workOffline, PrinterCondition::offline}),
    [](const auto& param) { return std::string{param.param.name}; });

} // namespace
} // namespace rawspool
