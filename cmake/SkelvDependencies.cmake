# Every dependency comes from Debian 12 packages (see dev.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
find_package(CURL QUIET)
find_package(sdbus-c++ QUIET)
if(SKELV_TESTS)
  find_package(GTest REQUIRED)
endif()
find_package(benchmark QUIET)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(skelv_asio INTERFACE)
target_include_directories(skelv_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Without this, ASan reports allocation/free mismatches inside Asio's handler allocator.
target_compile_definitions(skelv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(skelv_asio INTERFACE Threads::Threads)
