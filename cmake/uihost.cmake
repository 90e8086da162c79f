# The Ed25519 public key that menu-engine package manifests must be signed with. Packaging sets
# the release signer's key; the default is a placeholder with no published private half.
set(CORVESTA_UIHOST_RELEASE_KEY "9dff8cdc8a757e7c223091b98146127b3cf1b654f3f734d02edc951642aa4024"
    CACHE STRING "Menu-engine release public key (Ed25519, 64 hex digits)")
if(NOT CORVESTA_UIHOST_RELEASE_KEY MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "CORVESTA_UIHOST_RELEASE_KEY must be 64 hexadecimal digits")
endif()
string(LENGTH "${CORVESTA_UIHOST_RELEASE_KEY}" _cv_key_len)
if(NOT _cv_key_len EQUAL 64)
  message(FATAL_ERROR "CORVESTA_UIHOST_RELEASE_KEY must be 64 hexadecimal digits")
endif()
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/commands/menu_engine/package.cpp PROPERTIES
  COMPILE_DEFINITIONS "CORVESTA_UIHOST_RELEASE_KEY=\"${CORVESTA_UIHOST_RELEASE_KEY}\"")
