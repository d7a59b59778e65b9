# Builds one layer probe (cmake -P, with BUILD_DIR, TARGET, SOURCE_DIR, HEADER and EXPECT set)
# and checks the outcome: EXPECT=builds, or EXPECT=missing, where the build must fail because
# the compiler cannot find the header, not for some other reason. HEADER is the header's path
# under src/; the probe includes it by its bare name.
get_filename_component(name "${HEADER}" NAME)
if(NOT EXISTS "${SOURCE_DIR}/src/${HEADER}")
  message(FATAL_ERROR "src/${HEADER} is gone: a probe of a header nobody has proves nothing")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REPLACE "." "\\." header_pattern "${name}")
# GCC: "fatal error: drive.h: No such file or directory"; clang: "fatal error: 'drive.h' file not found".
set(missing_pattern "fatal error: '?${header_pattern}'?:? (No such file or directory|file not found)")
if(EXPECT STREQUAL "builds")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TARGET} including ${name} should build:\n${output}")
  endif()
elseif(EXPECT STREQUAL "missing")
  if(status EQUAL 0)
    message(FATAL_ERROR "${TARGET} including ${name} built: the layer can see a header it may not use")
  endif()
  if(NOT output MATCHES "${missing_pattern}")
    message(FATAL_ERROR "${TARGET} failed, but not because ${name} is out of sight:\n${output}")
  endif()
else()
  message(FATAL_ERROR "EXPECT must be builds or missing, not '${EXPECT}'")
endif()
