# velmora_library(NAME DEPS...): a static library of every .cpp in the folder
# (an interface library while the folder holds only headers).
function(velmora_library name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${VELMORA_SRC})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${VELMORA_SRC})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()
