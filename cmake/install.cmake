# What `cmake --install` puts in place, in two components that become two
# packages: `client`, the window and what a desktop shows of it, and `board`,
# the server and what a service manager and an operator need, so that a board
# machine gets no GUI stack. The icons' PNGs are installed where they are
# drawn, in icons.cmake.
install(TARGETS quorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(TARGETS quorvel-board RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT board)
install(FILES ${PROJECT_SOURCE_DIR}/data/quorvel.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/data/quorvel.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT client)
configure_file(${PROJECT_SOURCE_DIR}/data/org.quorvel.Quorvel.metainfo.xml.in
               org.quorvel.Quorvel.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/org.quorvel.Quorvel.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT client)

# Debian keeps man pages and changelogs compressed, without the time of
# their making, so that two builds of one source give the same bytes.
find_program(GZIP gzip REQUIRED)
function(install_compressed source destination component)
  get_filename_component(name ${source} NAME)
  set(compressed ${PROJECT_BINARY_DIR}/compressed/${component}/${name}.gz)
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/compressed/${component}
    COMMAND ${GZIP} -9 -n -c ${source} > ${compressed}
    DEPENDS ${source}
    COMMENT "Compressing ${name}")
  add_custom_target(compressed_${component}_${name} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${destination} COMPONENT ${component})
endfunction()

foreach(page quorvel quorvel-board)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.1.in ${page}.1 @ONLY)
endforeach()
install_compressed(${PROJECT_BINARY_DIR}/quorvel.1 ${CMAKE_INSTALL_MANDIR}/man1 client)
install_compressed(${PROJECT_BINARY_DIR}/quorvel-board.1 ${CMAKE_INSTALL_MANDIR}/man1 board)

# The units go under the prefix that the install is given, which may be
# another than the build's (cmake --install --prefix), and name the program
# where that install puts it: they are written as they are installed, since
# a unit written at configure time would name the build's prefix.
foreach(unit quorvel-board.service quorvel-board@.service)
  install(
    CODE "
      set(program_dir \"${CMAKE_INSTALL_BINDIR}\")
      if(NOT IS_ABSOLUTE \"\${program_dir}\")
        set(program_dir \"\${CMAKE_INSTALL_PREFIX}/\${program_dir}\")
      endif()
      set(CMAKE_INSTALL_FULL_BINDIR \"\${program_dir}\")
      configure_file(\"${PROJECT_SOURCE_DIR}/data/${unit}.in\" \"${PROJECT_BINARY_DIR}/units/${unit}\" @ONLY)"
    COMPONENT board)
  install(FILES ${PROJECT_BINARY_DIR}/units/${unit} DESTINATION lib/systemd/system COMPONENT board)
endforeach()

# Each package's own documentation folder, as Debian names it: the package's
# name, with its copyright and changelog.
configure_file(${PROJECT_SOURCE_DIR}/data/changelog.in changelog @ONLY)
foreach(component_package client:quorvel board:quorvel-board)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/${package})
  install(FILES ${PROJECT_SOURCE_DIR}/data/copyright DESTINATION ${docdir} COMPONENT ${component})
  install_compressed(${PROJECT_BINARY_DIR}/changelog ${docdir} ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/data/haproxy.cfg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorvel-board/examples COMPONENT board)
