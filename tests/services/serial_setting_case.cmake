# One serial build setting, given a value, through the configure step and
# the compiler.
#
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -DCXX=<compiler>
#         -DSETTING=SerialBaud -DVALUE=230400
#         -DOUTCOME=accepted|refused|refused_by_configure|warned
#         -DMESSAGE=<regex> -P serial_setting_case.cmake
#
# The configure step is that of a project that includes
# cmake/SerialSettings.cmake; the compiler compiles services/serial.cpp
# against a serial_settings.h that holds the value and the defaults of the
# other five settings, as a build that wrote its header by hand would.
#  - refused: the configure step fails with a message that names SETTING
#    and VALUE and says MESSAGE; the compiler fails saying MESSAGE too.
#  - refused_by_configure: the configure step fails so; the header's field
#    cannot hold the value, which the compiler refuses as a narrowing.
#  - warned: the configure step succeeds with a warning that names SETTING
#    and VALUE and says MESSAGE.
#  - accepted: the configure step succeeds without a warning, and the
#    compiler takes the value.
foreach(required SOURCE_DIR WORK_DIR CXX SETTING VALUE OUTCOME)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "serial_setting_case.cmake needs -D${required}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(WRITE ${WORK_DIR}/project/CMakeLists.txt
     "cmake_minimum_required(VERSION 3.25)\n"
     "project(serial_setting_case NONE)\n"
     "include(${SOURCE_DIR}/cmake/SerialSettings.cmake)\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/project -B ${WORK_DIR}/build -D${SETTING}=${VALUE}
                RESULT_VARIABLE configure_result OUTPUT_VARIABLE configure_output ERROR_VARIABLE configure_output)
# CMake wraps its messages: compare with every run of white space as one.
string(REGEX REPLACE "[ \t\r\n]+" " " configure_output "${configure_output}")
set(said "${SETTING} is ${VALUE}[:,] (.* )?${MESSAGE}")

if(OUTCOME STREQUAL "accepted")
  if(NOT configure_result EQUAL 0 OR configure_output MATCHES "CMake Warning")
    message(FATAL_ERROR "${SETTING}=${VALUE} was not accepted without a word:\n${configure_output}")
  endif()
elseif(OUTCOME STREQUAL "warned")
  if(NOT configure_result EQUAL 0)
    message(FATAL_ERROR "${SETTING}=${VALUE} was refused, not accepted with a warning:\n${configure_output}")
  endif()
  if(NOT configure_output MATCHES "CMake Warning" OR NOT configure_output MATCHES "${said}")
    message(FATAL_ERROR "${SETTING}=${VALUE}: no warning saying \"${MESSAGE}\":\n${configure_output}")
  endif()
  return()
else()
  if(configure_result EQUAL 0)
    message(FATAL_ERROR "${SETTING}=${VALUE} was accepted by the configure step:\n${configure_output}")
  endif()
  if(NOT configure_output MATCHES "${said}")
    message(FATAL_ERROR "${SETTING}=${VALUE} was refused without saying \"${MESSAGE}\":\n${configure_output}")
  endif()
  if(OUTCOME STREQUAL "refused_by_configure")
    return()
  endif()
endif()

set(BATON_SerialBase 1016)
set(BATON_SerialBaud 115200)
set(BATON_SerialDataBits 8)
set(BATON_SerialStopBits 1)
set(BATON_SerialParity 0)
set(BATON_SerialBreak 0)
math(EXPR BATON_${SETTING} "${VALUE}" OUTPUT_FORMAT DECIMAL)
configure_file(${SOURCE_DIR}/services/serial_settings.h.in ${WORK_DIR}/header/serial_settings.h @ONLY)
execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${WORK_DIR}/header -I${SOURCE_DIR}
                        ${SOURCE_DIR}/services/serial.cpp
                RESULT_VARIABLE compile_result OUTPUT_VARIABLE compile_output ERROR_VARIABLE compile_output)
string(REGEX REPLACE "[ \t\r\n]+" " " compile_output "${compile_output}")
if(OUTCOME STREQUAL "accepted")
  if(NOT compile_result EQUAL 0)
    message(FATAL_ERROR "serial.cpp was refused with ${SETTING}=${VALUE}:\n${compile_output}")
  endif()
elseif(compile_result EQUAL 0)
  message(FATAL_ERROR "serial.cpp compiled with ${SETTING}=${VALUE}")
elseif(NOT compile_output MATCHES "${MESSAGE}")
  message(FATAL_ERROR "serial.cpp was refused with ${SETTING}=${VALUE} without saying \"${MESSAGE}\":\n${compile_output}")
endif()
