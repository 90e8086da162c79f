# The set-up scripts: what each command installs, one build of a tree at a time, one demo at a time.
foreach(name install_deps build_lock demo_lock)
  add_test(NAME setup.${name} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/${name}_test.sh)
  set_tests_properties(setup.${name} PROPERTIES TIMEOUT 120
    ENVIRONMENT "CORVESTA_SOURCE_DIR=${CMAKE_SOURCE_DIR};CORVESTA_BUILD_DIR=${CMAKE_BINARY_DIR}")
endforeach()
