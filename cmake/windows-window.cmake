# The window's libraries for the Windows build. Debian ships Dear ImGui, GLFW and libpng for Linux only, so
# their Debian source packages (fetched by `scripts/install-deps.sh windows`, Debian's patches applied) are
# built here with the MinGW toolchain as static libraries; zlib comes built for MinGW in libz-mingw-w64-dev.
# Defines the targets tarvo_imgui, glfw and png_static, and TARVO_PNG_INCLUDE_DIRS.
set(TARVO_WINDOWS_DEPS_SRC ${CMAKE_BINARY_DIR}/deps-src CACHE PATH
  "Unpacked Debian sources of imgui, glfw3 and libpng1.6 (scripts/install-deps.sh windows)")

function(tarvo_find_source out pattern package)
  file(GLOB dirs LIST_DIRECTORIES true "${TARVO_WINDOWS_DEPS_SRC}/${pattern}")
  if(NOT dirs)
    message(FATAL_ERROR "${TARVO_WINDOWS_DEPS_SRC}/${pattern} not found; run "
      "`bash scripts/install-deps.sh windows ${TARVO_WINDOWS_DEPS_SRC}` (Debian source package ${package})")
  endif()
  list(SORT dirs COMPARE NATURAL ORDER DESCENDING)
  list(GET dirs 0 dir)
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

tarvo_find_source(TARVO_IMGUI_SRC "imgui-1.86*" imgui)
tarvo_find_source(TARVO_GLFW_SRC "glfw3-3.3.8*" glfw3)
tarvo_find_source(TARVO_LIBPNG_SRC "libpng1.6-1.6.39*" libpng1.6)

set(TARVO_MINGW_ZLIB /usr/${TARVO_MINGW_TRIPLE}/lib/libz.a)
if(NOT EXISTS ${TARVO_MINGW_ZLIB})
  message(FATAL_ERROR "${TARVO_MINGW_ZLIB} not found; run scripts/install-deps.sh windows (package libz-mingw-w64-dev)")
endif()
set(TARVO_STB_TRUETYPE /usr/include/stb/stb_truetype.h)
set(TARVO_STB_RECT_PACK /usr/include/stb/stb_rect_pack.h)
if(NOT EXISTS ${TARVO_STB_TRUETYPE} OR NOT EXISTS ${TARVO_STB_RECT_PACK})
  message(FATAL_ERROR "${TARVO_STB_TRUETYPE} not found; run scripts/install-deps.sh (package libstb-dev)")
endif()

# The sub-projects' own option() calls must not override what is set here; their targets build only when
# something of ours links them.
set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
set(SKIP_INSTALL_ALL ON)

# libpng: the static library alone, on the static zlib (not its DLL import library).
set(ZLIB_LIBRARY ${TARVO_MINGW_ZLIB} CACHE FILEPATH "" FORCE)
set(ZLIB_INCLUDE_DIR /usr/${TARVO_MINGW_TRIPLE}/include CACHE PATH "" FORCE)
set(PNG_SHARED OFF CACHE BOOL "" FORCE)
set(PNG_STATIC ON CACHE BOOL "" FORCE)
set(PNG_TESTS OFF CACHE BOOL "" FORCE)
set(PNG_EXECUTABLES OFF CACHE BOOL "" FORCE)
add_subdirectory(${TARVO_LIBPNG_SRC} ${CMAKE_BINARY_DIR}/libpng EXCLUDE_FROM_ALL SYSTEM)
set(TARVO_PNG_INCLUDE_DIRS ${TARVO_LIBPNG_SRC} ${CMAKE_BINARY_DIR}/libpng)

# GLFW: the static library alone.
set(BUILD_SHARED_LIBS OFF)
set(GLFW_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(GLFW_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GLFW_BUILD_DOCS OFF CACHE BOOL "" FORCE)
set(GLFW_INSTALL OFF CACHE BOOL "" FORCE)
add_subdirectory(${TARVO_GLFW_SRC} ${CMAKE_BINARY_DIR}/glfw EXCLUDE_FROM_ALL SYSTEM)
# GLFW sets WINVER for MinGW releases that lacked it; the toolchain file already names Windows 10, and a
# second value only redefines it.
get_target_property(TARVO_GLFW_DEFINITIONS glfw COMPILE_DEFINITIONS)
list(FILTER TARVO_GLFW_DEFINITIONS EXCLUDE REGEX "^WINVER=")
set_target_properties(glfw PROPERTIES COMPILE_DEFINITIONS "${TARVO_GLFW_DEFINITIONS}")

# Dear ImGui as Debian's Linux library holds it: the core, imgui_stdlib and the GLFW and OpenGL 3 backends,
# with the same defines (the demo window, which nothing here calls, is left out). Debian links stb_truetype
# and stb_rect_pack from libstb; here their implementations are compiled from the same libstb-dev headers,
# so the window draws the same pixels on both systems.
add_library(tarvo_imgui STATIC
  ${TARVO_IMGUI_SRC}/imgui.cpp
  ${TARVO_IMGUI_SRC}/imgui_draw.cpp
  ${TARVO_IMGUI_SRC}/imgui_tables.cpp
  ${TARVO_IMGUI_SRC}/imgui_widgets.cpp
  ${TARVO_IMGUI_SRC}/misc/cpp/imgui_stdlib.cpp
  ${TARVO_IMGUI_SRC}/backends/imgui_impl_glfw.cpp
  ${TARVO_IMGUI_SRC}/backends/imgui_impl_opengl3.cpp)
target_include_directories(tarvo_imgui SYSTEM PUBLIC ${TARVO_IMGUI_SRC} ${TARVO_IMGUI_SRC}/misc/cpp)
target_compile_definitions(tarvo_imgui PRIVATE
  "IMGUI_STB_RECT_PACK_FILENAME=\"${TARVO_STB_RECT_PACK}\""
  "IMGUI_STB_TRUETYPE_FILENAME=\"${TARVO_STB_TRUETYPE}\"")
target_link_libraries(tarvo_imgui PUBLIC glfw opengl32 gdi32 imm32)

# stb_truetype and stb_rect_pack for the window's own glyph baking: ImGui compiles its copies static, so the
# window compiles the same libstb-dev headers once more, as Debian's libstb holds them on Linux.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tarvo_stb.c CONTENT
  "#define STB_RECT_PACK_IMPLEMENTATION\n#include \"@TARVO_STB_RECT_PACK@\"\n#define STB_TRUETYPE_IMPLEMENTATION\n#include \"@TARVO_STB_TRUETYPE@\"\n"
  @ONLY)
add_library(tarvo_stb STATIC ${CMAKE_BINARY_DIR}/tarvo_stb.c)
target_include_directories(tarvo_stb SYSTEM PUBLIC /usr/include/stb)

# libpng for the engine (feedback screenshots) and the window (smoke screenshots).
add_library(tarvo_png INTERFACE)
target_link_libraries(tarvo_png INTERFACE png_static)
target_include_directories(tarvo_png SYSTEM INTERFACE ${TARVO_PNG_INCLUDE_DIRS})
