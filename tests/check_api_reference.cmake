# Fails when docs/api-reference.md is not what scripts/gen-api-reference.py
# makes of include/vendlink.h (run the script to bring it up to date).
execute_process(
  COMMAND ${PYTHON} ${ROOT}/scripts/gen-api-reference.py ${ROOT}/include/vendlink.h
  OUTPUT_VARIABLE generated RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gen-api-reference.py failed (${rc})")
endif()
file(READ ${ROOT}/docs/api-reference.md committed)
if(NOT generated STREQUAL committed)
  message(FATAL_ERROR "docs/api-reference.md is out of date: run "
                      "scripts/gen-api-reference.py > docs/api-reference.md")
endif()
