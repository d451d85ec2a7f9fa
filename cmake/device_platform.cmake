# The device's platform libraries, for PLATFORM=device: each is looked up in
# the target's system root (CMAKE_FIND_ROOT_PATH, CMAKE_SYSROOT or
# CMAKE_PREFIX_PATH) and becomes an imported target with the name the
# programs link. A library that isn't found stops the configure, naming the
# cache variables that point at it; the host stand-ins are never a fallback.

# Size in bytes of VelmoOs's memory window as ipcVelmomemMap maps it on the
# device. The device library can't tell it, and tolvad refuses any VelmoOs
# address beyond it, so set it to the platform's window size.
set(VELMO_WINDOW_SIZE "0x1000000" CACHE STRING
    "size in bytes of VelmoOs's memory window that ipcVelmomemMap maps (device build)")
if(NOT VELMO_WINDOW_SIZE MATCHES "^(0[xX][0-9a-fA-F]+|[1-9][0-9]*)$")
  message(FATAL_ERROR "VELMO_WINDOW_SIZE is \"${VELMO_WINDOW_SIZE}\": give a positive byte count, decimal or 0x hexadecimal")
endif()
math(EXPR _velmo_window_bytes "${VELMO_WINDOW_SIZE}")
# VelmoOs's addresses of the window start at 0x40000000 and are 32 bits wide.
if(_velmo_window_bytes LESS_EQUAL 0 OR _velmo_window_bytes GREATER 3221225472)
  message(FATAL_ERROR "VELMO_WINDOW_SIZE is ${VELMO_WINDOW_SIZE}: it must lie between 1 and 0xC0000000 bytes")
endif()
message(STATUS "VelmoOs memory window: ${VELMO_WINDOW_SIZE} bytes (VELMO_WINDOW_SIZE)")

# velmo_device_library(TARGET NAME LIBRARY HEADER PREFIX [LINK target...])
# finds HEADER and the library LIBRARY of the platform library called NAME
# into PREFIX_INCLUDE_DIR and PREFIX_LIBRARY, and makes the imported TARGET.
function(velmo_device_library target name library header prefix)
  cmake_parse_arguments(PARSE_ARGV 5 arg "" "" "LINK")
  find_path(${prefix}_INCLUDE_DIR ${header} DOC "folder that holds ${header} of ${name}")
  find_library(${prefix}_LIBRARY ${library} DOC "the ${name} library file")
  if(NOT ${prefix}_INCLUDE_DIR OR NOT ${prefix}_LIBRARY)
    message(FATAL_ERROR
      "PLATFORM=device: ${name} not found (header ${header}: ${${prefix}_INCLUDE_DIR}; "
      "library ${library}: ${${prefix}_LIBRARY}). Set ${prefix}_INCLUDE_DIR to the folder "
      "that holds ${header} and ${prefix}_LIBRARY to the library file, or point "
      "CMAKE_FIND_ROOT_PATH at the target's system root.")
  endif()
  message(STATUS "${name}: ${${prefix}_LIBRARY}")
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${${prefix}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${${prefix}_INCLUDE_DIR}")
  if(arg_LINK)
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${arg_LINK})
  endif()
endfunction()

velmo_device_library(ipc_core libipc_core ipc_core ipc_core.h IPC_CORE)
velmo_device_library(ryxapi "the Ryx media framework (libryxapi)" ryxapi ryxapi.h RYX)
velmo_device_library(ubox libubox ubox libubox/uloop.h UBOX)
velmo_device_library(ubus libubus ubus libubus.h UBUS LINK ubox)
