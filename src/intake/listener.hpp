// Job intake: the TCP listener, the accept handler and the connections' handlers.
#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>

namespace rawspool {

// Admitted connections that have not ended yet.
extern std::int64_t clients;

// Opens the listener on Config::server_host and Config::serverPort and starts accepting;
// false when it cannot be opened (bad port, address in use or not on this computer).
bool startListener();

// Admits the connection while fewer than maximum_clients are connected; refuses it otherwise.
void handleConnection(asio::ip::tcp::socket socket);

} // namespace rawspool
