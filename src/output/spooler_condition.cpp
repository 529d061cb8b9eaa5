#include "output/spooler_condition.hpp"

#include <array>
#include <utility>

namespace rawspool {

namespace {

enum class Severity { report, warning, error };

// A keyword's severity by its suffix (RFC 8011, 5.4.12): "-report" tells, "-warning" warns
// while the printer prints on, "-error" stops it; a keyword without one is an error.
std::pair<std::string_view, Severity> severityOf(std::string_view keyword) {
    constexpr std::array<std::pair<std::string_view, Severity>, 3> suffixes{{
        {"-report", Severity::report}, {"-warning", Severity::warning}, {"-error", Severity::error}}};
    for (const auto& [suffix, severity] : suffixes)
        if (keyword.size() > suffix.size() && keyword.ends_with(suffix))
            return {keyword.substr(0, keyword.size() - suffix.size()), severity};
    return {keyword, Severity::error};
}

// The keywords read, most telling first (when a printer gives several, the first found wins),
// with the detail told beside the condition where the condition alone does not say it.
struct Known {
    std::string_view keyword;
    PrinterCondition condition;
    std::string_view detail;
};
constexpr std::array<Known, 11> known{{
    {"media-empty", PrinterCondition::paperOut, ""},
    {"media-needed", PrinterCondition::paperOut, ""},
    {"cover-open", PrinterCondition::coverOpen, ""},
    {"door-open", PrinterCondition::coverOpen, "door open"},
    {"interlock-open", PrinterCondition::coverOpen, "interlock open"},
    {"media-jam", PrinterCondition::error, "paper jam"},
    {"marker-supply-empty", PrinterCondition::error, "ink or toner empty"},
    {"offline", PrinterCondition::offline, ""},
    {"shutdown", PrinterCondition::offline, "shut down"},
    {"paused", PrinterCondition::paused, ""},
    {"moving-to-paused", PrinterCondition::paused, ""},
}};

constexpr int ippStopped = 5;

} // namespace

SpoolerCondition ippCondition(int printerState, const std::vector<std::string>& reasons, std::string_view message) {
    // Errors, by the order of `known`; the first unknown keyword that says "-error" itself.
    // CUPS gives keywords of its own without a suffix while all is well
    // ("connecting-to-device", "cups-waiting-for-job-completed"): only a keyword read here is
    // taken for an error without one.
    std::size_t best = known.size();
    std::string unknownError;
    bool paperLow = false;
    for (const std::string& given : reasons) {
        const auto [keyword, severity] = severityOf(given);
        std::size_t found = known.size();
        for (std::size_t i = 0; i < known.size(); ++i)
            if (known[i].keyword == keyword) found = i;
        if (severity == Severity::warning && (keyword == "media-empty" || keyword == "media-needed"))
            paperLow = true; // a tray empty, another one feeds
        if (keyword == "media-low" && severity != Severity::report) paperLow = true;
        if (severity != Severity::error) continue;
        if (found < best) best = found;
        if (found == known.size() && unknownError.empty() && given.ends_with("-error") && keyword != "none")
            unknownError = given;
    }
    if (best < known.size()) return {known[best].condition, std::string(known[best].detail)};
    if (!unknownError.empty()) return {PrinterCondition::error, unknownError};
    if (printerState == ippStopped) return {PrinterCondition::error, message.empty() ? "stopped" : std::string(message)};
    if (paperLow) return {PrinterCondition::paperLow, {}};
    return {PrinterCondition::ok, {}};
}

SpoolerCondition withJobState(SpoolerCondition printer, int jobState) {
    // A job still coming in is pending-held until its document is whole: that is not read as
    // the printer's.
    if (!canPrint(printer.condition)) return printer;
    if (jobState == 6) return {PrinterCondition::error, "job stopped"}; // processing-stopped
    return printer;
}

SpoolerCondition windowsCondition(std::uint32_t status, std::uint32_t attributes) {
    namespace w = windows_printer;
    if (status & w::paperOut) return {PrinterCondition::paperOut, "paper out"};
    if (status & w::doorOpen) return {PrinterCondition::coverOpen, "door open"};
    if (status & w::paperJam) return {PrinterCondition::error, "paper jam"};
    if (status & w::paperProblem) return {PrinterCondition::error, "paper problem"};
    if (status & w::noToner) return {PrinterCondition::error, "no toner"};
    if (status & w::userIntervention) return {PrinterCondition::error, "user intervention"};
    if (status & w::error) return {PrinterCondition::error, {}};
    if ((status & (w::offline | w::notAvailable)) || (attributes & w::workOffline))
        return {PrinterCondition::offline, {}};
    if (status & w::paused) return {PrinterCondition::paused, {}};
    return {PrinterCondition::ok, {}};
}

} // namespace rawspool
