# The serial line's build settings.  They are fixed when the driver is built
# and reach the code through the generated header serial_settings.h.
set(SerialBase "0x03F8" CACHE STRING "I/O port of the UART's first register (low 16 bits used)")
set(SerialBaud "115200" CACHE STRING "Line speed in bits per second (not 0)")
set(SerialDataBits "8" CACHE STRING "Data bits per character, 5 to 8")
set(SerialStopBits "1" CACHE STRING "Stop-bit field of the line-control byte (1 selects two stop bits)")
set(SerialParity "0" CACHE STRING "Parity field of the line-control byte, 0 to 7 (0 is none)")
set(SerialBreak "0" CACHE STRING "Break bit of the line-control byte, 0 or 1")

# The header gets each value as CMake reads it, written in decimal: a
# setting such as 010 is ten to CMake but would be eight to the compiler.
foreach(_baton_setting SerialBase SerialBaud SerialDataBits SerialStopBits SerialParity SerialBreak)
  math(EXPR BATON_${_baton_setting} "${${_baton_setting}}" OUTPUT_FORMAT DECIMAL)
endforeach()

# The divisor is 115200 / SerialBaud: a speed of 0 has none.
if(BATON_SerialBaud EQUAL 0)
  message(FATAL_ERROR "SerialBaud is 0: the UART divisor 115200 / SerialBaud cannot be formed; "
                      "set SerialBaud to a line speed above 0 (default 115200).")
endif()

configure_file(${PROJECT_SOURCE_DIR}/services/serial_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/serial_settings.h @ONLY)
