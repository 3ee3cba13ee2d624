# Third-party libraries, all from Debian 12 packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(BZip2 REQUIRED)
find_package(PNG REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
if(KESTRO_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# The signalling server's shared store between nodes (PostgreSQL).
pkg_check_modules(PQ REQUIRED IMPORTED_TARGET libpq)
# The bus between signalling nodes (Redis).
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0 gstreamer-webrtc-1.0
                  gstreamer-sdp-1.0 gstreamer-rtp-1.0 gstreamer-video-1.0)
pkg_check_modules(NICE REQUIRED IMPORTED_TARGET nice)
pkg_check_modules(OPENH264_HEADERS REQUIRED openh264)
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xext xdamage xfixes xrandr xtst)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
# sd-bus (logind) and sd_notify for the service role.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# The desktop program's webview shell: Qt 6 Widgets with Qt WebEngine. Without Qt the host
# agent and the server still build; the desktop parts are left out.
option(KESTRO_DESKTOP "Build the desktop program's webview shell (needs Qt 6 WebEngine)" ON)
if(KESTRO_DESKTOP)
  find_package(Qt6 6.4 COMPONENTS Core Gui Widgets Quick WebEngineCore WebEngineWidgets WebChannel DBus)
  if(NOT Qt6_FOUND)
    message(WARNING "Qt 6 WebEngine not found: building without the desktop shell")
    set(KESTRO_DESKTOP OFF)
  endif()
endif()
find_program(KESTRO_BROTLI_TOOL brotli)

# Boost.Asio with coroutines; Beast over OpenSSL.
add_library(kestro_asio INTERFACE)
target_link_libraries(kestro_asio INTERFACE Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(kestro_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
