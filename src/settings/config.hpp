// The service's settings, read once from config.yaml by the loader and fixed afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace rawspool {

struct Config {
    static std::int64_t maximum_clients;
    static std::int64_t interval_time;
    static std::string connection;
    static std::string serial_port;
    static std::int64_t serial_buffer;
    static std::int64_t serial_delay;
    static std::int64_t shared_buffer;
    static std::int64_t shared_delay;
    static std::string shared_name_pc;
    static std::string shared_name_printer;
    static std::string server_host; // the address exactly as written, which is also how it prints
    static std::int64_t serverPort;
};

} // namespace rawspool
