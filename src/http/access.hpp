// Who may call the HTTP intake: the Host a request names, the page it comes from (Origin) and,
// on an address other than loopback, its token. Decided from the request's header alone,
// before any of its body is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rawspool::http {

struct AccessRules {
    bool loopback = true;             // the intake listens on a loopback address
    std::vector<std::string> hosts;   // names a Host may give, without the port, in lower case
    std::string port;                 // the port a Host may add
    std::vector<std::string> origins; // the pages of other origins that may call
    std::string token;                // required of every request off loopback
};

// What a request's header says about who sends it.
struct Caller {
    std::string_view host;          // the Host field
    std::optional<std::string_view> origin;
    std::optional<std::string_view> authorization;
    std::string_view reachedAddress; // the address the connection reached, as text
    bool preflight = false;          // OPTIONS with Access-Control-Request-Method
    // The browser's Sec-Fetch-Site: which site the page that sent it is on, also when it sends no
    // Origin (an image, a script, a no-cors GET).
    std::optional<std::string_view> fetchSite;
    bool pageFile = false; // a GET (or HEAD) of the status page or one of its files
};

struct Refusal {
    unsigned status = 403;
    std::string reason; // for the console line and the answer
};

// Nothing when the request may go on; else why not.
std::optional<Refusal> checkAccess(const AccessRules& rules, const Caller& caller);

// Whether the caller's Origin is another page that gets CORS headers (an allowed origin that
// is not the service's own).
bool crossOrigin(const Caller& caller);

// The two texts compared in a time that depends on their lengths only.
bool sameSecret(std::string_view a, std::string_view b);

} // namespace rawspool::http
