# `cmake --install <build> --prefix <dir>` lays out <dir>/Ostrand: both programs and the
# `uninstall` script, the one folder the tray's self-removal accepts as an installed copy. The
# page and the images are inside ostrand-tray, so nothing else is needed at run time.
set(OSTRAND_INSTALL_FOLDER Ostrand)

if(TARGET ostrand-hook)
  install(TARGETS ostrand-hook RUNTIME DESTINATION ${OSTRAND_INSTALL_FOLDER})
endif()
if(TARGET ostrand-tray)
  install(TARGETS ostrand-tray RUNTIME DESTINATION ${OSTRAND_INSTALL_FOLDER})
  install(PROGRAMS ${CMAKE_CURRENT_SOURCE_DIR}/install/uninstall.sh DESTINATION ${OSTRAND_INSTALL_FOLDER}
    RENAME uninstall)
endif()
