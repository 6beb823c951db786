# Third-party code for the Windows build: installed by scripts/setup, never committed.

# TinyXML from Debian's source package, with its patches applied (scripts/setup fetches it).
set(TINYXML_DIR /var/cache/veltrin-build/tinyxml CACHE PATH "TinyXML sources with Debian's patches")
add_library(tinyxml STATIC
  ${TINYXML_DIR}/tinyxml.cpp ${TINYXML_DIR}/tinystr.cpp
  ${TINYXML_DIR}/tinyxmlerror.cpp ${TINYXML_DIR}/tinyxmlparser.cpp)
target_include_directories(tinyxml SYSTEM PUBLIC ${TINYXML_DIR})
target_compile_definitions(tinyxml PUBLIC TIXML_USE_STL)
target_compile_options(tinyxml PRIVATE -w)

# zlib: Debian's MinGW static library.
add_library(zlib STATIC IMPORTED)
set_target_properties(zlib PROPERTIES IMPORTED_LOCATION /usr/${MINGW_TRIPLE}/lib/libz.a)

# libarchive, bzip2 and liblzma: scripts/build names the folder of the architecture.
set(ARCHIVE_LIBS_DIR /var/cache/veltrin-build/archive/${MINGW_TRIPLE} CACHE PATH
    "libarchive, bzip2 and liblzma built for this architecture")
include(${CMAKE_CURRENT_LIST_DIR}/archive-libs.cmake)

# GoogleTest and GoogleMock compiled for Windows from Debian's sources.
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
