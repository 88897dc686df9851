# The embedded page and window icon: the page's build, then kelvad-gen-assets, into
# kelvad_page_assets. Included by the desktop shell's CMake (desktop builds only).
find_program(KELVAD_NODE node REQUIRED)
set(KELVAD_DIST ${CMAKE_BINARY_DIR}/dist)
set(KELVAD_GENERATED ${CMAKE_BINARY_DIR}/generated/assets)
file(GLOB_RECURSE kelvad_ui_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/ui/src/*.js ${PROJECT_SOURCE_DIR}/ui/*.html ${PROJECT_SOURCE_DIR}/ui/*.css)
set(kelvad_dist_files
  ${KELVAD_DIST}/index.html ${KELVAD_DIST}/assets/index-8_ExkzeX.js ${KELVAD_DIST}/assets/index-C0OkiBj6.css)

add_custom_command(
  OUTPUT ${kelvad_dist_files}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KELVAD_DIST}
  COMMAND ${KELVAD_NODE} ${PROJECT_SOURCE_DIR}/ui/build.mjs --out ${KELVAD_DIST}
  DEPENDS ${kelvad_ui_sources} ${PROJECT_SOURCE_DIR}/ui/build.mjs ${PROJECT_SOURCE_DIR}/ui/package.json
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui
  COMMENT "Building the page"
  VERBATIM)
add_custom_command(
  OUTPUT ${KELVAD_GENERATED}/page_assets.cpp
  COMMAND kelvad-gen-assets table ${KELVAD_GENERATED}/page_assets.cpp ${KELVAD_DIST}
  DEPENDS kelvad-gen-assets ${kelvad_dist_files}
  COMMENT "Embedding the page"
  VERBATIM)
add_custom_command(
  OUTPUT ${KELVAD_GENERATED}/window_icon.cpp
  COMMAND kelvad-gen-assets icon ${KELVAD_GENERATED}/window_icon.cpp ${PROJECT_SOURCE_DIR}/config/icons/icon.svg
  DEPENDS kelvad-gen-assets ${PROJECT_SOURCE_DIR}/config/icons/icon.svg
  COMMENT "Embedding the window icon"
  VERBATIM)

# An object library: the configuration refers to the generated data, so the data must join every
# program that links the configuration's start-up code, whatever the archive order.
add_library(kelvad_page_assets OBJECT ${KELVAD_GENERATED}/page_assets.cpp ${KELVAD_GENERATED}/window_icon.cpp)
target_include_directories(kelvad_page_assets PUBLIC ${PROJECT_SOURCE_DIR})

# Installed beside the binary: a desktop entry and the icon.
install(FILES ${PROJECT_SOURCE_DIR}/config/kelvad.desktop DESTINATION share/applications COMPONENT desktop)
install(FILES ${PROJECT_SOURCE_DIR}/config/icons/icon.png DESTINATION share/icons/hicolor/512x512/apps
  RENAME kelvad.png)
