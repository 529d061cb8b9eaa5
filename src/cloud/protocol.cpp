#include "cloud/protocol.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>

namespace rawspool::cloud {

namespace json = boost::json;

namespace {

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

} // namespace

Result<ServerUrl> parseServerUrl(std::string_view url) {
    ServerUrl parsed;
    const std::string scheme = lower(url.substr(0, url.find("://")));
    if (url.find("://") == std::string_view::npos || (scheme != "https" && scheme != "http"))
        return Failure{0, "cloud_url must start with https://"};
    parsed.secure = scheme == "https";
    std::string_view rest = url.substr(url.find("://") + 3);
    const std::size_t pathStart = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, pathStart);
    // A query straight after the host is the root's. (Built by appending: GCC 12 warns, wrongly,
    // of an overlapping copy when a std::string is assigned or inserted into here.)
    if (pathStart == std::string_view::npos || rest[pathStart] == '?') parsed.path.push_back('/');
    if (pathStart != std::string_view::npos) parsed.path.append(rest.substr(pathStart));
    if (authority.find('@') != std::string_view::npos)
        return Failure{0, "cloud_url names no user: set cloud_token instead"};
    if (authority.starts_with("[")) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return Failure{0, "cloud_url has an unclosed [ in its host"};
        parsed.host = std::string(authority.substr(1, close - 1));
        authority.remove_prefix(close + 1);
        if (!authority.empty() && !authority.starts_with(":")) return Failure{0, "cloud_url has no port after its host"};
        if (!authority.empty()) parsed.port = std::string(authority.substr(1));
    } else {
        const std::size_t colon = authority.rfind(':');
        parsed.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) parsed.port = std::string(authority.substr(colon + 1));
    }
    if (parsed.host.empty()) return Failure{0, "cloud_url names no host"};
    if (parsed.port.empty()) parsed.port = parsed.secure ? "443" : "80";
    const bool digits = std::all_of(parsed.port.begin(), parsed.port.end(), [](unsigned char c) { return std::isdigit(c); });
    if (!digits || parsed.port.size() > 5 || std::stoi(parsed.port) < 1 || std::stoi(parsed.port) > 65535)
        return Failure{0, "cloud_url has no valid port"};
    // Jobs and their tokens cross the network in plain text over http: only to this machine.
    if (!parsed.secure && !isLoopbackHost(parsed.host))
        return Failure{0, "cloud_url takes http only for a loopback address; use https"};
    return parsed;
}

std::string withQuery(const std::string& path, const std::string& query) {
    return path + (path.find('?') == std::string::npos ? "?" : "&") + query;
}

std::string queryValue(std::string_view text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string statusCode(PrinterCondition condition, PrinterState state) {
    switch (condition) {
    case PrinterCondition::paperLow: return "211 Paper low";
    case PrinterCondition::paperOut: return "410 Out of paper";
    case PrinterCondition::coverOpen: return "420 Cover open";
    case PrinterCondition::offline:
    case PrinterCondition::paused:
    case PrinterCondition::error:
    case PrinterCondition::notAnswering:
    case PrinterCondition::notTakingData: return "400 " + std::string(conditionText(condition));
    case PrinterCondition::unknown:
    case PrinterCondition::ok: break;
    }
    // A printer the service cannot reach takes no job either, whatever it last said.
    if (state == PrinterState::retrying) return "400 Printer not reachable";
    return "200 OK";
}

bool isOnline(std::string_view code) { return code.starts_with("2"); }

std::string pollBody(const Poll& poll) {
    json::object body{{"printerMAC", poll.printerMac},
                      {"statusCode", poll.statusCode},
                      {"printingInProgress", poll.printingInProgress}};
    if (!poll.uniqueId.empty()) body["uniqueID"] = poll.uniqueId;
    if (!poll.actions.empty()) {
        json::array actions;
        for (const ActionResult& action : poll.actions)
            actions.push_back(json::object{{"request", action.request}, {"result", action.result}});
        body["clientAction"] = std::move(actions);
    }
    return json::serialize(body);
}

namespace {

std::string textOf(const json::value& value) {
    if (value.is_string()) return std::string(value.get_string());
    if (value.is_null()) return {};
    return json::serialize(value);
}

} // namespace

Result<PollAnswer> readPollAnswer(std::string_view body) {
    boost::system::error_code ec;
    const json::value value = json::parse(body, ec);
    if (ec || !value.is_object()) return Failure{0, "the server's answer to the poll is not a JSON object"};
    const json::object& object = value.get_object();
    PollAnswer answer;
    if (const auto* ready = object.if_contains("jobReady")) answer.jobReady = ready->is_bool() && ready->get_bool();
    if (const auto* types = object.if_contains("mediaTypes"); types && types->is_array())
        for (const json::value& type : types->get_array())
            if (type.is_string()) answer.mediaTypes.emplace_back(type.get_string());
    if (const auto* token = object.if_contains("jobToken"); token && !token->is_null()) answer.jobToken = textOf(*token);
    if (const auto* actions = object.if_contains("clientAction"); actions && actions->is_array()) {
        for (const json::value& action : actions->get_array()) {
            if (!action.is_object()) continue;
            const auto* request = action.get_object().if_contains("request");
            const auto* options = action.get_object().if_contains("options");
            if (request && request->is_string())
                answer.actions.push_back({std::string(request->get_string()), options ? textOf(*options) : std::string{}});
        }
    }
    if (const auto* url = object.if_contains("jobGetUrl"); url && url->is_string()) answer.jobGetUrl = url->get_string();
    if (const auto* url = object.if_contains("jobConfirmationUrl"); url && url->is_string())
        answer.jobConfirmationUrl = url->get_string();
    return answer;
}

std::vector<std::string> mediaTypesTaken(StatusLanguage language) {
    std::vector<std::string> taken{std::string(rawMedia)};
    if (language == StatusLanguage::escpos || language == StatusLanguage::zpl) taken.emplace_back(pngMedia);
    return taken;
}

std::optional<std::string> chooseMediaType(const std::vector<std::string>& offered, StatusLanguage language) {
    for (const std::string& taken : mediaTypesTaken(language))
        for (const std::string& type : offered)
            if (lower(type) == taken) return type;
    return std::nullopt;
}

namespace {

std::string identityQuery(const std::string& mac, const std::string& uniqueId) {
    std::string query;
    if (!uniqueId.empty()) query += "uid=" + queryValue(uniqueId) + "&";
    return query + "mac=" + queryValue(mac);
}

} // namespace

std::string jobQuery(const std::string& mac, const std::string& uniqueId, const std::string& mediaType,
                     const std::optional<std::string>& token) {
    std::string query = identityQuery(mac, uniqueId) + "&type=" + queryValue(mediaType);
    if (token) query += "&token=" + queryValue(*token);
    return query;
}

std::string confirmationQuery(const std::string& mac, const std::string& uniqueId, const std::string& code,
                              const std::optional<std::string>& token) {
    std::string query = identityQuery(mac, uniqueId) + "&code=" + queryValue(code);
    if (token) query += "&token=" + queryValue(*token);
    return query;
}

std::vector<ActionResult> answerActions(const std::vector<ActionRequest>& requests, StatusLanguage language,
                                        std::int64_t intervalSeconds, std::string& uniqueId) {
    std::vector<ActionResult> results;
    for (const ActionRequest& action : requests) {
        if (action.request == "ClientType") {
            results.push_back({action.request, "rawspool"});
        } else if (action.request == "ClientVersion") {
            results.push_back({action.request, "1.0.0"});
        } else if (action.request == "Encodings") {
            std::string list;
            for (const std::string& type : mediaTypesTaken(language)) list += (list.empty() ? "" : ";") + type;
            results.push_back({action.request, list});
        } else if (action.request == "GetPollInterval") {
            results.push_back({action.request, std::to_string(intervalSeconds)});
        } else if (action.request == "SetID") {
            uniqueId = action.options;
            results.push_back({action.request, action.options});
        }
    }
    return results;
}

std::optional<std::string> macForm(std::string_view text) {
    std::string out;
    std::size_t digits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::isxdigit(c)) {
            if (digits > 0 && digits % 2 == 0) out += ':';
            out += static_cast<char>(std::tolower(c));
            ++digits;
        } else if ((c == ':' || c == '-') && digits > 0 && digits % 2 == 0 && i + 1 < text.size()) {
            continue;
        } else {
            return std::nullopt;
        }
    }
    if (digits != 12) return std::nullopt;
    return out;
}

std::string derivedMac(std::string_view machine, std::string_view printer) {
    // FNV-1a over the machine's identity, a separator and the printer's name.
    std::uint64_t hash = 14695981039346656037ull;
    const auto mix = [&hash](std::string_view text) {
        for (const unsigned char c : text) {
            hash ^= c;
            hash *= 1099511628211ull;
        }
    };
    mix(machine);
    mix(std::string_view("\0", 1));
    mix(printer);
    unsigned char bytes[6];
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(hash >> (8 * i));
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0xFC) | 0x02); // unicast, locally administered
    static const char* const hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) out += ':';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
    }
    return out;
}

std::string basicAuthorization(std::string_view token) {
    static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "Basic ";
    std::size_t i = 0;
    for (; i + 2 < token.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(token[i]) << 16) | (static_cast<unsigned char>(token[i + 1]) << 8) |
                           static_cast<unsigned char>(token[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (i + 1 == token.size()) {
        const unsigned n = static_cast<unsigned char>(token[i]) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == token.size()) {
        const unsigned n = (static_cast<unsigned char>(token[i]) << 16) | (static_cast<unsigned char>(token[i + 1]) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

} // namespace rawspool::cloud
