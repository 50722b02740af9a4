# s390x: big-endian, run under qemu-user.
set(target s390x-linux-gnu)
set(emulator qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
