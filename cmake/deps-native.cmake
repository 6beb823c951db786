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

# libarchive, bzip2 and liblzma built for this machine by scripts/setup: the same sources as the
# Windows programs. Only the engine reads archives: the host tools' build (the container and the
# definitions writer alone) does without them, so that a Windows build needs no native set-up.
if(NOT DEFINED VELTRIN_SUBDIRS OR "standins/qmxi" IN_LIST VELTRIN_SUBDIRS)
  set(ARCHIVE_LIBS_DIR /var/cache/veltrin-build/archive/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
      "libarchive, bzip2 and liblzma built for this machine")
  include(${CMAKE_CURRENT_LIST_DIR}/archive-libs.cmake)
  find_package(Threads REQUIRED)
  target_link_libraries(libarchive INTERFACE Threads::Threads)
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
