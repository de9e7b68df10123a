# The Unicode lower-case table is generated at build time from Debian's unicode-data files.
set(TARVO_UNICODE_DATA /usr/share/unicode/UnicodeData.txt)
set(TARVO_SPECIAL_CASING /usr/share/unicode/SpecialCasing.txt)
if(NOT EXISTS ${TARVO_UNICODE_DATA} OR NOT EXISTS ${TARVO_SPECIAL_CASING})
  message(FATAL_ERROR "UnicodeData.txt not found; run scripts/install-deps.sh (package unicode-data)")
endif()
if(CMAKE_CROSSCOMPILING)
  # The generator must run on the build machine: compile it with the host's compiler.
  find_program(TARVO_HOST_CXX NAMES c++ g++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  set(TARVO_GEN_UNICODE ${CMAKE_BINARY_DIR}/host/gen_unicode_lower)
  add_custom_command(
    OUTPUT ${TARVO_GEN_UNICODE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
    COMMAND ${TARVO_HOST_CXX} -std=c++2b -O2 -o ${TARVO_GEN_UNICODE} ${CMAKE_SOURCE_DIR}/tools/gen_unicode_lower.cpp
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen_unicode_lower.cpp
    COMMENT "Building the Unicode table generator for the build machine")
else()
  add_executable(tarvo_gen_unicode_lower ${CMAKE_SOURCE_DIR}/tools/gen_unicode_lower.cpp)
  set(TARVO_GEN_UNICODE tarvo_gen_unicode_lower)
endif()
set(TARVO_UNICODE_TABLE ${CMAKE_BINARY_DIR}/generated/unicode_lower_table.inc)
add_custom_command(
  OUTPUT ${TARVO_UNICODE_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${TARVO_GEN_UNICODE} ${TARVO_UNICODE_DATA} ${TARVO_SPECIAL_CASING} ${TARVO_UNICODE_TABLE}
  DEPENDS ${TARVO_GEN_UNICODE} ${TARVO_UNICODE_DATA} ${TARVO_SPECIAL_CASING}
  COMMENT "Generating the Unicode lower-case table")
