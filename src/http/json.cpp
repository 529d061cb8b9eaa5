// Boost.JSON, compiled into the program from its headers: this is the one source that does.
#include <boost/json/src.hpp>
