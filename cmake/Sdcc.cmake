# Building small 8051 programs with SDCC (Debian sdcc) for the emulator's
# tests and benchmarks.
#
#   add_sdcc_program(NAME SOURCE [OPTIONS ...])
# compiles SOURCE into ${CMAKE_CURRENT_BINARY_DIR}/NAME.ihx and defines the
# target sdcc_NAME that builds it; the ihx path is in SDCC_NAME_IHX.
find_program(SDCC_EXECUTABLE sdcc)

function(add_sdcc_program name source)
  if(NOT SDCC_EXECUTABLE)
    message(FATAL_ERROR "sdcc not found (Debian package sdcc)")
  endif()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/sdcc_${name})
  set(ihx ${out_dir}/${name}.ihx)
  get_filename_component(src ${source} ABSOLUTE)
  add_custom_command(
    OUTPUT ${ihx}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${SDCC_EXECUTABLE} -mmcs51 --std-c11 ${ARGN} -o ${out_dir}/${name}.ihx ${src}
    DEPENDS ${src}
    COMMENT "SDCC ${name}"
    VERBATIM)
  add_custom_target(sdcc_${name} DEPENDS ${ihx})
  set(SDCC_${name}_IHX ${ihx} PARENT_SCOPE)
endfunction()
