// What a printer says of itself, where the service reads it back: one set of conditions for
// every kind of output. The output that hears its printer (or sees it stop taking data) tells
// its printer's report; the dispatcher holds the queue while the condition cannot print; the
// status, the page and the metrics show it.
#pragma once

#include <string_view>

namespace rawspool {

enum class PrinterCondition {
    unknown,        // nothing read back (no printer_status, or nothing heard yet)
    ok,             // ready
    paperLow,       // near end of paper: prints on
    paperOut,       // no paper
    coverOpen,      // cover (or head) open
    offline,        // the printer says it is offline (or its spooler queue is)
    paused,         // paused at the printer or in its spooler queue
    error,          // cutter, mechanism, head or another error the printer reports
    notAnswering,   // no reply to a status request in time
    notTakingData,  // a write took no byte for printer_stall_time
};

// Whether a printer in this condition prints what it is sent: the queue holds while it does not.
constexpr bool canPrint(PrinterCondition condition) {
    return condition == PrinterCondition::unknown || condition == PrinterCondition::ok ||
           condition == PrinterCondition::paperLow;
}

// The condition's code, as the status and the metrics give it ("paper_out"), and its text for
// people ("Out of paper").
std::string_view conditionCode(PrinterCondition condition);
std::string_view conditionText(PrinterCondition condition);

} // namespace rawspool
