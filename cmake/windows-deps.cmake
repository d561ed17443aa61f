# Libraries of the Windows cross build. The target tree has no SQLite, fmt or JSON package, so:
# - SQLite is compiled from its amalgamation, a folder holding sqlite3.c and sqlite3.h that
#   scripts/windows fetches (pinned and hash-checked) into a cache outside the source tree;
# - fmt and nlohmann/json are the build machine's header packages. Their folders are linked into a
#   private include folder, so the build machine's C library headers beside them stay out of sight.
set(ZELK_SQLITE_AMALGAMATION "" CACHE PATH "Folder holding SQLite's sqlite3.c and sqlite3.h")
if(NOT EXISTS "${ZELK_SQLITE_AMALGAMATION}/sqlite3.c" OR NOT EXISTS "${ZELK_SQLITE_AMALGAMATION}/sqlite3.h")
  message(FATAL_ERROR "The Windows build needs -DZELK_SQLITE_AMALGAMATION=<folder with sqlite3.c and sqlite3.h>"
                      " (scripts/windows fetches it)")
endif()
set(ZELK_HOST_INCLUDE "/usr/include" CACHE PATH "Where the build machine keeps the fmt and nlohmann headers")
set(ZELK_HEADER_ONLY_DIR ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${ZELK_HEADER_ONLY_DIR})
foreach(lib fmt nlohmann)
  if(NOT EXISTS ${ZELK_HOST_INCLUDE}/${lib})
    message(FATAL_ERROR "The Windows build needs the ${lib} headers in ${ZELK_HOST_INCLUDE} (libfmt-dev, nlohmann-json3-dev)")
  endif()
  file(CREATE_LINK ${ZELK_HOST_INCLUDE}/${lib} ${ZELK_HEADER_ONLY_DIR}/${lib} SYMBOLIC)
endforeach()

enable_language(C)
add_library(zelk_sqlite STATIC ${ZELK_SQLITE_AMALGAMATION}/sqlite3.c)
target_include_directories(zelk_sqlite SYSTEM PUBLIC ${ZELK_SQLITE_AMALGAMATION})
# The program loads no extension and keeps its own locking; SQLite's own code is not ours to warn about.
target_compile_definitions(zelk_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
# -O2: at -O3 the amalgamation alone takes minutes to compile, for no gain the program would notice.
target_compile_options(zelk_sqlite PRIVATE -w -O2)
add_library(SQLite::SQLite3 ALIAS zelk_sqlite)

add_library(zelk_header_only INTERFACE)
target_include_directories(zelk_header_only SYSTEM INTERFACE ${ZELK_HEADER_ONLY_DIR})
add_library(nlohmann_json::nlohmann_json ALIAS zelk_header_only)
add_library(fmt::fmt ALIAS zelk_header_only)

# Windows 10 is the oldest system the program runs on; its API is spelt out in UTF-16 (the W calls),
# and windows.h must leave std::min and std::max alone.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
# Every executable carries the C++ runtime and winpthreads, so it runs without DLLs beside it (and
# under Wine without a search path for them).
add_link_options(-static)
# mingw-w64's static libstdc++ 12 defines std::type_info::operator== out of line while C++23 code
# gets it inline as well (GCC bug 110572); both are the same comparison, so the linker keeps one.
add_link_options(-Wl,--allow-multiple-definition)
