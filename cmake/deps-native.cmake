# Third-party code for the native build of the pure format code.
option(VELTRIN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" ON)
option(VELTRIN_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(VELTRIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELTRIN_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

find_package(ZLIB REQUIRED)
add_library(zlib INTERFACE)
target_link_libraries(zlib INTERFACE ZLIB::ZLIB)

# Debian's libarchive (libarchive-dev) for the native build of the engine's core.
find_package(LibArchive REQUIRED)
add_library(libarchive INTERFACE)
target_link_libraries(libarchive INTERFACE LibArchive::LibArchive)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
