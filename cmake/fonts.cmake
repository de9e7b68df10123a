# The window's fonts (DejaVu Sans, Sans Bold and Sans Mono from fonts-dejavu-core) are embedded at build time
# as byte arrays, so the program needs no font files at run time. Defines TARVO_FONT_SOURCES.
set(TARVO_FONT_DIR /usr/share/fonts/truetype/dejavu)
if(CMAKE_CROSSCOMPILING)
  # The embedding tool runs on the build machine: compile it with the host's compiler.
  find_program(TARVO_HOST_CXX NAMES c++ g++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  set(TARVO_EMBED_BYTES ${CMAKE_BINARY_DIR}/host/embed_bytes)
  add_custom_command(
    OUTPUT ${TARVO_EMBED_BYTES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
    COMMAND ${TARVO_HOST_CXX} -std=c++2b -O2 -o ${TARVO_EMBED_BYTES} ${CMAKE_SOURCE_DIR}/tools/embed_bytes.cpp
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/embed_bytes.cpp
    COMMENT "Building the font embedding tool for the build machine")
else()
  add_executable(tarvo_embed_bytes ${CMAKE_SOURCE_DIR}/tools/embed_bytes.cpp)
  set(TARVO_EMBED_BYTES tarvo_embed_bytes)
endif()
set(TARVO_FONT_SOURCES)
foreach(pair "DejaVuSans.ttf=dejavu_sans" "DejaVuSans-Bold.ttf=dejavu_sans_bold" "DejaVuSansMono.ttf=dejavu_sans_mono")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 symbol)
  if(NOT EXISTS ${TARVO_FONT_DIR}/${file})
    message(FATAL_ERROR "${TARVO_FONT_DIR}/${file} not found; run scripts/install-deps.sh (package fonts-dejavu-core)")
  endif()
  set(out ${CMAKE_BINARY_DIR}/generated/font_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${TARVO_EMBED_BYTES} ${TARVO_FONT_DIR}/${file} ${out} tarvo::ui::font_data ${symbol}
    DEPENDS ${TARVO_EMBED_BYTES} ${TARVO_FONT_DIR}/${file}
    COMMENT "Embedding ${file}")
  list(APPEND TARVO_FONT_SOURCES ${out})
endforeach()
