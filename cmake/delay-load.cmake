# veltrin_delay_load(TARGET DLL FUNCTION...): TARGET calls these functions of the system library
# DLL through a delay-import library, so that DLL is loaded at the first call of one of them
# rather than when the program starts. Each FUNCTION is given with its 32-bit stdcall argument
# size ("ExitWindowsEx@8"); the 64-bit build drops it. A function of DLL that TARGET calls and
# that is not listed comes from the ordinary import library, and DLL is then loaded at start again.
function(veltrin_delay_load target dll)
  get_filename_component(name "${dll}" NAME_WE)
  string(TOLOWER "${name}" name)
  set(definition "LIBRARY ${dll}\nEXPORTS\n")
  foreach(function IN LISTS ARGN)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      string(REGEX REPLACE "@[0-9]+$" "" function "${function}")
    endif()
    string(APPEND definition "  ${function}\n")
  endforeach()
  set(def "${CMAKE_CURRENT_BINARY_DIR}/${target}-${name}-delay.def")
  set(lib "${CMAKE_CURRENT_BINARY_DIR}/lib${target}-${name}-delay.a")
  file(WRITE "${def}.in" "${definition}")
  configure_file("${def}.in" "${def}" COPYONLY)
  # -k: the 32-bit names carry their argument size, the library's exports do not.
  add_custom_command(OUTPUT "${lib}"
    COMMAND ${CMAKE_DLLTOOL} -k -d "${def}" -y "${lib}"
    DEPENDS "${def}" VERBATIM)
  add_custom_target(${target}-${name}-delay DEPENDS "${lib}")
  add_dependencies(${target} ${target}-${name}-delay)
  # Before the ordinary import libraries on the link line: the linker takes each function from
  # the first library that has it.
  target_link_libraries(${target} PRIVATE "${lib}")
endfunction()
