# The CUDA backend is compiled and linked whenever nvcc is found; nothing here
# needs a GPU to build it.
include(CheckLanguage)

set(_pelorin_cuda_default OFF)
if(NOT PELORIN_SANITIZE AND NOT PELORIN_SANITIZE_THREAD)
  check_language(CUDA)
  if(CMAKE_CUDA_COMPILER)
    set(_pelorin_cuda_default ON)
  endif()
endif()
option(PELORIN_CUDA "Build the CUDA backend (needs nvcc)" ${_pelorin_cuda_default})

if(PELORIN_CUDA)
  if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
    set(CMAKE_CUDA_ARCHITECTURES 120)
  endif()
  if(NOT DEFINED CMAKE_CUDA_HOST_COMPILER)
    set(CMAKE_CUDA_HOST_COMPILER ${CMAKE_CXX_COMPILER})
  endif()
  enable_language(CUDA)
  find_package(CUDAToolkit REQUIRED)
  # nvcc's own default is --fmad=true; keep device arithmetic as written.
  add_compile_options("$<$<COMPILE_LANGUAGE:CUDA>:--fmad=false>")
  # CMake 3.25 does not yet know nvcc's C++20 flag.
  set(CMAKE_CUDA20_STANDARD_COMPILE_OPTION "-std=c++20")
  set(CMAKE_CUDA20_EXTENSION_COMPILE_OPTION "-std=c++20")
  set(CMAKE_CUDA_STANDARD 20)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
  message(STATUS "Pelorin: CUDA backend ON (nvcc ${CMAKE_CUDA_COMPILER_VERSION}, sm_${CMAKE_CUDA_ARCHITECTURES})")
else()
  message(STATUS "Pelorin: CUDA backend OFF (nvcc not found or disabled); building the host backend only")
endif()
