#include "service/service.hpp"

namespace rawspool::service {

bool supported() { return false; }
int install() { return 2; }
int uninstall() { return 2; }
int run(const std::string&, const Relay&) { return 2; }

} // namespace rawspool::service
