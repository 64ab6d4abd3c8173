# The tray program `ostrand-tray`: the embedded page (a build-time tool turns native/app/app.json
# and ui/ into a C++ asset table), the GTK shell, and the tray's logic in ostrand_tray.

# The tray images the library embeds (normally included by native/CMakeLists.txt).
if(NOT TARGET ostrand_icon_gen AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/icons.cmake)
  include(${CMAKE_CURRENT_SOURCE_DIR}/icons.cmake)
endif()

pkg_check_modules(ASSET_TOOL REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec libcrypto libpng)

# A host tool: it must run on the build machine, also when the program is cross-compiled.
add_executable(ostrand-gen-assets ${CMAKE_CURRENT_SOURCE_DIR}/tools/assets/gen_assets.cpp)
target_link_libraries(ostrand-gen-assets PRIVATE PkgConfig::ASSET_TOOL nlohmann_json::nlohmann_json)

set(ostrand_app_manifest ${CMAKE_CURRENT_SOURCE_DIR}/app/app.json)
set(ostrand_window_icon ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png)

# ostrand_asset_table(<library> UI <folder> [DEPENDS <target>...]): a static library holding
# embedded_asset_table() for the page in <folder>, with the files app.json lists.
# An asset with "parts" is made of those files (relative to <folder>), joined in order.
# MANIFEST replaces native/app/app.json.
function(ostrand_asset_table name)
  cmake_parse_arguments(A "" "UI;MANIFEST" "DEPENDS" ${ARGN})
  if(NOT A_MANIFEST)
    set(A_MANIFEST ${ostrand_app_manifest})
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${A_MANIFEST})
  file(READ ${A_MANIFEST} manifest)
  string(JSON count LENGTH "${manifest}" assets)
  set(inputs ${A_MANIFEST})
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON path GET "${manifest}" assets ${i} path)
    string(JSON parts ERROR_VARIABLE no_parts GET "${manifest}" assets ${i} parts)
    if(no_parts)
      list(APPEND inputs ${A_UI}${path})
    else()
      string(JSON nparts LENGTH "${manifest}" assets ${i} parts)
      math(EXPR plast "${nparts} - 1")
      foreach(j RANGE ${plast})
        string(JSON part GET "${manifest}" assets ${i} parts ${j})
        list(APPEND inputs ${A_UI}/${part})
      endforeach()
    endif()
  endforeach()
  set(icon_args "")
  if(EXISTS ${ostrand_window_icon})
    set(icon_args --window-icon ${ostrand_window_icon})
    list(APPEND inputs ${ostrand_window_icon})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ostrand-gen-assets --manifest ${A_MANIFEST} --ui ${A_UI} ${icon_args} --out ${out}
    DEPENDS ostrand-gen-assets ${inputs} ${A_DEPENDS}
    COMMENT "Embedding the page from ${A_UI}"
    VERBATIM)
  add_library(${name} STATIC ${out})
  target_link_libraries(${name} PUBLIC ostrand_tray)
endfunction()

ostrand_asset_table(ostrand_tray_assets UI ${PROJECT_SOURCE_DIR}/ui)

add_executable(ostrand-tray ${CMAKE_CURRENT_SOURCE_DIR}/src/tray/main.cpp)
target_link_libraries(ostrand-tray PRIVATE ostrand_tray ostrand_tray_assets ostrand_shell_gtk)

# The page as the program serves it, for the browser tests and the page benchmark.
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/page/CMakeLists.txt)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/page ${PROJECT_BINARY_DIR}/tests/page)
endif()

# The end-to-end suite and the asset tests (they need the program and the tool).
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/tray/CMakeLists.txt)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/tray ${PROJECT_BINARY_DIR}/tests/tray)
endif()
