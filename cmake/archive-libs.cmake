# libarchive with the bzip2 and liblzma it reads through, static, built by scripts/setup from
# Debian's source packages into ARCHIVE_LIBS_DIR. Copied here with their malloc, calloc, realloc
# and free renamed to the engine's counting functions (qmxi_archive_malloc, ... in the engine's
# core): a decoder takes whatever sizes an archive's headers declare, and the engine holds what
# all of them take together under one ceiling. libarchive's fatal exit (__archive_errx, which
# ends the process where it finds no memory for a name) is sent to the engine's core too, which
# returns from it into the reader.
set(ARCHIVE_COUNTED_DIR ${CMAKE_BINARY_DIR}/archive-libs)
set(archive_symbol_prefix "")
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(archive_symbol_prefix "_")  # 32-bit Windows decorates C names
endif()
set(archive_renames "")
foreach(f malloc calloc realloc free)
  list(APPEND archive_renames
       --redefine-sym ${archive_symbol_prefix}${f}=${archive_symbol_prefix}qmxi_archive_${f})
endforeach()
file(MAKE_DIRECTORY ${ARCHIVE_COUNTED_DIR})
set(archive_counted_libs "")
foreach(lib archive bz2 lzma)
  set(in ${ARCHIVE_LIBS_DIR}/lib/lib${lib}.a)
  set(out ${ARCHIVE_COUNTED_DIR}/lib${lib}.a)
  if(NOT EXISTS ${in})
    message(FATAL_ERROR "${in} is missing: run scripts/setup")
  endif()
  if(NOT EXISTS ${out} OR ${in} IS_NEWER_THAN ${out} OR
     ${CMAKE_CURRENT_LIST_FILE} IS_NEWER_THAN ${out})
    execute_process(COMMAND ${CMAKE_OBJCOPY} ${archive_renames} ${in} ${out}
                    RESULT_VARIABLE renamed)
    if(NOT renamed EQUAL 0)
      message(FATAL_ERROR "${CMAKE_OBJCOPY} could not rename the allocations of ${in}")
    endif()
  endif()
  list(APPEND archive_counted_libs ${out})
endforeach()
# Configured again when the libraries are rebuilt.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${ARCHIVE_LIBS_DIR}/lib/libarchive.a ${ARCHIVE_LIBS_DIR}/lib/libbz2.a
             ${ARCHIVE_LIBS_DIR}/lib/liblzma.a)

add_library(libarchive INTERFACE)
target_include_directories(libarchive SYSTEM INTERFACE ${ARCHIVE_LIBS_DIR}/include)
target_compile_definitions(libarchive INTERFACE LIBARCHIVE_STATIC)
target_link_libraries(libarchive INTERFACE ${archive_counted_libs} zlib)
target_link_options(libarchive INTERFACE -Wl,--wrap=__archive_errx)
