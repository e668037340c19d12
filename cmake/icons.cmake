# The icon: one SVG, drawn into the PNG sizes that desktops look for. The
# window takes its icon from the same drawings, built into the program, but
# only the sizes a title bar or a task bar shows: Qt hands every size to the X
# server at start-up, and the two largest would cost 0.4 MB and 1.4 ms there.
# It takes them as bare pixels: decoding PNGs cost 0.4 MB more at start-up.
# Menus and launchers find the large ones in the installed icon theme.
# Leaves the bare pixels' files in window_icon_pixels, for the client.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
add_executable(icon_pixels ${PROJECT_SOURCE_DIR}/tools/icon_pixels.cpp)
target_link_libraries(icon_pixels PRIVATE Qt6::Gui)
set(QUORVEL_ICON_SIZES 16 24 32 48 64 128 256)
set(QUORVEL_WINDOW_ICON_LARGEST 64)
set(icon_pngs)
set(window_icon_pixels)
foreach(size ${QUORVEL_ICON_SIZES})
  set(png ${PROJECT_BINARY_DIR}/icons/${size}x${size}/apps/quorvel.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/${size}x${size}/apps
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${PROJECT_SOURCE_DIR}/data/quorvel.svg
    DEPENDS ${PROJECT_SOURCE_DIR}/data/quorvel.svg
    COMMENT "Drawing the ${size}x${size} icon")
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          COMPONENT client)
  list(APPEND icon_pngs ${png})
  if(size LESS_EQUAL QUORVEL_WINDOW_ICON_LARGEST)
    set(pixels ${PROJECT_BINARY_DIR}/icons/${size}x${size}/apps/quorvel.rgba)
    add_custom_command(
      OUTPUT ${pixels}
      COMMAND icon_pixels ${png} ${pixels}
      DEPENDS icon_pixels ${png}
      COMMENT "Taking the bare pixels of the ${size}x${size} icon")
    list(APPEND window_icon_pixels ${pixels})
  endif()
endforeach()
# The bare pixels are made here too, since their commands are this
# directory's; the client waits for them.
add_custom_target(icons ALL DEPENDS ${icon_pngs} ${window_icon_pixels})
