# One static library per folder of src/, linked in the direction of the layers. A library
# sees only its own folder's headers and those of the libraries it links, through a folder of
# its own in the build tree that links to src/<name>; an include the wrong way fails to build.
#
# Each header of a folder is also compiled alone, as the only include of a file of its own,
# with just what its library sees: a header that lacks an include it needs, or reaches a layer
# above, fails the build even when no source of its layer includes it. HEADERS_SKIPPED names
# the headers of the other platform.
function(rawspool_layer name)
  cmake_parse_arguments(LAYER "" "" "SOURCES;DEPENDS;HEADERS_SKIPPED" ${ARGN})
  set(headers ${PROJECT_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${headers})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${name} ${headers}/${name} SYMBOLIC)
  list(TRANSFORM LAYER_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/src/${name}/)
  add_library(rawspool_${name} STATIC ${LAYER_SOURCES})
  target_include_directories(rawspool_${name} PUBLIC ${headers})
  target_link_libraries(rawspool_${name} PUBLIC ${LAYER_DEPENDS} rawspool::warnings)
  add_dependencies(rawspool_${name} rawspool_includes)

  file(GLOB layer_headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src/${name}
       ${PROJECT_SOURCE_DIR}/src/${name}/*.hpp)
  if(LAYER_HEADERS_SKIPPED)
    list(REMOVE_ITEM layer_headers ${LAYER_HEADERS_SKIPPED})
  endif()
  set(alone_sources "")
  foreach(header IN LISTS layer_headers)
    get_filename_component(stem ${header} NAME_WE)
    set(source ${PROJECT_BINARY_DIR}/layers/alone/${name}/${stem}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${name}/${header}\"\n")
    list(APPEND alone_sources ${source})
  endforeach()
  if(alone_sources)
    add_library(rawspool_${name}_headers OBJECT ${alone_sources})
    target_link_libraries(rawspool_${name}_headers PRIVATE rawspool_${name})
  endif()
endfunction()

# The include check over every file of the program and its tests, at each build that follows
# a change to one of them.
function(rawspool_check_includes)
  file(GLOB_RECURSE checked CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/*.hpp ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/bin/*.cpp
       ${PROJECT_SOURCE_DIR}/tests/unit/*.hpp ${PROJECT_SOURCE_DIR}/tests/unit/*.cpp
       ${PROJECT_SOURCE_DIR}/tests/fuzz/*.cpp)
  string(REPLACE ";" "\n" listed "${checked}")
  set(list_file ${PROJECT_BINARY_DIR}/layers/checked-includes.txt)
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${listed}\n")
  file(GLOB layers LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/*)
  string(REPLACE ";" "|" layers "${layers}")
  # The unit tests' own helpers, beside them in tests/unit/support.
  string(APPEND layers "|support")
  set(stamp ${PROJECT_BINARY_DIR}/layers/includes-checked.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DLAYERS=${layers} -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    DEPENDS ${checked} ${list_file} ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    COMMENT "Checking that every include names a layer's folder" VERBATIM)
  add_custom_target(rawspool_includes ALL DEPENDS ${stamp})
endfunction()
rawspool_check_includes()
