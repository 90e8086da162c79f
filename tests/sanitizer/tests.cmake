# The sanitized launcher's own defaults: WebKit's known false report inside libstdc++'s count-block
# release never stops it, while undefined behaviour of our code still does. The probe carries the
# launcher's defaults and meets that release as WebKit does: from a library built without RTTI.
if(NOT CORVESTA_SANITIZE)
  return()
endif()
add_library(cv_no_rtti_counts SHARED ${CMAKE_CURRENT_LIST_DIR}/no_rtti_counts.cpp)
# Optimised as WebKit is: only the release's out-of-line part is left to call, as there.
target_compile_options(cv_no_rtti_counts PRIVATE -fno-rtti -O2)
cv_without_sanitizers(cv_no_rtti_counts)
add_executable(sanitizer-probe ${CMAKE_CURRENT_LIST_DIR}/sanitizer_probe.cpp)
target_link_libraries(sanitizer-probe PRIVATE cv_no_rtti_counts)
cv_sanitizer_defaults(sanitizer-probe)

add_test(NAME Sanitizer.ForeignCountBlockReleaseStaysUp COMMAND sanitizer-probe release)
set_tests_properties(Sanitizer.ForeignCountBlockReleaseStaysUp PROPERTIES PASS_REGULAR_EXPRESSION "^released\n$")
add_test(NAME Sanitizer.OwnUndefinedBehaviourStops COMMAND sanitizer-probe overflow)
set_tests_properties(Sanitizer.OwnUndefinedBehaviourStops PROPERTIES
  PASS_REGULAR_EXPRESSION "runtime error: signed integer overflow" FAIL_REGULAR_EXPRESSION "-2147483648")
