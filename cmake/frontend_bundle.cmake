# The packaged launcher carries the front end inside VelmoraHelper.exe: every file of frontend/
# becomes bytes in a generated source, with its modification time as it is at build time (in a
# reproducible build no later than its commit) and one content digest that names the folder it is
# written to at start.
#   velmora_frontend_bundle(<target> <generated source>)
file(GLOB_RECURSE VELMORA_FRONTEND_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/frontend/*)
function(velmora_frontend_bundle target output)
  if(NOT VELMORA_FRONTEND_FILES)
    message(FATAL_ERROR "a packaged launcher needs the front end in ${CMAKE_SOURCE_DIR}/frontend")
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DFRONTEND_DIR=${CMAKE_SOURCE_DIR}/frontend -DOUTPUT=${output}
            -DSOURCE_DATE_EPOCH=${VELMORA_SOURCE_DATE_EPOCH}
            -P ${CMAKE_SOURCE_DIR}/cmake/frontend_bundle_generate.cmake
    DEPENDS ${VELMORA_FRONTEND_FILES} ${CMAKE_SOURCE_DIR}/cmake/frontend_bundle_generate.cmake
    COMMENT "Embedding the front end"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
