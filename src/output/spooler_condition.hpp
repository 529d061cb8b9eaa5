// What a print spooler says of an installed printer, read as one of the printer's conditions:
// CUPS's IPP printer-state and printer-state-reasons, Windows's PRINTER_INFO_2 status and
// attributes. Pure functions, shared by both platforms.
#pragma once

#include "status/condition.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rawspool {

struct SpoolerCondition {
    PrinterCondition condition = PrinterCondition::unknown;
    std::string reason; // the detail, where the condition alone does not say it; may be empty
    bool operator==(const SpoolerCondition&) const = default;
};

// IPP's printer-state (3 idle, 4 processing, 5 stopped), its printer-state-reasons and its
// printer-state-message.
SpoolerCondition ippCondition(int printerState, const std::vector<std::string>& reasons, std::string_view message = {});

// IPP's job-state of the job last handed to the queue (3 pending ... 9 completed; 0: none),
// over what the printer says: a job the spooler stopped does not print either.
SpoolerCondition withJobState(SpoolerCondition printer, int jobState);

// The Status and Attributes of a Windows printer's PRINTER_INFO_2 (winspool.h's
// PRINTER_STATUS_* and PRINTER_ATTRIBUTE_* bits).
SpoolerCondition windowsCondition(std::uint32_t status, std::uint32_t attributes);

namespace windows_printer {
// winspool.h's values, checked against the header where it is compiled.
constexpr std::uint32_t paused = 0x00000001;       // PRINTER_STATUS_PAUSED
constexpr std::uint32_t error = 0x00000002;        // PRINTER_STATUS_ERROR
constexpr std::uint32_t paperJam = 0x00000008;     // PRINTER_STATUS_PAPER_JAM
constexpr std::uint32_t paperOut = 0x00000010;     // PRINTER_STATUS_PAPER_OUT
constexpr std::uint32_t paperProblem = 0x00000040; // PRINTER_STATUS_PAPER_PROBLEM
constexpr std::uint32_t offline = 0x00000080;      // PRINTER_STATUS_OFFLINE
constexpr std::uint32_t notAvailable = 0x00001000; // PRINTER_STATUS_NOT_AVAILABLE
constexpr std::uint32_t noToner = 0x00040000;      // PRINTER_STATUS_NO_TONER
constexpr std::uint32_t userIntervention = 0x00100000; // PRINTER_STATUS_USER_INTERVENTION
constexpr std::uint32_t doorOpen = 0x00400000;     // PRINTER_STATUS_DOOR_OPEN
constexpr std::uint32_t workOffline = 0x00000400;  // PRINTER_ATTRIBUTE_WORK_OFFLINE
} // namespace windows_printer

} // namespace rawspool
