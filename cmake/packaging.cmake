# Two .deb packages from one build, one for each component that install.cmake
# puts in place: `quorvel`, the desktop client, and `quorvel-board`, the
# board server with its units, which a board machine installs without the
# Qt GUI stack.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client board)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_CONTACT "QUORVEL developers <quorvel@quorvel.example>")
# Each package's description is its component's, synopsis first. CPack puts
# the summary, the project's description by default, in front of both unless
# it is CPack's own placeholder, which no package then shows.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
# The packages hold what this build installs, where it installs it, so that
# the service's ExecStart names the real path; scripts/package.sh configures
# the prefix /usr.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The version that rises with each commit, in the package and in its file's
# name, so that a newer build installs over an older one.
set(CPACK_PACKAGE_VERSION ${QUORVEL_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debian's programs come stripped; the build's debugging symbols stay in the
# build folder.
set(CPACK_STRIP_FILES ON)
# The maintainer scripts as dpkg wants them: owned by root, mode 755.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME quorvel)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
    "Qt desktop client for a plain-text message board
QUORVEL shows the index of a plain-text message board, searches it and posts
to it, in a Qt window that keyboard and screen reader users can work too. The
board server is in the package quorvel-board.")
# Without it, a Wayland desktop runs the window through XWayland.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "qt6-wayland")
# The board's marks for control characters (U+2400 to U+2426), which no
# font that Qt brings holds; the Japanese translation's characters, which
# no other font that the client depends on holds either; and Qt's own
# translations, of a field's context menu and the command line's options.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS
    "fonts-freefont-ttf, fonts-ipafont-gothic | fonts-japanese-gothic, qt6-translations-l10n")

set(CPACK_DEBIAN_BOARD_PACKAGE_NAME quorvel-board)
set(CPACK_COMPONENT_BOARD_DESCRIPTION
    "Server for the QUORVEL plain-text message board
quorvel-board serves a plain-text message board to QUORVEL clients, one short
TCP connection per request, from an SQLite or a PostgreSQL database, with
systemd units for one board or several on a machine, and an HAProxy example
for boards on several machines.")
# The units' ExecReload sends SIGHUP with /bin/kill, which procps holds: a
# minimal Debian has none.
set(CPACK_DEBIAN_BOARD_PACKAGE_DEPENDS "procps")
set(CPACK_DEBIAN_BOARD_PACKAGE_SUGGESTS "sqlite3, haproxy")
# Restarts the boards that run on upgrade, stops them on removal, and purges
# what the package made.
set(CPACK_DEBIAN_BOARD_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/data/debian/board/postinst;${PROJECT_SOURCE_DIR}/data/debian/board/prerm;${PROJECT_SOURCE_DIR}/data/debian/board/postrm")
include(CPack)
