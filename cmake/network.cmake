# Built-in network settings of the core: the CDN origins and the request-signature constant.
# The backend origin (CORVESTA_BACKEND_ORIGIN) is set beside the core's target.
# Downloads of immutable content try the secondary origin first and the primary one after it;
# net_probe probes the secondary one, the origin downloads reach first.
set(CORVESTA_CDN_PRIMARY_ORIGIN "https://cdn.corvesta.net" CACHE STRING
  "CDN origin tried second for immutable content, after the secondary one (https, host only)")
set(CORVESTA_CDN_SECONDARY_ORIGIN "https://cdn2.corvesta.net" CACHE STRING
  "CDN origin tried first for immutable content and probed by net_probe (https, host only)")
set(CORVESTA_CDN_PROVIDER_HOST "corvesta-storage.cdn-edge.net" CACHE STRING
  "Host name of the storage zone at the CDN provider")
set(CORVESTA_CDN_STORAGE_PREFIX "/corvesta-launcher-storage-01" CACHE STRING
  "Path prefix (29 characters, leading '/') under which the provider's host serves the content")
# Must equal the backend's value; the default is for development builds only.
set(CORVESTA_REQUEST_SIGNING_CONSTANT
  "5f0c2d7a9b3e4c1f8a6d2b7e0c9f4a1d3b8e6c2f7a0d5b9e1c4f8a2d6b0e3c7f9a1d4b8e2c6f0a3d7b9e5c1f4a8d2b6e" CACHE STRING
  "96 lower-case hexadecimal digits hashed into the sign-in request-signature key")

string(LENGTH "${CORVESTA_CDN_STORAGE_PREFIX}" _cv_prefix_len)
if(NOT _cv_prefix_len EQUAL 29 OR NOT CORVESTA_CDN_STORAGE_PREFIX MATCHES "^/")
  message(FATAL_ERROR "CORVESTA_CDN_STORAGE_PREFIX must be 29 characters beginning with '/'")
endif()
foreach(_cv_origin CORVESTA_CDN_PRIMARY_ORIGIN CORVESTA_CDN_SECONDARY_ORIGIN CORVESTA_BACKEND_ORIGIN)
  if(NOT "${${_cv_origin}}" MATCHES "^https://[a-z0-9.-]+$")
    message(FATAL_ERROR "${_cv_origin} must be an https origin made of scheme and host only")
  endif()
endforeach()
if(NOT CORVESTA_REQUEST_SIGNING_CONSTANT MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "CORVESTA_REQUEST_SIGNING_CONSTANT must be lower-case hexadecimal digits")
endif()
string(LENGTH "${CORVESTA_REQUEST_SIGNING_CONSTANT}" _cv_sign_len)
if(NOT _cv_sign_len EQUAL 96)
  message(FATAL_ERROR "CORVESTA_REQUEST_SIGNING_CONSTANT must be 96 characters long")
endif()

target_compile_definitions(corvesta_core PUBLIC
  CORVESTA_CDN_PRIMARY_ORIGIN="${CORVESTA_CDN_PRIMARY_ORIGIN}"
  CORVESTA_CDN_SECONDARY_ORIGIN="${CORVESTA_CDN_SECONDARY_ORIGIN}"
  CORVESTA_CDN_PROVIDER_HOST="${CORVESTA_CDN_PROVIDER_HOST}"
  CORVESTA_CDN_STORAGE_PREFIX="${CORVESTA_CDN_STORAGE_PREFIX}"
  CORVESTA_REQUEST_SIGNING_CONSTANT="${CORVESTA_REQUEST_SIGNING_CONSTANT}")
