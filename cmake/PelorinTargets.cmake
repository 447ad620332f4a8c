# Helpers that keep each area self-contained: an area adds its own folder and
# nothing central has to list it.

# Adds every immediate subfolder of DIR that has a CMakeLists.txt.
function(pelorin_add_subdirectories dir)
  file(GLOB _children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*")
  list(SORT _children)
  foreach(_child IN LISTS _children)
    if(IS_DIRECTORY "${_child}" AND EXISTS "${_child}/CMakeLists.txt")
      add_subdirectory("${_child}")
    endif()
  endforeach()
endfunction()

# pelorin_area(<target> [HOST_ONLY] [DEPENDS libs...] [EXCLUDE regex...])
#
# A static library from every .cpp and .cu below the current folder. Kernel
# sources (.cu) are written once: the host variant compiles them as C++ through
# a generated wrapper; when the CUDA backend is on, a second variant
# <target>_cuda compiles them with nvcc and links the CUDA variants of its
# dependencies. Include paths are rooted at the source tree, so code includes
# "Core/<Area>/<File>.h".
function(pelorin_area target)
  cmake_parse_arguments(A "HOST_ONLY" "" "DEPENDS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE _cpp CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB_RECURSE _cu CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cu")
  foreach(_rx IN LISTS A_EXCLUDE)
    list(FILTER _cpp EXCLUDE REGEX "${_rx}")
    list(FILTER _cu EXCLUDE REGEX "${_rx}")
  endforeach()
  list(SORT _cpp)
  list(SORT _cu)

  set(_wrappers "")
  foreach(_k IN LISTS _cu)
    file(RELATIVE_PATH _rel "${CMAKE_CURRENT_SOURCE_DIR}" "${_k}")
    string(REPLACE "/" "_" _flat "${_rel}")
    set(_w "${CMAKE_CURRENT_BINARY_DIR}/host_kernels/${_flat}.cpp")
    set(_content "// Generated: compiles a kernel source for the host backend.\n#include \"${_k}\"\n")
    if(EXISTS "${_w}")
      file(READ "${_w}" _old)
    else()
      set(_old "")
    endif()
    if(NOT _old STREQUAL _content)
      file(WRITE "${_w}" "${_content}")
    endif()
    list(APPEND _wrappers "${_w}")
  endforeach()

  # The fuzz targets link every area.
  set_property(GLOBAL APPEND PROPERTY PELORIN_AREAS ${target})

  if(NOT _cpp AND NOT _wrappers)
    # Headers only (or not written yet).
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} INTERFACE ${A_DEPENDS} Threads::Threads)
    return()
  endif()
  add_library(${target} STATIC ${_cpp} ${_wrappers})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PUBLIC ${A_DEPENDS} Threads::Threads)
  # Areas with kernels mark their tests (see pelorin_test) for the runs under
  # the host launch modes.
  if(_wrappers)
    set_property(TARGET ${target} PROPERTY PELORIN_HAS_KERNELS ON)
  endif()

  if(PELORIN_CUDA AND _cu AND NOT A_HOST_ONLY)
    add_library(${target}_cuda STATIC ${_cpp} ${_cu})
    target_include_directories(${target}_cuda PUBLIC "${PROJECT_SOURCE_DIR}")
    set_target_properties(${target}_cuda PROPERTIES CUDA_SEPARABLE_COMPILATION OFF)
    set(_deps "")
    foreach(_d IN LISTS A_DEPENDS)
      list(APPEND _deps "$<IF:$<TARGET_EXISTS:${_d}_cuda>,${_d}_cuda,${_d}>")
    endforeach()
    target_link_libraries(${target}_cuda PUBLIC ${_deps} Threads::Threads)
  endif()
endfunction()

# True in OUT when TARGET or anything it links, directly or not, is an area
# with kernels.
function(pelorin_links_kernels target out)
  set(_seen "")
  set(_todo ${target})
  set(_found OFF)
  while(_todo)
    list(POP_FRONT _todo _t)
    if(NOT TARGET ${_t} OR _t IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_t})
    get_target_property(_alias ${_t} ALIASED_TARGET)
    if(_alias)
      list(APPEND _todo ${_alias})
      continue()
    endif()
    get_target_property(_k ${_t} PELORIN_HAS_KERNELS)
    if(_k)
      set(_found ON)
      break()
    endif()
    get_target_property(_type ${_t} TYPE)
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(_links ${_t} LINK_LIBRARIES)
      if(_links)
        list(APPEND _todo ${_links})
      endif()
    endif()
    get_target_property(_ilinks ${_t} INTERFACE_LINK_LIBRARIES)
    if(_ilinks)
      list(APPEND _todo ${_ilinks})
    endif()
  endwhile()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

# Tests that launch kernels get the label LaunchesKernels and join the target
# kernel_tests: `scripts/test --device-order` builds and runs them under the
# host launch modes. pelorin_test marks the executables that link kernels; a
# test of a program that launches them calls this itself. The label is added
# once the tests are discovered (a second label does not pass through
# PROPERTIES).
function(pelorin_mark_kernel_test area exe)
  if(NOT TARGET kernel_tests)
    add_custom_target(kernel_tests)
  endif()
  add_dependencies(kernel_tests ${exe})
  set(_labels_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake")
  file(WRITE "${_labels_file}"
    "if(${exe}_TESTS)\n"
    "  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${area};LaunchesKernels\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_labels_file}")
endfunction()

# pelorin_test(<area> <source> [LIBS libs...])
# One test executable per source file, discovered test by test by CTest.
function(pelorin_test area source)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  get_filename_component(_name "${source}" NAME_WE)
  set(_exe "${area}_${_name}")
  add_executable(${_exe} "${source}")
  target_link_libraries(${_exe} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Tests find the repository's example files from here, never from __FILE__
  # (a compiler cache may make that relative).
  target_compile_definitions(${_exe} PRIVATE PELORIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # A small host pool per test (PELORIN_DEVICE_POOL), so that tests run side
  # by side do not each start a thread per processor.
  gtest_discover_tests(${_exe}
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${area}" ENVIRONMENT "PELORIN_DEVICE_POOL=${PELORIN_TEST_POOL_THREADS}")
  pelorin_links_kernels(${_exe} _kernels)
  if(_kernels)
    pelorin_mark_kernel_test(${area} ${_exe})
  endif()
endfunction()

# Every *Test.cpp in the current folder becomes a test executable linked to LIBS.
function(pelorin_tests area)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp")
  list(SORT _sources)
  foreach(_s IN LISTS _sources)
    pelorin_test(${area} "${_s}" LIBS ${T_LIBS})
  endforeach()
endfunction()
