# Cross build for 32-bit ARM with hardware floating point (Debian's
# armhf), with Debian's g++-arm-linux-gnueabihf; the tests run under
# qemu-arm-static.
set(quorvane_cross_triple arm-linux-gnueabihf)
set(quorvane_cross_processor armv7l)
set(quorvane_cross_qemu arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
