# QUORVEL_VERSION: the project's version, and after it, for a build of a
# commit past the release that is tagged v<version>, how many commits past
# it and the commit's short hash, as git describe names them:
# 1.0.0+12.g47d822b. Debian orders such versions by that count, so that each
# commit's package upgrades the one before; a release is tagged together
# with a new project version. Without git, or outside a checkout of its
# own, the project's version alone.
set(QUORVEL_VERSION ${PROJECT_VERSION})
find_package(Git QUIET)
if(GIT_FOUND)
  # Only the project's own checkout: sources unpacked into another's
  # folder are not of its commits.
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE top
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  file(REAL_PATH "${PROJECT_SOURCE_DIR}" source)
endif()
if(GIT_FOUND AND top STREQUAL source)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} describe --tags --long --match v${PROJECT_VERSION}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE described
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE no_tag
    ERROR_QUIET)
  if(no_tag)
    # Untagged yet: every commit counts, from the first.
    execute_process(
      COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE commits
      OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE failed
      ERROR_QUIET)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE hash
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
    if(NOT failed AND commits AND hash)
      set(described v${PROJECT_VERSION}-${commits}-g${hash})
    endif()
  endif()
  execute_process(
    COMMAND ${GIT_EXECUTABLE} branch --show-current
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE branch
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(described MATCHES "^v.*-([0-9]+)-(g[0-9a-f]+)$")
    if(NOT CMAKE_MATCH_1 STREQUAL "0")
      set(QUORVEL_VERSION ${PROJECT_VERSION}+${CMAKE_MATCH_1}.${CMAKE_MATCH_2})
    endif()
    # A new commit configures again, so that the version follows it: HEAD
    # names the branch, whose file names the commit.
    set(names HEAD)
    if(branch)
      list(APPEND names refs/heads/${branch})
    endif()
    foreach(name ${names})
      execute_process(
        COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path ${name}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE file
        OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
      # Run alone (cmake -P, as its test does), it only tells the version.
      if(EXISTS "${file}" AND NOT CMAKE_SCRIPT_MODE_FILE)
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
      endif()
    endforeach()
  endif()
endif()
message(STATUS "QUORVEL version ${QUORVEL_VERSION}")
