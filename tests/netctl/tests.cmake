# fakenet-ctl: one fakenet server whose routes a test program sets over standard input (the
# interface's browser tests drive it from Node).
add_executable(fakenet-ctl ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(fakenet-ctl PRIVATE corvesta_fakenet)
