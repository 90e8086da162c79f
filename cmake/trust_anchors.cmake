# The public trust anchors compiled into the core, generated from the Debian ca-certificates
# package's copy of the Mozilla root program (TLS server roots only). The system's certificate
# store is never read at run time; this folder is read only when the core is built.
set(CORVESTA_TRUST_ANCHOR_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH
  "Folder of PEM root certificates (one per .crt file) compiled into the launcher")
file(GLOB _cv_anchor_files CONFIGURE_DEPENDS "${CORVESTA_TRUST_ANCHOR_DIR}/*.crt")
if(NOT _cv_anchor_files)
  message(FATAL_ERROR "No root certificates in ${CORVESTA_TRUST_ANCHOR_DIR}: install ca-certificates (scripts/install-deps.sh run)")
endif()
set(_cv_anchor_out ${CMAKE_BINARY_DIR}/generated/builtin_trust_anchors.cpp)
add_custom_command(
  OUTPUT ${_cv_anchor_out}
  COMMAND ${CMAKE_COMMAND}
    -DANCHOR_DIR=${CORVESTA_TRUST_ANCHOR_DIR}
    -DCONSTRAINTS=${CMAKE_SOURCE_DIR}/cmake/trust_anchors/name_constraints.txt
    -DOUT=${_cv_anchor_out}
    -P ${CMAKE_SOURCE_DIR}/cmake/trust_anchors/generate.cmake
  DEPENDS ${_cv_anchor_files}
    ${CMAKE_SOURCE_DIR}/cmake/trust_anchors/generate.cmake
    ${CMAKE_SOURCE_DIR}/cmake/trust_anchors/name_constraints.txt
  COMMENT "Generating the built-in trust anchors"
  VERBATIM)
target_sources(corvesta_core PRIVATE ${_cv_anchor_out})
set_source_files_properties(${_cv_anchor_out} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
