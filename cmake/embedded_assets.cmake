# The embedded interface: the npm build of ui/ (when its lock file exists), then the embed-assets
# generator that compresses every file of ui/dist (or the built-in start document when there is no
# build) into the core's embedded file table, with the script hashes and the default window icon.

# Build-time tools and test shims are plain programs: no sanitizers.
function(cv_without_sanitizers target)
  get_target_property(opts ${target} COMPILE_OPTIONS)
  if(opts)
    list(FILTER opts EXCLUDE REGEX "^-fsanitize|^-fno-sanitize|^-fno-omit-frame-pointer$")
    set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${opts}")
  endif()
  get_target_property(lopts ${target} LINK_OPTIONS)
  if(lopts)
    list(FILTER lopts EXCLUDE REGEX "^-fsanitize")
    set_target_properties(${target} PROPERTIES LINK_OPTIONS "${lopts}")
  endif()
endfunction()

pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)

add_executable(embed-assets tools/embed-assets/main.cpp src/core/asset_hashes.cpp src/platform/base64.cpp
  src/platform/crypto.cpp src/platform/files.cpp src/platform/path_rules.cpp src/platform/json.cpp src/platform/log.cpp
  src/platform/os_error.cpp src/platform/text.cpp)
target_include_directories(embed-assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(embed-assets PRIVATE PkgConfig::BROTLI PkgConfig::OPENSSL PkgConfig::CAIRO fmt::fmt)
cv_without_sanitizers(embed-assets)

set(CV_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(CV_UI_DIST ${CV_UI_DIR}/dist)
option(CORVESTA_BUILD_UI "Build the web interface with npm when ui/package-lock.json exists" ON)

# Every build folder of this tree shares ui/ (its packages, its build output): its npm steps and
# the embedding of ui/dist take turns under one lock, so that two builds at once neither break
# each other's npm build nor embed an interface that the other is still writing.
set(CV_UI_LOCKED bash ${CMAKE_SOURCE_DIR}/scripts/with-lock.sh ${CV_UI_DIR}/.cv-build.lock "interface build")

set(cv_ui_stamp "")
if(CORVESTA_BUILD_UI AND EXISTS ${CV_UI_DIR}/package-lock.json)
  find_program(CV_NPM npm REQUIRED)
  # npm ci runs again only when the lock changes or node_modules lost its own record of it.
  add_custom_command(
    OUTPUT ${CV_UI_DIR}/node_modules/.package-lock.json
    COMMAND ${CV_UI_LOCKED} ${CV_NPM} --prefix ${CV_UI_DIR} ci --no-audit --no-fund
    DEPENDS ${CV_UI_DIR}/package-lock.json ${CV_UI_DIR}/package.json
    WORKING_DIRECTORY ${CV_UI_DIR}
    COMMENT "Installing the interface's packages (npm ci)"
    USES_TERMINAL VERBATIM)
  file(GLOB_RECURSE cv_ui_sources CONFIGURE_DEPENDS
    ${CV_UI_DIR}/src/* ${CV_UI_DIR}/static/*)
  list(FILTER cv_ui_sources EXCLUDE REGEX "\\.test\\.ts$|/src/test/")
  set(cv_ui_stamp ${CMAKE_BINARY_DIR}/generated/ui-build.stamp)
  add_custom_command(
    OUTPUT ${cv_ui_stamp}
    COMMAND ${CV_UI_LOCKED} ${CV_NPM} --prefix ${CV_UI_DIR} run build
    COMMAND ${CMAKE_COMMAND} -E touch ${cv_ui_stamp}
    DEPENDS ${CV_UI_DIR}/node_modules/.package-lock.json ${cv_ui_sources}
      ${CV_UI_DIR}/svelte.config.js ${CV_UI_DIR}/vite.config.ts ${CV_UI_DIR}/tsconfig.json
    WORKING_DIRECTORY ${CV_UI_DIR}
    COMMENT "Building the interface (npm run build)"
    USES_TERMINAL VERBATIM)
endif()

set(cv_assets_cpp ${CMAKE_BINARY_DIR}/generated/embedded_assets_table.cpp)
set(cv_assets_blob ${CMAKE_BINARY_DIR}/generated/embedded_assets.bin)
set(cv_start_document ${CMAKE_SOURCE_DIR}/cmake/start-document/index.html)
set(cv_icon ${CMAKE_SOURCE_DIR}/icons/linux/128x128.png)
add_custom_command(
  OUTPUT ${cv_assets_cpp} ${cv_assets_blob}
  COMMAND ${CV_UI_LOCKED} $<TARGET_FILE:embed-assets> --dist ${CV_UI_DIST} --fallback ${cv_start_document} --icon ${cv_icon}
    --out-cpp ${cv_assets_cpp} --out-blob ${cv_assets_blob}
    --depfile ${CMAKE_BINARY_DIR}/generated/embedded_assets_table.d
  DEPENDS embed-assets ${cv_ui_stamp} ${cv_start_document} ${cv_icon}
  DEPFILE ${CMAKE_BINARY_DIR}/generated/embedded_assets_table.d
  COMMENT "Embedding the interface's files"
  VERBATIM)
set_source_files_properties(${cv_assets_cpp} PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${cv_assets_blob}
  SKIP_PRECOMPILE_HEADERS ON)
target_sources(corvesta_core PRIVATE ${cv_assets_cpp})
