// `rawspool status`: asks the service running in this folder for GET /status over its HTTP
// intake and turns the answer into a short table for a terminal.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace rawspool {

// Where the service's HTTP intake is reached from this computer.
struct StatusAddress {
    std::string host; // an address or a name; a wildcard address is already replaced
    std::uint16_t port = 0;
    std::string token; // sent as a bearer token when not empty
};

// The address to ask for `server_host` as configured: a wildcard address (every interface)
// is reached on the loopback address of its family.
std::string statusHost(const std::string& serverHost);

// Whether `server_host` is an address other than loopback, where the intake starts only with an
// http_token.
bool offLoopback(const std::string& serverHost);

struct StatusAnswer {
    enum class Outcome {
        answered, // 200 with a JSON object
        refused,  // something answered, but not with the status (its status code and body)
        silent,   // something took the connection but did not answer in time
        noAnswer, // nothing listens
    };
    Outcome outcome = Outcome::noAnswer;
    boost::json::value status; // when answered
    std::string problem;       // otherwise, one line: what went wrong
};

// GET /status, with a deadline over connecting, sending and reading together.
StatusAnswer fetchStatus(const StatusAddress& address, std::chrono::milliseconds deadline);

// The status as a few lines of text: the service, a row per printer (name, kind, device,
// state, last error), the first jobs of each queue, the totals and the clients.
std::string statusTable(const boost::json::value& status);

} // namespace rawspool
