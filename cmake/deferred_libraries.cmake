# Libraries the launcher's first frame does not need are loaded when first called: the launcher is
# linked against generated stubs of every function the core calls in them, and --as-needed then
# leaves them out of what the dynamic loader maps at start (gui/deferred_libraries.cpp).
function(cv_defer_libraries target)
  set(out ${CMAKE_BINARY_DIR}/generated/deferred_library_stubs.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJDUMP=${CMAKE_OBJDUMP}
      -DARCHIVE=$<TARGET_FILE:corvesta_core> "-DLIBRARIES=${ARGN}" -DOUT=${out}
      -P ${CMAKE_SOURCE_DIR}/cmake/scripts/deferred_library_stubs.cmake
    DEPENDS corvesta_core ${CMAKE_SOURCE_DIR}/cmake/scripts/deferred_library_stubs.cmake
    COMMENT "Generating the stubs of the libraries loaded on first use"
    VERBATIM)
  set_source_files_properties(${out} PROPERTIES GENERATED TRUE SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${target} PRIVATE ${out})
  target_link_options(${target} PRIVATE LINKER:--as-needed)
endfunction()
