# check_image_cases.cmake - runs check_image.cmake on made-up links and
# expects each verdict: every rule of the layout check must be able to fail.
#
#   cmake -DCHECKER=check_image.cmake -DWORK=<scratch dir> -P check_image_cases.cmake

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# One ihx data record: ":LLAAAA00<data>CC".
function(ihx_record out addr data)
  string(LENGTH "${data}" n)
  math(EXPR len "${n} / 2")
  math(EXPR sum "${len} + (${addr} >> 8) + (${addr} & 0xFF)")
  math(EXPR last "${n} - 2")
  foreach(i RANGE 0 ${last} 2)
    string(SUBSTRING "${data}" ${i} 2 b)
    math(EXPR sum "${sum} + 0x${b}")
  endforeach()
  math(EXPR cc "(256 - (${sum} & 0xFF)) & 0xFF" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${cc}" 2 -1 cc)
  string(LENGTH "${cc}" ccn)
  if(ccn EQUAL 1)
    set(cc "0${cc}")
  endif()
  math(EXPR a "${addr}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${a}" 2 -1 a)
  string(LENGTH "${a}" an)
  while(an LESS 4)
    set(a "0${a}")
    math(EXPR an "${an} + 1")
  endwhile()
  math(EXPR l "${len}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${l}" 2 -1 l)
  string(LENGTH "${l}" ln)
  if(ln EQUAL 1)
    set(l "0${l}")
  endif()
  string(TOUPPER ":${l}${a}00${data}${cc}" r)
  set(${out} "${r}" PARENT_SCOPE)
endfunction()

function(hex8 out value)
  math(EXPR v "${value}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${v}" 2 -1 v)
  string(LENGTH "${v}" n)
  while(n LESS 8)
    set(v "0${v}")
    math(EXPR n "${n} + 1")
  endwhile()
  string(TOUPPER "${v}" v)
  set(${out} "${v}" PARENT_SCOPE)
endfunction()

# A link: first record address, the vector's target high/low byte, the
# address of the last program byte, the jump table and descriptor symbols,
# XSEG start and size, the size of CSEG (placed at 0x0200) and the address
# of the RAM copy of the device descriptor.
function(make_link name first vec_hi vec_lo last table desc xseg xsize cseg_size copy)
  set(lines "")
  if(first EQUAL 0)
    ihx_record(r 0 "02006B")
    list(APPEND lines "${r}")
  else()
    ihx_record(r ${first} "00")
    list(APPEND lines "${r}")
  endif()
  ihx_record(r 0x43 "02${vec_hi}${vec_lo}")
  list(APPEND lines "${r}")
  ihx_record(r ${last} "22")
  list(APPEND lines "${r}")
  list(APPEND lines ":00000001FF")
  list(JOIN lines "\n" text)
  file(WRITE "${WORK}/${name}.ihx" "${text}\n")

  hex8(t ${table})
  hex8(d ${desc})
  hex8(xa ${xseg})
  hex8(xs ${xsize})
  hex8(cs ${cseg_size})
  hex8(cp ${copy})
  file(WRITE "${WORK}/${name}.map"
"Area                                    Addr        Size        Decimal Bytes (Attributes)
--------------------------------        ----        ----        ------- ----- ------------
XSEG                                ${xa}    ${xs} =          20. bytes (REL,CON,XDATA)
HOME                                00000000    00000158 =         344. bytes (REL,CON,CODE)
CSEG                                00000200    ${cs} =          16. bytes (REL,CON,CODE)

      Value  Global                              Global Defined In Module
C:   ${t}  fw_usb_jump_table                  vectors
C:   ${d}  _fw_descriptors                    descriptors
D:   ${cp}  _fw_device_copy                    descriptors
")
endfunction()

set(failures 0)
# expect: PASS, or a fragment of the failure message.
function(check name expect)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DIHX=${WORK}/${name}.ihx -DMAP=${WORK}/${name}.map ${ARGN}
            -P ${CHECKER}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " err "${err}")   # CMake wraps long messages
  if(expect STREQUAL "PASS")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: expected to pass, failed: ${err}")
      math(EXPR f "${failures} + 1")
      set(failures ${f} PARENT_SCOPE)
    endif()
  elseif(rc EQUAL 0 OR NOT err MATCHES "${expect}")
    message(SEND_ERROR "${name}: expected a failure with '${expect}', got rc=${rc}: ${err}")
    math(EXPR f "${failures} + 1")
    set(failures ${f} PARENT_SCOPE)
  endif()
endfunction()

#          name              first vec      last    table  desc   xseg   xsize cseg    copy
make_link(good               0     01 00    0x1500  0x100  0x158  0x1B20 0x14  0x10    0x1B22)
make_link(last_below_limit   0     01 00    0x1B3F  0x100  0x158  0      0     0x10    0x1B22)
make_link(code_at_limit      0     01 00    0x1B40  0x100  0x158  0      0     0x10    0x1B22)
make_link(reserved_at_limit  0     01 00    0x1500  0x100  0x158  0      0     0x1941  0x1B22)
make_link(xdata_too_high     0     01 00    0x1500  0x100  0x158  0x1B30 0x14  0x10    0x1B32)
make_link(xdata_over_code    0     01 00    0x1B28  0x100  0x158  0x1B20 0x14  0x10    0x1B22)
make_link(table_off_page     0     01 04    0x1500  0x104  0x158  0x1B20 0x14  0x10    0x1B22)
make_link(vector_elsewhere   0     02 00    0x1500  0x100  0x158  0x1B20 0x14  0x10    0x1B22)
make_link(not_from_zero      3     01 00    0x1500  0x100  0x158  0x1B20 0x14  0x10    0x1B22)
make_link(odd_descriptors    0     01 00    0x1500  0x100  0x159  0x1B20 0x14  0x10    0x1B22)
make_link(odd_device_copy    0     01 00    0x1500  0x100  0x158  0x1B20 0x14  0x10    0x1B23)

check(good              PASS)
check(last_below_limit  PASS)
check(code_at_limit     "reaches 0x1B40")
check(reserved_at_limit "reaches 0x1B40")
check(xdata_too_high    "XDATA variables run up to 0x1B44")
check(xdata_over_code   "overlap the program")
check(table_off_page    "not on a 256-byte page")
check(vector_elsewhere  "not LJMP 0x100")
check(not_from_zero     "starts at 0x3")
check(odd_descriptors   "table at 0x159 is not word-aligned")
check(odd_device_copy   "device descriptor at 0x1B23 is not word-aligned")

# Link constants: a firmware value that differs from the host's is refused.
file(WRITE "${WORK}/host.h" "#define LINK_CMD_VERSION 0x00u\n#define LINK_CMD_STATUS 0x01u\n#define LINK_CMD_SELECT_MODE 0x02u\n#define LINK_CMD_STOP 0x03u\n#define LINK_CMD_SET_TIMER 0x04u\n#define LINK_CMD_EEPROM_READ 0x05u\n#define LINK_CMD_EEPROM_WRITE 0x06u\n#define MODE_EXE_MASTER 0x40u\n#define MODE_MDB_MASTER 0x80u\n#define LINK_NO_ANSWER_MDB 0xFEu\n")
file(READ "${WORK}/host.h" host)
file(WRITE "${WORK}/same.h" "${host}")
string(REPLACE "LINK_NO_ANSWER_MDB 0xFEu" "LINK_NO_ANSWER_MDB 0xFDu" differs "${host}")
file(WRITE "${WORK}/differs.h" "${differs}")
check(good PASS -DVENDLINK_H=${WORK}/host.h -DFW_H=${WORK}/same.h)
check(good "LINK_NO_ANSWER_MDB is 253" -DVENDLINK_H=${WORK}/host.h -DFW_H=${WORK}/differs.h)

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layout check case(s) failed")
endif()
message("13 passed, 0 failed")
