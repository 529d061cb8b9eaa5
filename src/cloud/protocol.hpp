// The cloud printing protocol's pure parts: the server's URL, the poll the service sends and
// the answer it reads, the printer's state as a status code, the job's and the confirmation's
// query, and the device identity in the MAC form the server knows.
#pragma once

#include "console/result.hpp"
#include "settings/settings.hpp"
#include "status/status.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rawspool::cloud {

// The server's URL taken apart: https, or http for a loopback address only.
struct ServerUrl {
    bool secure = true;
    std::string host; // without brackets for IPv6
    std::string port; // "443" when not written
    std::string path; // with its query, "/" when not written
};
Result<ServerUrl> parseServerUrl(std::string_view url);

// The path with `query` added to what it already has.
std::string withQuery(const std::string& path, const std::string& query);
// Percent-encoding of a query value (unreserved characters as they are).
std::string queryValue(std::string_view text);

// The printer's state as the protocol's status code with its text ("200 OK", "410 Out of
// paper"): what it says of itself, and whether it takes jobs at all.
std::string statusCode(PrinterCondition condition, PrinterState state);
// Whether the code says the printer is online (it begins with 2).
bool isOnline(std::string_view code);

// What the client answers for one `clientAction` request.
struct ActionResult {
    std::string request;
    std::string result;
};

struct Poll {
    std::string printerMac;
    std::string uniqueId; // empty: none given by the server
    std::string statusCode;
    bool printingInProgress = false;
    std::vector<ActionResult> actions;
};
std::string pollBody(const Poll& poll);

struct ActionRequest {
    std::string request;
    std::string options;
};

struct PollAnswer {
    bool jobReady = false;
    std::vector<std::string> mediaTypes;
    std::optional<std::string> jobToken;
    std::vector<ActionRequest> actions;
    std::string jobGetUrl;          // empty: the server's URL
    std::string jobConfirmationUrl; // empty: the server's URL
};
// The server's answer to a poll; a failure when it is not the protocol's JSON object.
Result<PollAnswer> readPollAnswer(std::string_view body);

// The media types this printer takes, best first: raw printer data, and PNG where the
// printer's language is known.
inline constexpr std::string_view rawMedia = "application/octet-stream";
inline constexpr std::string_view pngMedia = "image/png";
std::vector<std::string> mediaTypesTaken(StatusLanguage language);
// The one of `offered` to fetch; none when the printer takes none of them.
std::optional<std::string> chooseMediaType(const std::vector<std::string>& offered, StatusLanguage language);

// The query of the job's GET, and of its confirmation (`code`: "200 OK" when printed).
std::string jobQuery(const std::string& mac, const std::string& uniqueId, const std::string& mediaType,
                     const std::optional<std::string>& token);
std::string confirmationQuery(const std::string& mac, const std::string& uniqueId, const std::string& code,
                              const std::optional<std::string>& token);

// The results of the client actions this client answers; those it does not know get none.
std::vector<ActionResult> answerActions(const std::vector<ActionRequest>& requests, StatusLanguage language,
                                        std::int64_t intervalSeconds, std::string& uniqueId);

// "00:11:22:aa:bb:cc" from any of its usual spellings (- or : between pairs, either case);
// none when it is not six pairs of hex digits.
std::optional<std::string> macForm(std::string_view text);
// An identity of the MAC form derived from the machine's identity and the printer's name: the
// same across restarts, a locally administered unicast address so that it is no vendor's.
std::string derivedMac(std::string_view machine, std::string_view printer);

// The Authorization field for cloud_token ("user:password"): HTTP Basic.
std::string basicAuthorization(std::string_view token);

} // namespace rawspool::cloud
