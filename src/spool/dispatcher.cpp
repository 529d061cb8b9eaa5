#include "spool/dispatcher.hpp"
namespace rawspool {
void startDispatcher(std::int64_t, std::int64_t, std::int64_t) {}
void dispatchTick() {}
}
