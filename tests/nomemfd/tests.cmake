# The preloaded library that takes memory files away from a process under test
# (tests/nomemfd/no_memfd.c); it runs inside the sanitized programs without sanitizers of its own.
add_library(no_memfd MODULE ${CMAKE_CURRENT_LIST_DIR}/no_memfd.c)
cv_without_sanitizers(no_memfd)
add_dependencies(integration_tests no_memfd)
target_compile_definitions(integration_tests PRIVATE CORVESTA_NO_MEMFD="$<TARGET_FILE:no_memfd>")
