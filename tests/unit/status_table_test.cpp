// `rawspool status`: the table made from an answer of GET /status, and the address asked.
#include "http/status_client.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rawspool {
namespace {

struct TableCase {
    std::string what;
    std::string status;                 // the answer's JSON
    std::string table;                  // the whole table, when given
    std::vector<std::string> contains;  // otherwise lines it must hold
    std::vector<std::string> lacks = {}; // and texts it must not
};

class StatusTable : public testing::TestWithParam<TableCase> {};

TEST_P(StatusTable, Text) {
    const TableCase& c = GetParam();
    const std::string table = statusTable(boost::json::parse(c.status));
    if (!c.table.empty()) {
        EXPECT_EQ(table, c.table);
    }
    for (const std::string& line : c.contains) EXPECT_NE(table.find(line), std::string::npos) << line << "\nin:\n" << table;
    for (const std::string& text : c.lacks) EXPECT_EQ(table.find(text), std::string::npos) << text << "\nin:\n" << table;
}

std::string job(int id, const char* state, int size, int delivered, const char* client, int age) {
    return "{\"id\":" + std::to_string(id) + ",\"printer\":\"\",\"state\":\"" + state + "\",\"size\":" +
           std::to_string(size) + ",\"delivered\":" + std::to_string(delivered) + ",\"client\":\"" + client +
           "\",\"age\":" + std::to_string(age) + ",\"last_error\":null}";
}

const std::string sevenQueued = [] {
    std::string list;
    for (int id = 11; id <= 17; ++id) list += (list.empty() ? "" : ",") + job(id, "queued", 100, 0, "127.0.0.1:40001", 3);
    return list;
}();

INSTANTIATE_TEST_SUITE_P(
    Answers, StatusTable,
    testing::Values(
        TableCase{"idle",
                  R"({"version":"0.3.0","started":"2026-12-30T18:00:00Z","uptime":3725,
                      "printers":[{"name":"","kind":"serial","device":"/dev/ttyUSB0","state":"idle","last_error":null,
                                   "in_flight":null,"queue":{"jobs":0,"bytes":0,"list":[]}}],
                      "clients":{"connected":0,"waiting":0}})",
                  "rawspool 0.3.0, up 1 h 2 min (since 2026-12-30T18:00:00Z)\n"
                  "\n"
                  "PRINTER  KIND    DEVICE        STATE  LAST ERROR\n"
                  "-        serial  /dev/ttyUSB0  idle   -\n"
                  "\n"
                  "queue: 0 jobs, 0 bytes\n"
                  "clients: 0 connected, 0 waiting\n",
                  {}},
        TableCase{"waiting, one in flight and one queued",
                  R"({"version":"0.3.0","started":"2026-12-30T18:00:00Z","uptime":42,
                      "printers":[{"name":"","kind":"serial","device":"COM7","state":"held","state_text":"waiting for the printer",
                                   "last_error":{"text":"Exception: \\\\.\\COM7is not available","at":"2026-12-30T18:00:40Z"},
                                   "in_flight":)" + job(3, "printing", 3000, 1000, "127.0.0.1:50123", 12) + R"(,
                                   "queue":{"jobs":1,"bytes":1,"list":[)" + job(4, "queued", 1, 0, "http 127.0.0.1:50124", 61) + R"(]}}],
                      "clients":{"connected":2,"waiting":1}})",
                  "rawspool 0.3.0, up 42 s (since 2026-12-30T18:00:00Z)\n"
                  "\n"
                  "PRINTER  KIND    DEVICE  STATE                    LAST ERROR\n"
                  "-        serial  COM7    waiting for the printer  Exception: \\\\.\\COM7is not available (2026-12-30T18:00:40Z)\n"
                  "\n"
                  "JOB  PRINTER  STATE     SIZE  DELIVERED  CLIENT                AGE\n"
                  "3    -        printing  3000  1000       127.0.0.1:50123       12 s\n"
                  "4    -        queued    1     0          http 127.0.0.1:50124  1 min 1 s\n"
                  "\n"
                  "queue: 1 job, 1 byte\n"
                  "clients: 2 connected, 1 waiting\n",
                  {}},
        TableCase{"a long queue shows its first jobs and how many more",
                  R"({"version":"0.3.0","uptime":1,"printers":[{"name":"","kind":"shared","device":"\\\\PC\\TICKETS",
                      "state":"printing","last_error":null,"in_flight":)" + job(10, "printing", 100, 0, "127.0.0.1:40000", 4) +
                      R"(,"queue":{"jobs":7,"bytes":700,"list":[)" + sevenQueued + R"(]}}],"clients":{"connected":1,"waiting":0}})",
                  "",
                  {"\n10   -        printing", "\n11   -        queued", "\n14   -        queued", "\n14   -        queued    100   0          127.0.0.1:40001  3 s\n... and 3 more queued\n\n",
                   "queue: 7 jobs, 700 bytes\n"},
                  {"\n15 ", "\n17 "}},
        TableCase{"a queue that lists and counts the job in flight shows it once",
                  R"({"version":"0.3.0","uptime":1,"printers":[{"name":"","kind":"shared","device":"\\\\PC\\TICKETS",
                      "state":"printing","last_error":null,"in_flight":)" + job(10, "printing", 100, 40, "127.0.0.1:40000", 4) +
                      R"(,"queue":{"jobs":8,"bytes":760,"list":[)" + job(10, "queued", 100, 40, "127.0.0.1:40000", 4) + "," +
                      sevenQueued + R"(]}}],"clients":{"connected":1,"waiting":0}})",
                  "",
                  {"\n10   -        printing  100   40 ", "\n14   -        queued    100   0          127.0.0.1:40001  3 s\n"
                   "... and 3 more queued\n\n", "queue: 8 jobs, 760 bytes\n"},
                  {"\n15 ", "\n10   -        queued"}},
        TableCase{"several printers, each named, each queue counted",
                  R"({"version":"0.3.0","uptime":5,"printers":[
                      {"name":"kitchen","kind":"serial","device":"/dev/ttyS0","state":"idle","last_error":null,"in_flight":null,
                       "queue":{"jobs":0,"bytes":0,"list":[]}},
                      {"name":"caja ñ","kind":"printer","device":"Receipts","state":"opening","last_error":null,"in_flight":null,
                       "queue":{"jobs":1,"bytes":9,"list":[)" + job(2, "queued", 9, 0, "127.0.0.1:1", 0) + R"(]}}],
                      "clients":{"connected":0,"waiting":0}})",
                  "",
                  {"\nkitchen  serial   /dev/ttyS0  idle     -\n", "\ncaja ñ   printer  Receipts    opening  -\n",
                   "\n2    caja ñ   queued", "queue of kitchen: 0 jobs, 0 bytes\n", "queue of caja ñ: 1 job, 9 bytes\n"},
                  {}},
        TableCase{"fields missing or of the wrong type show as a dash",
                  R"({"version":7,"printers":[{"name":null,"state":["x"],"queue":"none","in_flight":{"id":"x"}}],"clients":{}})",
                  "",
                  {"rawspool ?, up -\n", "\n-        -     -       -      -\n", "queue: - jobs, - bytes\n", "clients: - connected, - waiting\n"},
                  {}},
        TableCase{"an answer that is not an object", R"([1,2,3])", "", {"rawspool ?, up -\n", "clients: - connected"}, {}}),
    [](const testing::TestParamInfo<TableCase>& param) { return "case" + std::to_string(param.index); });

TEST(StatusHost, WildcardsAreAskedOnLoopback) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "127.0.0.1"}, {"::", "::1"},
        {"::1", "::1"},             {"192.168.1.20", "192.168.1.20"}, {"localhost", "localhost"},
    };
    for (const auto& [configured, asked] : cases) EXPECT_EQ(statusHost(configured), asked) << configured;
}

TEST(StatusHost, OffLoopbackIsAnAddressOtherThanLoopback) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1", false}, {"127.0.0.2", false}, {"::1", false},         {"localhost", false},
        {"0.0.0.0", true},    {"::", true},         {"192.168.1.20", true}, {"fe80::1", true},
    };
    for (const auto& [configured, off] : cases) EXPECT_EQ(offLoopback(configured), off) << configured;
}

} // namespace
} // namespace rawspool
