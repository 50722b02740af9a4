# 32-bit ARM as Debian 13 builds it, with 64-bit time_t and file offsets; run under qemu-user.
set(target arm-linux-gnueabihf)
set(emulator qemu-arm-static)
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
