# One static library per folder of src/, linked in the direction of the layers. A library
# sees only its own folder's headers and those of the libraries it links, through a folder of
# its own in the build tree that links to src/<name>; an include the wrong way fails to build.
function(rawspool_layer name)
  cmake_parse_arguments(LAYER "" "" "SOURCES;DEPENDS" ${ARGN})
  set(headers ${PROJECT_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${headers})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${name} ${headers}/${name} SYMBOLIC)
  list(TRANSFORM LAYER_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/src/${name}/)
  add_library(rawspool_${name} STATIC ${LAYER_SOURCES})
  target_include_directories(rawspool_${name} PUBLIC ${headers})
  target_link_libraries(rawspool_${name} PUBLIC ${LAYER_DEPENDS} rawspool::warnings)
endfunction()
