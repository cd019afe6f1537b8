# Each source folder is an OBJECT library `zok_<name>`. The static library
# `zok_core` and the shared library `zok_engine` are both made of the same
# objects, so nothing is compiled twice. A test program of one folder links
# only the objects of that folder and of what it depends on, so a half-written
# folder elsewhere does not stop it from building.

set_property(GLOBAL PROPERTY ZOK_COMPONENTS "")

function(zok_component name)
  cmake_parse_arguments(C "" "DIR" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${C_DIR}/*.cpp)
  add_library(zok_${name} OBJECT ${srcs} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(zok_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(zok_${name} PUBLIC
    OpenSSL::Crypto ZLIB::ZLIB fmt::fmt ICU::uc Threads::Threads)
  set(closure ${name})
  foreach(dep IN LISTS C_DEPS)
    target_link_libraries(zok_${name} PUBLIC zok_${dep})
    get_property(dep_closure GLOBAL PROPERTY ZOK_CLOSURE_${dep})
    list(APPEND closure ${dep_closure})
  endforeach()
  list(REMOVE_DUPLICATES closure)
  set_property(GLOBAL PROPERTY ZOK_CLOSURE_${name} ${closure})
  set_property(GLOBAL APPEND PROPERTY ZOK_COMPONENTS ${name})
endfunction()

# Objects of a component and of everything it depends on.
function(zok_objects_of out name)
  get_property(closure GLOBAL PROPERTY ZOK_CLOSURE_${name})
  set(objs "")
  foreach(c IN LISTS closure)
    list(APPEND objs $<TARGET_OBJECTS:zok_${c}>)
  endforeach()
  set(${out} ${objs} PARENT_SCOPE)
endfunction()

function(zok_finish_core)
  get_property(all GLOBAL PROPERTY ZOK_COMPONENTS)
  set(objs "")
  foreach(c IN LISTS all)
    list(APPEND objs $<TARGET_OBJECTS:zok_${c}>)
  endforeach()
  add_library(zok_core STATIC ${objs})
  target_include_directories(zok_core PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(zok_core PUBLIC OpenSSL::Crypto ZLIB::ZLIB fmt::fmt ICU::uc Threads::Threads)

  add_library(zok_engine SHARED ${objs})
  target_link_libraries(zok_engine PRIVATE OpenSSL::Crypto ZLIB::ZLIB fmt::fmt ICU::uc Threads::Threads)
  target_link_options(zok_engine PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map)
  if(NOT ZOK_SANITIZE AND NOT ZOK_FUZZ)
    target_link_options(zok_engine PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(zok_engine PROPERTIES LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/exports.map)
endfunction()
