# The packaged launcher carries the front end inside VelmoraHelper.exe: every file of frontend/
# becomes bytes in a generated source of velmora_core, with its modification time as it is at
# build time (in a reproducible build no later than its commit) and one content digest that names the folder it is written to at start.
file(GLOB_RECURSE VELMORA_FRONTEND_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/frontend/*)
if(NOT VELMORA_FRONTEND_FILES)
  message(FATAL_ERROR "VELMORA_PACKAGED needs the front end in ${CMAKE_SOURCE_DIR}/frontend")
endif()
set(VELMORA_FRONTEND_SOURCE ${CMAKE_BINARY_DIR}/generated/frontend_bundle.cpp)
add_custom_command(
  OUTPUT ${VELMORA_FRONTEND_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DFRONTEND_DIR=${CMAKE_SOURCE_DIR}/frontend -DOUTPUT=${VELMORA_FRONTEND_SOURCE}
          -DSOURCE_DATE_EPOCH=${VELMORA_SOURCE_DATE_EPOCH}
          -P ${CMAKE_SOURCE_DIR}/cmake/frontend_bundle_generate.cmake
  DEPENDS ${VELMORA_FRONTEND_FILES} ${CMAKE_SOURCE_DIR}/cmake/frontend_bundle_generate.cmake
  COMMENT "Embedding the front end"
  VERBATIM)
target_sources(velmora_core PRIVATE ${VELMORA_FRONTEND_SOURCE})
