# Driver of the install benchmark (bench/install/run.sh); built only when asked for.
add_executable(bench-install EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/install/bench_install.cpp)
target_link_libraries(bench-install PRIVATE corvesta_core)
# The stage needs a desktop that does nothing: the tests' quiet one (header only).
target_include_directories(bench-install PRIVATE ${CMAKE_SOURCE_DIR}/tests)
