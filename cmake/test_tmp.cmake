# Clears the tests' temporary folder (DIR) of what ended test processes left. Each test process works in a
# folder of its own below DIR, "<name>", held by a lock on "<name>.lock" while the process or a child of it
# lives (tests/support/test_environment.cpp): a folder whose lock can be taken belongs to no living test and
# goes with its lock file; one whose lock is held is another run's, still going, and stays. Anything else
# below DIR (a folder without its lock file) is left from an older layout and goes too.
if(NOT DIR)
  message(FATAL_ERROR "test_tmp.cmake: DIR is not set")
endif()
file(MAKE_DIRECTORY ${DIR})
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${DIR} ${DIR}/*)
set(names "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "\\.lock$" "" name "${entry}")
  list(APPEND names "${name}")
endforeach()
list(REMOVE_DUPLICATES names)
foreach(name IN LISTS names)
  set(lock ${DIR}/${name}.lock)
  # Takes the lock without waiting (and makes the lock file where there was none).
  file(LOCK ${lock} TIMEOUT 0 RESULT_VARIABLE taken)
  if(taken EQUAL 0)
    file(REMOVE_RECURSE ${DIR}/${name})
    # Released first: the release opens the file again by its name, and would make it anew.
    file(LOCK ${lock} RELEASE)
    file(REMOVE ${lock})
  endif()
endforeach()
