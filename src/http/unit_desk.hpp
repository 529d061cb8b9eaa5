// The HTTP intake's desk over the service's printer units and its status.
#pragma once

#include "http/routes.hpp"
#include "printers/printer_unit.hpp"
#include "status/status.hpp"

#include <string>
#include <utility>
#include <vector>

namespace rawspool::http {

class UnitDesk final : public JobDesk {
public:
    // Each unit with its printer's name ("" for the one printer of a flat config.yaml).
    UnitDesk(Status& status, std::vector<std::pair<std::string, PrinterUnit*>> units)
        : status_(status), units_(std::move(units)) {}

    StatusSnapshot snapshot() const override { return status_.snapshot(); }
    std::optional<JobLookup> job(std::uint64_t id) const override { return status_.job(id); }
    bool hasPrinter(std::string_view name) const override { return find(name) != nullptr; }
    StatusLanguage language(std::string_view printer) const override {
        const PrinterUnit* unit = find(printer);
        return unit ? unit->settings().printerStatus : StatusLanguage::none;
    }
    void submit(std::string_view printer, std::vector<unsigned char> bytes, std::string from, Queued queued) override;
    Cancelling cancel(std::uint64_t id) override;

private:
    PrinterUnit* find(std::string_view name) const;

    Status& status_;
    std::vector<std::pair<std::string, PrinterUnit*>> units_;
};

} // namespace rawspool::http
