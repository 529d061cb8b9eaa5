# Cross build for 64-bit Windows with Debian's MinGW-w64 (one static rawspool.exe).
# Used by the "windows" preset; libyaml comes from scripts/build-libyaml-windows.sh.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: the win32 one defines neither _MT nor _REENTRANT, so Asio falls
# back to its no-threads stub and the first timer throws.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Where the Windows build of libyaml is installed; the default is the folder that
# scripts/build-libyaml-windows.sh fills. The toolchain file is read again for every
# try_compile, so the value is passed on to those projects too.
if(NOT RAWSPOOL_WINDOWS_DEPS)
  if(DEFINED ENV{RAWSPOOL_WINDOWS_DEPS})
    set(RAWSPOOL_WINDOWS_DEPS "$ENV{RAWSPOOL_WINDOWS_DEPS}")
  else()
    get_filename_component(RAWSPOOL_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps" ABSOLUTE)
  endif()
endif()
set(RAWSPOOL_WINDOWS_DEPS "${RAWSPOOL_WINDOWS_DEPS}" CACHE PATH "Prefix of the Windows builds of rawspool's libraries (libyaml)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RAWSPOOL_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${RAWSPOOL_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link everything in (libstdc++, libgcc, winpthread), so no DLL has to travel with the .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Boost's headers are the same for every platform, but the cross compiler must never see the
# rest of the host's /usr/include (glibc headers would shadow MinGW's). So the build folder
# gets a folder holding a link to the host's boost/ alone, and find_path(BOOST_INCLUDE_DIR)
# is answered with it.
if(NOT CMAKE_IN_TRY_COMPILE AND NOT BOOST_INCLUDE_DIR)
  set(_rawspool_boost_host_include /usr/include)
  if(NOT EXISTS "${_rawspool_boost_host_include}/boost/asio.hpp")
    message(FATAL_ERROR "Boost headers not found in ${_rawspool_boost_host_include} (install libboost1.81-dev)")
  endif()
  set(_rawspool_boost_links "${CMAKE_BINARY_DIR}/boost-include")
  file(MAKE_DIRECTORY "${_rawspool_boost_links}")
  if(NOT EXISTS "${_rawspool_boost_links}/boost")
    file(CREATE_LINK "${_rawspool_boost_host_include}/boost" "${_rawspool_boost_links}/boost" SYMBOLIC)
  endif()
  set(BOOST_INCLUDE_DIR "${_rawspool_boost_links}" CACHE PATH "Boost headers (a link into the host's copy)")
endif()

# The header-only PNG decoder (Debian's libstb-dev) likewise, from the host's copy.
if(NOT CMAKE_IN_TRY_COMPILE AND NOT STB_INCLUDE_DIR AND EXISTS /usr/include/stb/stb_image.h)
  set(_rawspool_stb_links "${CMAKE_BINARY_DIR}/stb-include")
  file(MAKE_DIRECTORY "${_rawspool_stb_links}")
  if(NOT EXISTS "${_rawspool_stb_links}/stb")
    file(CREATE_LINK /usr/include/stb "${_rawspool_stb_links}/stb" SYMBOLIC)
  endif()
  set(STB_INCLUDE_DIR "${_rawspool_stb_links}" CACHE PATH "stb headers (a link into the host's copy)")
endif()
