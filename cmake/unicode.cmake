# The Unicode lower-case table is generated at build time from Debian's unicode-data files.
set(TARVO_UNICODE_DATA /usr/share/unicode/UnicodeData.txt)
set(TARVO_SPECIAL_CASING /usr/share/unicode/SpecialCasing.txt)
if(NOT EXISTS ${TARVO_UNICODE_DATA} OR NOT EXISTS ${TARVO_SPECIAL_CASING})
  message(FATAL_ERROR "UnicodeData.txt not found; run scripts/install-deps.sh (package unicode-data)")
endif()
add_executable(tarvo_gen_unicode_lower ${CMAKE_SOURCE_DIR}/tools/gen_unicode_lower.cpp)
set(TARVO_UNICODE_TABLE ${CMAKE_BINARY_DIR}/generated/unicode_lower_table.inc)
add_custom_command(
  OUTPUT ${TARVO_UNICODE_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND tarvo_gen_unicode_lower ${TARVO_UNICODE_DATA} ${TARVO_SPECIAL_CASING} ${TARVO_UNICODE_TABLE}
  DEPENDS tarvo_gen_unicode_lower ${TARVO_UNICODE_DATA} ${TARVO_SPECIAL_CASING}
  COMMENT "Generating the Unicode lower-case table")
