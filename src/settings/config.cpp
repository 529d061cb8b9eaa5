// Storage of the settings, holding the defaults until the loader has run.
#include "settings/config.hpp"

namespace rawspool {

std::int64_t Config::maximum_clients = 1;
std::int64_t Config::interval_time = 5;
std::string Config::connection = "serial";
std::string Config::serial_port;
std::int64_t Config::serial_buffer = 32375;
std::int64_t Config::serial_delay = 50;
std::int64_t Config::shared_buffer = 32375;
std::int64_t Config::shared_delay = 50;
std::string Config::shared_name_pc;
std::string Config::shared_name_printer;
std::string Config::server_host = "127.0.0.1";
std::int64_t Config::serverPort = 9100;

} // namespace rawspool
