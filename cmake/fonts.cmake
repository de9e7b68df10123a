# The window's fonts (DejaVu Sans, Sans Bold and Sans Mono from fonts-dejavu-core) are embedded at build time
# as byte arrays, so the program needs no font files at run time. Defines TARVO_FONT_SOURCES.
set(TARVO_FONT_DIR /usr/share/fonts/truetype/dejavu)
add_executable(tarvo_embed_bytes ${CMAKE_SOURCE_DIR}/tools/embed_bytes.cpp)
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
    COMMAND tarvo_embed_bytes ${TARVO_FONT_DIR}/${file} ${out} tarvo::ui::font_data ${symbol}
    DEPENDS tarvo_embed_bytes ${TARVO_FONT_DIR}/${file}
    COMMENT "Embedding ${file}")
  list(APPEND TARVO_FONT_SOURCES ${out})
endforeach()
