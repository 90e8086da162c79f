# The preloaded library that stops a process under test at a counted file operation
# (tests/stopper/stop_at_op.c); it runs inside the sanitized programs without sanitizers of its own.
add_library(stop_at_op MODULE ${CMAKE_CURRENT_LIST_DIR}/stop_at_op.c)
cv_without_sanitizers(stop_at_op)
add_dependencies(integration_tests stop_at_op)
target_compile_definitions(integration_tests PRIVATE CORVESTA_STOP_AT_OP="$<TARGET_FILE:stop_at_op>")
