# A layer is a static library of every .cpp below the given folders of `ROOT`. Its include root,
# in the build tree, holds links to those folders only, so a file sees its own layer's headers and
# those of the layers it links (`LINK`, all public), and an include of a layer above it fails to
# build. One generated source of the layer includes every header of it, so an upward include in a
# header that no file of its own layer includes fails as well.
function(tarvellon_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ROOT" "FOLDERS;LINK")
  set(include_root "${CMAKE_BINARY_DIR}/layers/${name}")
  file(MAKE_DIRECTORY "${include_root}")
  set(srcs "")
  set(header_includes "")
  foreach(folder ${arg_FOLDERS})
    file(CREATE_LINK "${arg_ROOT}/${folder}" "${include_root}/${folder}" SYMBOLIC)
    file(GLOB_RECURSE folder_srcs CONFIGURE_DEPENDS "${arg_ROOT}/${folder}/*.cpp")
    file(GLOB_RECURSE folder_headers CONFIGURE_DEPENDS RELATIVE "${arg_ROOT}"
      "${arg_ROOT}/${folder}/*.hpp")
    list(APPEND srcs ${folder_srcs})
    foreach(header ${folder_headers})
      string(APPEND header_includes "#include \"${header}\"\n")
    endforeach()
  endforeach()
  # Rewritten only when the list changes, so a build does not recompile it for nothing.
  set(headers_src "${CMAKE_BINARY_DIR}/layers/${name}_headers.cpp")
  file(CONFIGURE OUTPUT "${headers_src}" CONTENT "${header_includes}")
  add_library(${name} STATIC ${srcs} "${headers_src}")
  target_include_directories(${name} PUBLIC "${include_root}")
  target_link_libraries(${name} PRIVATE project_warnings PUBLIC ${arg_LINK})
endfunction()
