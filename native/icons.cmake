# The tray images: drawn at build time by a host tool and embedded in ostrand_tray, which decodes
# them with libpng. The same tool writes the committed copies in native/icons/ (the program icon
# of the window and the Windows resources among them): `cmake --build … --target ostrand_icons_update`.
find_package(PNG REQUIRED)

add_executable(ostrand_icon_gen ${CMAKE_CURRENT_LIST_DIR}/tools/icons/icon_gen.cpp)
target_link_libraries(ostrand_icon_gen PRIVATE PNG::PNG)

set(OSTRAND_TRAY_ICONS_CPP ${PROJECT_BINARY_DIR}/generated/tray_icons_png.cpp)
add_custom_command(OUTPUT ${OSTRAND_TRAY_ICONS_CPP}
  COMMAND ostrand_icon_gen --embed ${OSTRAND_TRAY_ICONS_CPP}
  DEPENDS ostrand_icon_gen
  COMMENT "Drawing the tray images"
  VERBATIM)
add_custom_target(ostrand_icons_update
  COMMAND ostrand_icon_gen --write ${CMAKE_CURRENT_LIST_DIR}/icons
  COMMENT "Redrawing native/icons"
  VERBATIM)

function(ostrand_embed_tray_icons)
  target_sources(ostrand_tray PRIVATE ${OSTRAND_TRAY_ICONS_CPP})
  target_link_libraries(ostrand_tray PUBLIC PNG::PNG)
endfunction()

# Included before the tray library is defined: attach once this folder is done.
if(TARGET ostrand_tray)
  ostrand_embed_tray_icons()
else()
  cmake_language(DEFER CALL ostrand_embed_tray_icons)
endif()
