#include "settings/loader.hpp"
int main() { rawspool::loadSettings(); }
