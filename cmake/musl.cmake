# musl, as Alpine images have it: zig's toolchain, linked statically.
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/../scripts/zig-cc)  # GoogleTest asks for C as well
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/../scripts/zig-c++)
