# Every library the system calls, found once and exposed as imported targets.
# All of them are Debian packages installed by scripts/setup.sh.

pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
pkg_check_modules(LAME REQUIRED IMPORTED_TARGET lame)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
pkg_check_modules(GSTREAMER REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0 gstreamer-audio-1.0)
find_package(nlohmann_json 3 REQUIRED)

# libnatpmp and libyuv ship no pkg-config or CMake files on Debian 12.
find_path(NATPMP_INCLUDE_DIR natpmp.h REQUIRED)
find_library(NATPMP_LIBRARY natpmp REQUIRED)
add_library(tavi_natpmp INTERFACE)
target_include_directories(tavi_natpmp SYSTEM INTERFACE ${NATPMP_INCLUDE_DIR})
target_link_libraries(tavi_natpmp INTERFACE ${NATPMP_LIBRARY})

find_path(YUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(YUV_LIBRARY yuv REQUIRED)
add_library(tavi_yuv INTERFACE)
target_include_directories(tavi_yuv SYSTEM INTERFACE ${YUV_INCLUDE_DIR})
target_link_libraries(tavi_yuv INTERFACE ${YUV_LIBRARY})

# Adds the sources of one subsystem folder to a static library. Every folder
# takes all its .cpp files, so a new component needs no build edit.
function(tavi_add_subsystem_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    # A subsystem that has no components yet still needs a linkable target.
    set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${placeholder} "")
    set(sources ${placeholder})
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PUBLIC
    TAVI_VERSION="${TAVI_VERSION_STRING}")
endfunction()
