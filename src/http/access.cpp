#include "http/access.hpp"

#include <algorithm>
#include <cctype>

namespace rawspool::http {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The name part of a Host field, and its port if it gives one ("[::1]:8080" -> "[::1]", "8080").
void splitHost(std::string_view host, std::string_view& name, std::string_view& port) {
    std::size_t nameEnd = host.size();
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        nameEnd = close == std::string_view::npos ? host.size() : close + 1;
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos && host.rfind(':') == colon) {
        nameEnd = colon;
    }
    name = host.substr(0, nameEnd);
    port = {};
    if (nameEnd < host.size() && host[nameEnd] == ':') port = host.substr(nameEnd + 1);
    else if (nameEnd < host.size()) name = {}; // something after the name that is no port
}

// Built by appending: GCC 12 sees a false overlap (-Wrestrict) in "[" + text + "]" here.
std::string bracketed(std::string_view address) {
    if (address.find(':') == std::string_view::npos) return std::string(address);
    std::string text;
    text.reserve(address.size() + 2);
    text.append(1, '[').append(address).append(1, ']');
    return text;
}

bool hostAccepted(const AccessRules& rules, const Caller& caller) {
    std::string_view name, port;
    splitHost(caller.host, name, port);
    if (name.empty()) return false;
    if (port.data() && port != rules.port) return false;
    const std::string wanted = lower(name);
    if (!caller.reachedAddress.empty() && wanted == lower(bracketed(caller.reachedAddress))) return true;
    return std::find(rules.hosts.begin(), rules.hosts.end(), wanted) != rules.hosts.end();
}

bool sameOrigin(const Caller& caller) {
    return caller.origin && lower(*caller.origin) == "http://" + lower(caller.host);
}

bool originListed(const AccessRules& rules, std::string_view origin) {
    const std::string wanted = lower(origin);
    return std::any_of(rules.origins.begin(), rules.origins.end(), [&](const std::string& listed) {
        std::string_view allowed = listed;
        while (allowed.ends_with('/')) allowed.remove_suffix(1);
        return lower(allowed) == wanted;
    });
}

} // namespace

bool sameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        differ |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return differ == 0;
}

bool crossOrigin(const Caller& caller) { return caller.origin && !sameOrigin(caller); }

std::optional<Refusal> checkAccess(const AccessRules& rules, const Caller& caller) {
    if (!hostAccepted(rules, caller))
        return Refusal{403, "host " + std::string(caller.host.empty() ? "(none)" : caller.host) + " is not this service"};
    if (caller.origin && !sameOrigin(caller) && !originListed(rules, *caller.origin))
        return Refusal{403, "origin " + std::string(*caller.origin) + " is not in http_origins"};
    // A browser sends no Origin with a GET it makes for an image, a script or a no-cors fetch,
    // which any page can make; it says where the page is all the same. Such a request may read
    // the status page's files, nothing else: not hold a wait or a stream, nor read the jobs.
    if (!caller.origin && caller.fetchSite && !caller.pageFile) {
        const std::string site = lower(*caller.fetchSite);
        if (site != "none" && site != "same-origin")
            return Refusal{403, "a page of another origin sent no Origin (Sec-Fetch-Site: " +
                                    std::string(*caller.fetchSite) + ")"};
    }
    // A browser sends no credentials with a preflight; the request that follows carries them.
    if (!rules.loopback && !caller.preflight) {
        // The scheme's name is case-insensitive, and one or more spaces follow it.
        const std::string_view given = caller.authorization.value_or("");
        const std::size_t space = given.find(' ');
        if (space == std::string_view::npos || lower(given.substr(0, space)) != "bearer")
            return Refusal{401, "no http_token given"};
        std::string_view token = given.substr(space);
        while (token.starts_with(' ')) token.remove_prefix(1);
        if (!sameSecret(token, rules.token)) return Refusal{401, "wrong http_token"};
    }
    return std::nullopt;
}

} // namespace rawspool::http
