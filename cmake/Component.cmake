# A component is a static library whose sources are every .cpp below its folder, so that new
# files need no edit here. `tarvellon_component(name dir)` exposes `dir` as the include root.
function(tarvellon_component name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${dir}")
    target_link_libraries(${name} PRIVATE project_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${dir}")
  endif()
endfunction()

# Links dependencies whether the component ended up a static or an interface library.
function(tarvellon_link name)
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE ${ARGN})
  else()
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
endfunction()
