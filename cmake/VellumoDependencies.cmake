# Every third-party library is found once here and used through its imported target.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs videoio video features2d calib3d dnn)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(Eigen3 REQUIRED NO_MODULE)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(CURL REQUIRED)
# Calendar reading and writing (g++ 12's <chrono> has neither parse nor format).
find_package(date CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(LibArchive REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Colour profiles of written pictures: PNG's compressed chunk, WebP's extended container.
find_package(ZLIB REQUIRED)
pkg_check_modules(WEBPMUX REQUIRED IMPORTED_TARGET libwebpmux)
# A carried profile is rebuilt from its colour tags and checked as colour-managed readers read it.
pkg_check_modules(LCMS2 REQUIRED IMPORTED_TARGET lcms2)
# The tests' ordinary HTTP(S) server and its multipart reader.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# ONNX Runtime: a system package when there is one, else the copy scripts/setup.sh provisions.
find_package(onnxruntime CONFIG QUIET)
if(NOT TARGET onnxruntime::onnxruntime)
  set(VELLUMO_ORT_ROOT "${PROJECT_SOURCE_DIR}/.deps/onnxruntime")
  if(NOT EXISTS "${VELLUMO_ORT_ROOT}/lib/libonnxruntime.so.1")
    message(FATAL_ERROR "ONNX Runtime not found: run scripts/setup.sh first")
  endif()
  add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(onnxruntime::onnxruntime PROPERTIES
    IMPORTED_LOCATION "${VELLUMO_ORT_ROOT}/lib/libonnxruntime.so.1"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${VELLUMO_ORT_ROOT}/include")
  # Built programs find it here; installed ones beside the processor (its INSTALL_RPATH).
  set(CMAKE_BUILD_RPATH "${VELLUMO_ORT_ROOT}/lib")
endif()

# The desktop shell: GTK 3 with WebKitGTK 4.1 for its window, brotli for its embedded page.
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
# The desktop's proxy settings and PAC scripts (its lookup program alone links it).
pkg_check_modules(LIBPROXY REQUIRED IMPORTED_TARGET libproxy-1.0)
# The desktop's camera service: the camera extension publishes its camera there, the camera
# tools read it.
pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)
# The desktop's D-Bus, through GIO, for showing files in the file manager.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
