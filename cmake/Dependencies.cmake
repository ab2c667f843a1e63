# Third-party libraries, all from Debian packages (scripts/install_deps.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc imgcodecs)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(FlatBuffers REQUIRED)
find_package(cxxopts REQUIRED)
find_package(glfw3 3 REQUIRED)
find_package(OpenGL REQUIRED)
find_package(Freetype REQUIRED)
find_package(SDL2 REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
find_package(ZLIB REQUIRED)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
find_program(FLATC flatc REQUIRED)

# BLAKE3: the reference C implementation shipped as source in librust-blake3-dev.
file(GLOB BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_DIRS)
list(GET BLAKE3_DIRS -1 BLAKE3_DIR)
if(NOT EXISTS ${BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()
add_library(telmora_blake3 STATIC
  ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c
  ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(telmora_blake3 SYSTEM PUBLIC ${BLAKE3_DIR})

# FlatBuffers schemas: every common/schemas/*.fbs is compiled to <name>_generated.h.
set(TELMORA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(GLOB TELMORA_SCHEMAS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/common/schemas/*.fbs)
set(generated_headers)
foreach(schema IN LISTS TELMORA_SCHEMAS)
  get_filename_component(stem ${schema} NAME_WE)
  set(out ${TELMORA_GENERATED_DIR}/${stem}_generated.h)
  add_custom_command(OUTPUT ${out}
    COMMAND ${FLATC} --cpp --scoped-enums --no-warnings -I ${CMAKE_SOURCE_DIR}/common/schemas
            -o ${TELMORA_GENERATED_DIR} ${schema}
    DEPENDS ${TELMORA_SCHEMAS}
    COMMENT "flatc ${stem}.fbs")
  list(APPEND generated_headers ${out})
endforeach()
file(MAKE_DIRECTORY ${TELMORA_GENERATED_DIR})
add_custom_target(telmora_schemas DEPENDS ${generated_headers})

add_library(telmora_deps_common INTERFACE)
target_link_libraries(telmora_deps_common INTERFACE
  spdlog::spdlog fmt::fmt ${OpenCV_LIBS} yaml-cpp OpenSSL::Crypto
  telmora_blake3 PkgConfig::UUID flatbuffers::flatbuffers Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(telmora_deps_common SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})
add_library(telmora::deps_common ALIAS telmora_deps_common)

# The tile images' own PNG codec: whole-buffer inflate for reading, zlib's checksums and the
# general compressor it is compared with.
add_library(telmora_deps_png INTERFACE)
target_link_libraries(telmora_deps_png INTERFACE PkgConfig::LIBDEFLATE ZLIB::ZLIB)
add_library(telmora::deps_png ALIAS telmora_deps_png)

add_library(telmora_deps_pipeline INTERFACE)
target_link_libraries(telmora_deps_pipeline INTERFACE ZLIB::ZLIB)
add_library(telmora::deps_pipeline ALIAS telmora_deps_pipeline)

add_library(telmora_deps_gui INTERFACE)
target_link_libraries(telmora_deps_gui INTERFACE
  PkgConfig::IMGUI glfw OpenGL::GL Freetype::Freetype SDL2::SDL2)
add_library(telmora::deps_gui ALIAS telmora_deps_gui)

# Axis labels are drawn with OpenCV's FreeType renderer.
add_library(telmora_deps_text INTERFACE)
target_link_libraries(telmora_deps_text INTERFACE opencv_freetype)
add_library(telmora::deps_text ALIAS telmora_deps_text)

add_library(telmora_deps_cloud INTERFACE)
target_link_libraries(telmora_deps_cloud INTERFACE
  CURL::libcurl OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json)
add_library(telmora::deps_cloud ALIAS telmora_deps_cloud)

# Node packages installed by scripts/install_deps.sh: the icon fonts the programs embed
# (also with --programs) and the local cloud peers the tests start.
set(TELMORA_ICON_FONTS ${CMAKE_SOURCE_DIR}/resources/icon_fonts/node_modules/@fortawesome/fontawesome-free/webfonts)
set(TELMORA_NODE_MODULES ${CMAKE_SOURCE_DIR}/tools/node/node_modules)
