// The console's fixed texts, word for word; every line that shows one of them takes it from here.
#pragma once

#include <string_view>

namespace rawspool::texts {

inline constexpr std::string_view banner = "PROGRAMA HECHO POR rawspool";
inline constexpr std::string_view noSettingsFile = "No Hay Archivo de configuracion, config.yaml";
inline constexpr std::string_view settingsError = "Error en archivo de configuracion";
inline constexpr std::string_view portsHeading = "Available ports serial:";
inline constexpr std::string_view listening = "LISTEN HOST: ";  // + host + portPart + port + listeningEnd
inline constexpr std::string_view listeningEnd = " !! ";
inline constexpr std::string_view cannotListen = "ERROR INICIANDO  "; // + host + portPart + port
inline constexpr std::string_view portPart = " PORT: ";
inline constexpr std::string_view localAddress = "Local address: ";
inline constexpr std::string_view connectionFrom = "Connection from ";
inline constexpr std::string_view tooManyClients = "Exceso de conexiones se desconecto.";
inline constexpr std::string_view clientLeft = "Client left";
inline constexpr std::string_view added = "Add ";                 // + size + addedEnd + timestamp
inline constexpr std::string_view addedEnd = " bytes in queue - ";
inline constexpr std::string_view writing = "Write ";             // + length + writingPart + ...
inline constexpr std::string_view writingPart = " bytes de (Part ";
inline constexpr std::string_view writingDelay = "), delay: ";
inline constexpr std::string_view removed = "Removiendo Index 0";
inline constexpr std::string_view openingPort = "Abriendo el puerto serial: ";
inline constexpr std::string_view portOpened = "Se abrio el puerto serial: ";
inline constexpr std::string_view exception = "Exception: ";

} // namespace rawspool::texts
