# Cross build for IBM Z: 64-bit big-endian, a canary for byte-order assumptions, with Debian's
# g++-s390x-linux-gnu; the tests run under qemu-s390x-static.
set(quorvane_cross_triple s390x-linux-gnu)
set(quorvane_cross_processor s390x)
set(quorvane_cross_qemu s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
