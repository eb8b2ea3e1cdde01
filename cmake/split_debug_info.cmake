# Writes the debug information of BINARY to DEBUG_DIR/.build-id/<xx>/<rest>.debug, where a
# debugger finds it by the binary's build id (below /usr/lib/debug once installed).
# Arguments: BINARY, DEBUG_DIR, OBJCOPY, READELF.
execute_process(COMMAND ${READELF} -n ${BINARY} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${BINARY} has no build id")
endif()
set(out ${DEBUG_DIR}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
message(STATUS "Installing: ${out}")
file(MAKE_DIRECTORY ${DEBUG_DIR}/.build-id/${CMAKE_MATCH_1})
execute_process(COMMAND ${OBJCOPY} --only-keep-debug --compress-debug-sections ${BINARY} ${out}
  COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD ${out} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
