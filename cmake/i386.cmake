# 32-bit x86 with 64-bit time_t. The amd64 kernel runs it natively: no emulator.
set(target i686-linux-gnu)
set(emulator "")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
