# Cross builds with Debian's cross compilers. The including file sets `target`,
# the GNU triple, and `emulator`, the qemu-user binary that runs what is built
# (empty where the host runs the target natively).
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${target})
set(CMAKE_C_COMPILER ${target}-gcc)  # GoogleTest asks for C as well
set(CMAKE_CXX_COMPILER ${target}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${target})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(emulator)
  # -L: where the emulator finds the target's dynamic loader and C library.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${emulator} -L /usr/${target})
endif()
