# Window tests: the real launcher under xvfb-run with a private session bus, driven through a
# test-only shim preloaded into it. Named "window.*" and labelled "window".
if(NOT CORVESTA_BUILD_GUI)
  return()
endif()
find_program(CV_XVFB_RUN xvfb-run)
if(NOT CV_XVFB_RUN)
  message(WARNING "xvfb-run not found: the window tests are not built")
  return()
endif()

add_library(cv_window_harness_shim MODULE ${CMAKE_CURRENT_LIST_DIR}/harness_shim.cpp)
target_link_libraries(cv_window_harness_shim PRIVATE PkgConfig::GTK nlohmann_json::nlohmann_json)
target_include_directories(cv_window_harness_shim PRIVATE ${OPENSSL_INCLUDE_DIRS})
cv_without_sanitizers(cv_window_harness_shim)

# The startup benchmark's screenshot series, which the first-frame test reads as well.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
add_executable(frame-series ${CMAKE_SOURCE_DIR}/bench/startup/frame_series.c)
target_link_libraries(frame-series PRIVATE PkgConfig::X11)
cv_without_sanitizers(frame-series)

add_executable(window_tests ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp ${CMAKE_CURRENT_LIST_DIR}/window_harness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interface_test.cpp ${CMAKE_CURRENT_LIST_DIR}/uninstall_window_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cover_test.cpp ${CMAKE_CURRENT_LIST_DIR}/update_handover_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/road_test.cpp ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/failure_screens_test.cpp ${CMAKE_CURRENT_LIST_DIR}/texts_test.cpp)
target_link_libraries(window_tests PRIVATE corvesta_test_support corvesta_fakenet GTest::gtest_main)
target_compile_definitions(window_tests PRIVATE
  CORVESTA_HARNESS_SHIM="$<TARGET_FILE:cv_window_harness_shim>"
  CORVESTA_FRAME_SERIES="$<TARGET_FILE:frame-series>"
  CORVESTA_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/test-output")
add_dependencies(window_tests corvesta-launcher cv_window_harness_shim frame-series command-shell testgame fakenet)
set_target_properties(window_tests PROPERTIES CROSSCOMPILING_EMULATOR "${CV_XVFB_RUN};-a;-s;-screen 0 1600x1000x24")
gtest_discover_tests(window_tests
  TEST_PREFIX "window."
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS window ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0" TIMEOUT 300
  # "xvfb-run -a" picks its display number without a lock: two started at once can share one.
  RESOURCE_LOCK xvfb-display)
