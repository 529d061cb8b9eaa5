// What a printer is asked and what it answers, per status language: the bytes sent when its
// line opens, the status request sent between jobs, the request that follows a job's bytes and
// is answered only once the printer has processed them, and a reader of whatever the printer
// sends that keeps its status replies and drops the rest. Pure: no device, no clock.
#pragma once

#include "settings/settings.hpp"
#include "status/condition.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rawspool::hearing {

// One thing the printer said, read whole from its bytes.
struct Said {
    PrinterCondition condition = PrinterCondition::unknown;
    std::string reason; // for an error: which one, where the printer tells
    // How many of the requests that follow a job's bytes it answers (the oldest first): all
    // that was sent before them was processed.
    std::size_t confirms = 0;
    // Told unasked (an automatic status block), not an answer to a request.
    bool pushed = false;
};

class StatusProtocol {
public:
    virtual ~StatusProtocol() = default;

    // Sent once when the printer's line opens, before any job (may be empty).
    virtual std::string opening() const = 0;
    // The status request sent between jobs; the reader expects its answer from now on.
    virtual std::string request() = 0;
    // Sent after a job's last byte: its answer (a `Said` that confirms) comes only once the
    // printer has processed everything before it.
    virtual std::string confirmation() = 0;
    // Whether the printer tells of itself unasked (then a request is only sent when it was quiet).
    virtual bool pushes() const = 0;
    // Whether the confirmation is answered in turn with the printing, which may take long (so
    // its answer is no sign of life to wait for), rather than at once.
    virtual bool confirmsInTurn() const = 0;
    // Reads what the printer sent, in pieces as they come: the status replies whole, in order.
    virtual std::vector<Said> read(std::string_view bytes) = 0;
};

// ESC/POS: Automatic Status Back enabled at the opening (GS a), real-time status (DLE EOT 1, 2,
// 4) between jobs, the paper sensor status (GS r 1) after a job, which the printer sends once it
// has printed what came before it. Replies are told apart by their fixed bits.
class EscPos final : public StatusProtocol {
public:
    std::string opening() const override;
    std::string request() override;
    std::string confirmation() override;
    bool pushes() const override { return true; }
    bool confirmsInTurn() const override { return true; }
    std::vector<Said> read(std::string_view bytes) override;

private:
    // The printer's last word on each of these, from whichever reply told it.
    struct Picture {
        bool offline = false, coverOpen = false, paperEndStop = false, error = false;
        bool paperEnd = false, paperNearEnd = false;
        std::string errorCause;
    };
    Said said(std::size_t confirms) const;

    Picture picture_;
    std::deque<unsigned char> expected_; // the n of each real-time request not answered yet
    std::size_t confirmations_ = 0;      // GS r requests not answered yet
    std::vector<unsigned char> block_;   // of an automatic status block, the bytes read so far
    unsigned char roundSeen_ = 0;        // the real-time replies of the round read so far
};

// ZPL: ~HS between jobs, and after a job, until the printer says it holds no format and no
// label still to print; its three answer strings (<STX>...<ETX><CR><LF>) read by their fields.
// A printer may not answer at all while out of media, ribbon or with its head open.
class Zpl final : public StatusProtocol {
public:
    std::string opening() const override { return {}; }
    std::string request() override { return "~HS"; }
    std::string confirmation() override;
    bool pushes() const override { return false; }
    bool confirmsInTurn() const override { return false; }
    std::vector<Said> read(std::string_view bytes) override;

private:
    bool inString_ = false;
    std::string string_;                // the answer string being read
    std::vector<std::string> first_;    // the fields of string 1 of the answer being read
    std::size_t confirming_ = 0; // confirmation requests not answered yet
};

// What a printer port's own status byte says (a USB printer's port status, a parallel port's
// status lines, as LPGETSTATUS gives them: 0x20 paper empty, 0x10 selected, 0x08 not error),
// where it says a fault.
std::optional<PrinterCondition> portCondition(int status);

// The protocol of a status language that is heard over the printer's line (none for the
// others).
std::unique_ptr<StatusProtocol> makeProtocol(StatusLanguage language);

} // namespace rawspool::hearing
