# cmake -DSOURCE_DIR=... -DOUT=revision.h -P revision.cmake: the source tree's revision
# (the commit, "-dirty" with changes not committed; "unknown" outside a git checkout) as
# AHU_REVISION. The file is rewritten only when the revision changed, so that a build
# recompiles what includes it only then.
execute_process(
  COMMAND git -C ${SOURCE_DIR} describe --always --dirty --abbrev=12 --match=no-tag-matches
  OUTPUT_VARIABLE revision
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR revision STREQUAL "")
  set(revision "unknown")
endif()
set(content "#define AHU_REVISION \"${revision}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUT} "${content}")
endif()
