# The serial line's build settings.  They are fixed when the driver is built
# and reach the code through the generated header serial_settings.h.
set(SerialBase "0x03F8" CACHE STRING "I/O port of the UART's first register, 0 to 0xFFFC")
set(SerialBaud "115200" CACHE STRING "Line speed in bits per second, 2 to 115200")
set(SerialDataBits "8" CACHE STRING "Data bits per character, 5 to 8")
set(SerialStopBits "1" CACHE STRING "Stop-bit field of the line-control byte, 0 or 1 (1 selects two stop bits)")
set(SerialParity "0" CACHE STRING "Parity field of the line-control byte, 0 to 7 (0 is none)")
set(SerialBreak "0" CACHE STRING "Break bit of the line-control byte, 0 or 1")

# The header gets each value as CMake reads it, written in decimal: a
# setting such as 010 is ten to CMake but would be eight to the compiler.
foreach(_baton_setting SerialBase SerialBaud SerialDataBits SerialStopBits SerialParity SerialBreak)
  math(EXPR BATON_${_baton_setting} "${${_baton_setting}}" OUTPUT_FORMAT DECIMAL)
endforeach()

# A setting outside its field would spill into the neighbouring bits of the
# line-control byte (4 data bits set every bit, the divisor latch's too) or
# program another port or speed than the one asked for: refused here, and
# again by services/serial.cpp when it is compiled.
function(_baton_refuse_serial setting problem fix)
  message(FATAL_ERROR "${setting} is ${${setting}}: ${problem}; ${fix}.")
endfunction()
function(_baton_serial_range setting low high problem fix)
  if(BATON_${setting} LESS low OR BATON_${setting} GREATER high)
    _baton_refuse_serial(${setting} "${problem}" "${fix}")
  endif()
endfunction()

# The divisor is 115200 / SerialBaud, written as two bytes.
if(BATON_SerialBaud LESS_EQUAL 0)
  _baton_refuse_serial(SerialBaud "the UART divisor 115200 / SerialBaud cannot be formed"
                       "set SerialBaud to a line speed above 0 (default 115200)")
elseif(BATON_SerialBaud EQUAL 1)
  _baton_refuse_serial(SerialBaud "a SerialBaud of 1 gives the divisor 115200, too wide for the UART's 16-bit divisor"
                       "set SerialBaud to 2 to 115200 (default 115200)")
elseif(BATON_SerialBaud GREATER 115200)
  _baton_refuse_serial(SerialBaud "a SerialBaud above 115200 gives the UART divisor 0"
                       "set SerialBaud to 2 to 115200 (default 115200)")
endif()
_baton_serial_range(SerialDataBits 5 8 "a SerialDataBits outside 5 to 8 is no word length of the UART"
                    "set SerialDataBits to 5, 6, 7 or 8 (default 8)")
_baton_serial_range(SerialStopBits 0 1 "a SerialStopBits other than 0 or 1 spills out of its one-bit field"
                    "set SerialStopBits to 0 (one stop bit) or 1 (two; default)")
_baton_serial_range(SerialParity 0 7 "a SerialParity outside 0 to 7 spills out of its three-bit field"
                    "set SerialParity to 0 to 7 (default 0, no parity)")
_baton_serial_range(SerialBreak 0 1 "a SerialBreak other than 0 or 1 spills out of its one-bit field"
                    "set SerialBreak to 0 or 1 (default 0)")
# The line-control register lies 3 ports above the base.
_baton_serial_range(SerialBase 0 65532 "a SerialBase outside 0 to 0xFFFC puts a UART register outside the I/O ports"
                    "set SerialBase to 0xFFFC or below (default 0x03F8)")

# A speed that 115200 does not divide is rounded to the one the divisor gives.
math(EXPR _baton_divisor "115200 / ${BATON_SerialBaud}")
math(EXPR _baton_rate "115200 / ${_baton_divisor}")
math(EXPR _baton_rest "115200 % ${_baton_divisor}")
if(NOT _baton_rate EQUAL BATON_SerialBaud)
  if(_baton_rest EQUAL 0)
    set(_baton_real "${_baton_rate} baud")
  else()
    set(_baton_real "about ${_baton_rate} baud (115200 / ${_baton_divisor})")
  endif()
  message(WARNING "SerialBaud is ${SerialBaud}, which 115200 does not divide: the UART divisor is "
                  "${_baton_divisor}, so the line will run at ${_baton_real}.")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/../services/serial_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/serial_settings.h @ONLY)
