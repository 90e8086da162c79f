# loopback-flood: a local peer that holds idle connections and re-opens each one it loses; the
# listeners' tests run it (as the player or as another user) against the real listener.
add_executable(loopback-flood ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
set_target_properties(loopback-flood PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(unit_tests loopback-flood)
target_compile_definitions(corvesta_test_support PUBLIC CORVESTA_LOOPBACK_FLOOD="$<TARGET_FILE:loopback-flood>")
