# Boost's header-only libraries (Asio, Beast, JSON, System), libyaml and the thread library.
find_package(Threads REQUIRED)

find_path(BOOST_INCLUDE_DIR boost/asio.hpp REQUIRED)
add_library(rawspool_boost INTERFACE)
add_library(rawspool::boost ALIAS rawspool_boost)
target_include_directories(rawspool_boost SYSTEM INTERFACE ${BOOST_INCLUDE_DIR})
# BOOST_JSON_NO_LIB and BOOST_CONTAINER_NO_LIB: JSON is compiled into the one source that
# includes boost/json/src.hpp, so no Boost library is linked.
target_compile_definitions(rawspool_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ALL_NO_LIB)
target_link_libraries(rawspool_boost INTERFACE Threads::Threads)
if(WIN32)
  target_compile_definitions(rawspool_boost INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(rawspool_boost INTERFACE ws2_32 mswsock)
endif()

find_path(YAML_INCLUDE_DIR yaml.h REQUIRED)
find_library(YAML_LIBRARY NAMES yaml libyaml REQUIRED)
add_library(rawspool_yaml INTERFACE)
add_library(rawspool::yaml ALIAS rawspool_yaml)
target_include_directories(rawspool_yaml SYSTEM INTERFACE ${YAML_INCLUDE_DIR})
target_link_libraries(rawspool_yaml INTERFACE ${YAML_LIBRARY})
if(WIN32)
  target_compile_definitions(rawspool_yaml INTERFACE YAML_DECLARE_STATIC)
endif()
