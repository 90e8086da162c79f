# cpp-httplib serves the fakes only; the launcher itself never links it.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The loopback fake network: a library the tests link, and a binary for manual runs.
add_library(corvesta_fakenet STATIC
  ${CMAKE_CURRENT_LIST_DIR}/account.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fakenet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pki.cpp)
target_include_directories(corvesta_fakenet PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(corvesta_fakenet PUBLIC corvesta_core PkgConfig::HTTPLIB PkgConfig::OPENSSL)

add_executable(fakenet ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(fakenet PRIVATE corvesta_fakenet)

target_link_libraries(unit_tests PRIVATE corvesta_fakenet)
target_link_libraries(integration_tests PRIVATE corvesta_fakenet)
