# Empties the tests' temporary folder (DIR): removed with everything in it, then made again.
if(NOT DIR)
  message(FATAL_ERROR "test_tmp.cmake: DIR is not set")
endif()
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
