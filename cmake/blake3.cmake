# BLAKE3 comes as C sources with the Debian package librust-blake3-dev; the newest version found is used.
file(GLOB TARVO_BLAKE3_DIRS LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
if(NOT TARVO_BLAKE3_DIRS)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/install-deps.sh (package librust-blake3-dev)")
endif()
list(SORT TARVO_BLAKE3_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET TARVO_BLAKE3_DIRS 0 TARVO_BLAKE3_DIR)
# The x86-64 assembly comes in a System V form and a Windows (MinGW assembler) form.
if(WIN32)
  set(TARVO_BLAKE3_ASM_ABI windows_gnu)
else()
  set(TARVO_BLAKE3_ASM_ABI unix)
endif()
add_library(tarvo_blake3 STATIC
  ${TARVO_BLAKE3_DIR}/blake3.c
  ${TARVO_BLAKE3_DIR}/blake3_dispatch.c
  ${TARVO_BLAKE3_DIR}/blake3_portable.c
  ${TARVO_BLAKE3_DIR}/blake3_sse2_x86-64_${TARVO_BLAKE3_ASM_ABI}.S
  ${TARVO_BLAKE3_DIR}/blake3_sse41_x86-64_${TARVO_BLAKE3_ASM_ABI}.S
  ${TARVO_BLAKE3_DIR}/blake3_avx2_x86-64_${TARVO_BLAKE3_ASM_ABI}.S
  ${TARVO_BLAKE3_DIR}/blake3_avx512_x86-64_${TARVO_BLAKE3_ASM_ABI}.S)
target_include_directories(tarvo_blake3 SYSTEM PUBLIC ${TARVO_BLAKE3_DIR})
set_target_properties(tarvo_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
