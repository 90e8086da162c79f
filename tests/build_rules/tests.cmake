# Dropping the answer of a fallible call fails the build: the compiler refuses each drop in this file,
# the platform's own calls among them.
add_test(NAME BuildRules.DroppedResultsAreRefused
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++23 -fsyntax-only -Werror=unused-result
          -I${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_LIST_DIR}/dropped_result.cpp)
set_tests_properties(BuildRules.DroppedResultsAreRefused PROPERTIES
  PASS_REGULAR_EXPRESSION "Status[^\n]*nodiscard.*Result<int>[^\n]*nodiscard.*LaunchStatus[^\n]*nodiscard.*LaunchExpected<int>[^\n]*nodiscard.*in call to[^\n]*files::sync.*in call to[^\n]*files::rename_entry.*in call to[^\n]*paths::remove_tree.*ignoring return value of[^\n]*paths::open_dir_at[^\n]*nodiscard")

# Warnings stop the preset builds, and only warn in a tree configured with other flags.
add_test(NAME BuildRules.WarningsStopOnlyPresetBuilds
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR} -DBUILT=${CMAKE_BINARY_DIR}
          -DSCRATCH=${CMAKE_BINARY_DIR}/build-rules-plain -P ${CMAKE_CURRENT_LIST_DIR}/werror_scope.cmake)

# Modules that others build on never reach back up. Each row: a source, and the headers it must
# not reach, directly or through another header (the compiler's own listing of what it includes).
function(cv_refused_arrow name source refused)
  get_filename_component(object ${source} NAME_WE)
  add_test(NAME BuildRules.${name}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++23 -MM -I${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/${source})
  # The listing itself must come: a source that no longer compiles fails as well.
  set_tests_properties(BuildRules.${name} PROPERTIES
    PASS_REGULAR_EXPRESSION "^${object}\\.o: [^\n]*/src/${source}"
    FAIL_REGULAR_EXPRESSION "${refused}")
endfunction()

# The file helpers lie below the path rules: the rules open through HeldFile, never the other way.
cv_refused_arrow(FilesNeedNoPathRules platform/files.cpp "/platform/path_rules\\.hpp")
