# What `cmake --install` puts in place; the icons' PNGs are installed where
# they are drawn, in icons.cmake.
install(TARGETS quorvel quorvel-board RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/data/quorvel.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/quorvel.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
configure_file(${PROJECT_SOURCE_DIR}/data/org.quorvel.Quorvel.metainfo.xml.in
               org.quorvel.Quorvel.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/org.quorvel.Quorvel.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(page quorvel.1 quorvel-board.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${page} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
foreach(unit quorvel-board.service quorvel-board@.service)
  configure_file(${PROJECT_SOURCE_DIR}/data/${unit}.in ${unit} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${unit}
          DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/data/haproxy.cfg DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
