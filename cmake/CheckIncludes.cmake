# Refuses a quoted include that does not name a layer's folder: "../spool/job.hpp" or
# "job.hpp" would be found beside the including file, past the layers' own include folders,
# so that an include the wrong way would build. Run at build time over the files listed in
# LIST (one a line); touches STAMP when every include is right.
file(STRINGS "${LIST}" files)
set(wrong "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"(${LAYERS})/[A-Za-z0-9_]+\\.hpp\"")
      string(APPEND wrong "\n  ${file}: ${line}")
    endif()
  endforeach()
endforeach()
if(wrong)
  message(FATAL_ERROR "Includes must name a layer's folder (${LAYERS}), as in \"spool/job.hpp\":${wrong}")
endif()
file(TOUCH "${STAMP}")
