# Locates the libraries the product links against and refuses ones that are
# too old or built without what we need.
include(CheckCXXSourceCompiles)

find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h)
find_library(MBEDTLS_LIBRARY mbedtls)
find_library(MBEDX509_LIBRARY mbedx509)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto)
if(NOT MBEDTLS_INCLUDE_DIR OR NOT MBEDTLS_LIBRARY OR NOT MBEDX509_LIBRARY OR NOT MBEDCRYPTO_LIBRARY)
  message(FATAL_ERROR "mbedtls was not found. Run scripts/setup.sh as root to install mbedtls 3.6.")
endif()

set(CMAKE_REQUIRED_INCLUDES ${MBEDTLS_INCLUDE_DIR})
check_cxx_source_compiles([=[
#include <mbedtls/build_info.h>
#if !defined(MBEDTLS_VERSION_NUMBER) || MBEDTLS_VERSION_NUMBER < 0x03060000
#error too old
#endif
int main() { return 0; }
]=] QEV_MBEDTLS_VERSION_OK)
if(NOT QEV_MBEDTLS_VERSION_OK)
  message(FATAL_ERROR "mbedtls in ${MBEDTLS_INCLUDE_DIR} is older than 3.6. "
    "Run scripts/setup.sh as root to install mbedtls 3.6 or later.")
endif()
check_cxx_source_compiles([=[
#include <mbedtls/build_info.h>
#if !defined(MBEDTLS_SSL_PROTO_TLS1_3) || !defined(MBEDTLS_SSL_SRV_C) || !defined(MBEDTLS_SSL_CLI_C)
#error no tls 1.3
#endif
#if !defined(MBEDTLS_ECJPAKE_C)
#error no ecjpake
#endif
#if !defined(MBEDTLS_X509_CRT_WRITE_C) || !defined(MBEDTLS_THREADING_C)
#error no x509 write or threading
#endif
int main() { return 0; }
]=] QEV_MBEDTLS_FEATURES_OK)
unset(CMAKE_REQUIRED_INCLUDES)
if(NOT QEV_MBEDTLS_FEATURES_OK)
  message(FATAL_ERROR "mbedtls in ${MBEDTLS_INCLUDE_DIR} lacks TLS 1.3 (client and server), "
    "EC J-PAKE, X.509 writing or threading. Install Debian's libmbedtls-dev 3.6 (scripts/setup.sh).")
endif()

add_library(qev::mbedtls INTERFACE IMPORTED)
target_include_directories(qev::mbedtls INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(qev::mbedtls INTERFACE ${MBEDTLS_LIBRARY} ${MBEDX509_LIBRARY} ${MBEDCRYPTO_LIBRARY})

find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
# libyuv converts and scales the captured pictures for the encoder. Debian's
# package has no pkg-config file.
find_path(LIBYUV_INCLUDE_DIR libyuv/convert_from_argb.h)
find_library(LIBYUV_LIBRARY yuv)
if(NOT LIBYUV_INCLUDE_DIR OR NOT LIBYUV_LIBRARY)
  message(FATAL_ERROR "libyuv was not found. Install Debian's libyuv-dev (scripts/setup.sh does).")
endif()
add_library(qev::libyuv INTERFACE IMPORTED)
target_include_directories(qev::libyuv INTERFACE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(qev::libyuv INTERFACE ${LIBYUV_LIBRARY})

pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xext xfixes xdamage xrandr xinerama xtst)
pkg_check_modules(FONTLIBS REQUIRED IMPORTED_TARGET freetype2 harfbuzz)

# The interface's faces and icons come from Debian's font packages and are
# read at run time from where those packages put them.
set(QEV_FONT_FILES
  INTER_REGULAR /usr/share/fonts/opentype/inter/Inter-Regular.otf fonts-inter
  INTER_MEDIUM /usr/share/fonts/opentype/inter/Inter-Medium.otf fonts-inter
  INTER_SEMIBOLD /usr/share/fonts/opentype/inter/Inter-SemiBold.otf fonts-inter
  INTER_BOLD /usr/share/fonts/opentype/inter/Inter-Bold.otf fonts-inter
  MONTSERRAT_BLACK /usr/share/fonts/opentype/montserrat/Montserrat-Black.otf fonts-montserrat
  JETBRAINS_MONO /usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf fonts-jetbrains-mono
  ICONS /usr/share/fonts/truetype/materialdesignicons-webfont/materialdesignicons-webfont.ttf
        fonts-materialdesignicons-webfont)
set(QEV_FONT_DEFINITIONS)
set(font_files ${QEV_FONT_FILES})
while(font_files)
  list(POP_FRONT font_files key path package)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "The font file ${path} is missing. Install the Debian package ${package} "
      "(scripts/setup.sh installs every package the build needs).")
  endif()
  list(APPEND QEV_FONT_DEFINITIONS QEV_FONT_${key}="${path}")
endwhile()

if(QEV_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QEV_BENCH)
  find_package(benchmark QUIET)
endif()
