# The include check: every `#include "..."` in src points to the file's own room or to a room
# below it. Rooms and their floors (a room may use only the floors below its own; rooms on one
# floor do not use each other):
#
#   6  python                        the binding layer: the only code that includes Python.h
#   5  vorak  uvo  ble               the devices
#   4  modbus                        the hand's RTU line
#   3  serial  data_handler          serial ports and streams; signal settings
#   2  proto                         frames, parser, message stream (with proto/uvo, proto/vorak)
#   1  proto/codec  callback         the protobuf codec; the event slot type, which knows no device
#   0  utils  generated              runtime, logging, checksums, TCP client; schema code
#
# Run as: cmake -DQZ_SOURCE_DIR=<a tree with src/> -P check_layers.cmake
# It lists every include that breaks the order and fails when there is one.
if(NOT QZ_SOURCE_DIR)
  message(FATAL_ERROR "check_layers: QZ_SOURCE_DIR is not set")
endif()

set(_floor_python 6)
set(_floor_vorak 5)
set(_floor_uvo 5)
set(_floor_ble 5)
set(_floor_modbus 4)
set(_floor_serial 3)
set(_floor_data_handler 3)
set(_floor_proto 2)
set(_floor_proto/codec 1)
set(_floor_callback 1)
set(_floor_utils 0)
set(_floor_generated 0)

# The room of a path relative to src: its first folder, or proto/codec.
function(_qz_room path out)
  if(path MATCHES "^proto/codec/")
    set(${out} "proto/codec" PARENT_SCOPE)
  elseif(path MATCHES "^([^/]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(_src ${QZ_SOURCE_DIR}/src)
file(GLOB_RECURSE _files RELATIVE ${_src} ${_src}/*.h ${_src}/*.cpp)
list(SORT _files)
set(_bad 0)
foreach(file IN LISTS _files)
  _qz_room("${file}" room)
  if(NOT DEFINED _floor_${room})
    message("check_layers: ${file} sits in no room of the table")
    math(EXPR _bad "${_bad} + 1")
    continue()
  endif()
  file(STRINGS ${_src}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" target "${line}")
    _qz_room("${target}" to)
    if(to STREQUAL room)
      continue()
    endif()
    if(NOT DEFINED _floor_${to})
      message("check_layers: ${file} includes ${target}, which is in no room of the table")
      math(EXPR _bad "${_bad} + 1")
    elseif(NOT _floor_${to} LESS _floor_${room})
      message("check_layers: ${file} includes ${target}: ${room} (floor ${_floor_${room}}) may not use ${to} (floor ${_floor_${to}})")
      math(EXPR _bad "${_bad} + 1")
    endif()
  endforeach()
endforeach()

list(LENGTH _files _count)
if(_bad GREATER 0)
  message(FATAL_ERROR "check_layers: ${_bad} include(s) out of order")
endif()
message("check_layers: ${_count} files, every include points down")
