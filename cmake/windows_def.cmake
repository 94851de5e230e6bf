# qvj_windows_def(<target> <file.def>): the module-definition file names each
# stdcall function with its decoration (QV_Read@8). The 32-bit build exports
# it undecorated, the name applications look up with GetProcAddress, while its
# import library keeps the decorated symbol a WINAPI caller links against
# (`QV_Read@8 == QV_Read`). x86-64 has no decoration: the suffix is dropped.
function(qvj_windows_def target source)
  get_filename_component(_name ${source} NAME)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${_name})
  file(STRINGS ${source} _lines)
  set(_text "")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^([ \t]+)([A-Za-z_][A-Za-z0-9_]*)@([0-9]+)(.*)$")
      if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        set(_line "${CMAKE_MATCH_1}${CMAKE_MATCH_2}@${CMAKE_MATCH_3}${CMAKE_MATCH_4} == ${CMAKE_MATCH_2}")
      else()
        set(_line "${CMAKE_MATCH_1}${CMAKE_MATCH_2}${CMAKE_MATCH_4}")
      endif()
    endif()
    string(APPEND _text "${_line}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${_out} CONTENT "${_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  target_sources(${target} PRIVATE ${_out})
endfunction()

# Stand-in native libraries export their stdcall functions with dllexport; the
# 32-bit build would name them QV_Init@0, where the core looks up QV_Init.
# They have no import library anyone links against, so the decoration goes.
function(qvj_undecorated_exports target)
  if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_link_options(${target} PRIVATE -Wl,--kill-at)
  endif()
endfunction()
