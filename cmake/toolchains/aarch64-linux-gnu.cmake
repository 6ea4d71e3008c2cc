# Cross build for arm64: the second shipped architecture, with Debian's
# g++-aarch64-linux-gnu; the tests run under qemu-aarch64-static.
set(quorvane_cross_triple aarch64-linux-gnu)
set(quorvane_cross_processor aarch64)
set(quorvane_cross_qemu aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
