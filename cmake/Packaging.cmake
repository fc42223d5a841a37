# What an installation holds besides the programs (each program's CMakeLists installs the
# program itself), and the packages CPack makes of it; scripts/package runs CPack:
#   Linux:   tamberlow_<version>_amd64.deb      (the Debian package, prefix /usr)
#   Windows: tamberlow-<version>-windows-x64.zip (the cross build; one flat folder)
set(res ${PROJECT_SOURCE_DIR}/res)

# The sample image: what both demos send (board/DemoSetup.h), and a file to try.
install(FILES ${res}/sample/sample.hex DESTINATION ${TAMBERLOW_INSTALL_SAMPLEDIR})

# Everything the installation takes from the build, so that scripts/package builds no more:
# it builds this target, and CPack's (and `make install`'s) install step then builds nothing
# of its own, the tests included.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(tamberlow_installed)
foreach(target tamberlow tamberlow-cli tamberlow-board tamberlow-station)
    if(TARGET ${target})
        add_dependencies(tamberlow_installed ${target})
    endif()
endforeach()

set(CPACK_PACKAGE_NAME tamberlow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Okkaro)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "write flash files into ATmega128 boards through their bootloader")
set(CPACK_STRIP_FILES ON)

if(WIN32)
    # How to start, in Korean and English, as Notepad reads it best: UTF-8 with a byte order
    # mark (in the template) and CRLF line ends. Lines marked "[dialog] " speak of the
    # dialog, "[station] " of the station window, and stay only when it is built.
    file(READ ${res}/windows/README.txt.in text)
    foreach(mark_target dialog:tamberlow station:tamberlow-station)
        string(REPLACE ":" ";" mark_target "${mark_target}")
        list(GET mark_target 0 mark)
        list(GET mark_target 1 program)
        if(TARGET ${program})
            string(REGEX REPLACE "\n\\[${mark}\\] " "\n" text "${text}")
        else()
            string(REGEX REPLACE "\n\\[${mark}\\] [^\n]*" "" text "${text}")
        endif()
    endforeach()
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/README.txt CONTENT "${text}"
         @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
    # The libraries linked into the programs (scripts/windows-libs) ask for their notices.
    if(TAMBERLOW_WINDOWS_LIBS)
        install(FILES ${TAMBERLOW_WINDOWS_LIBS}/COPYRIGHT.postgresql
                      ${TAMBERLOW_WINDOWS_LIBS}/LICENSE.openssl
                DESTINATION licenses)
    endif()

    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME tamberlow-${PROJECT_VERSION}-windows-x64)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)  # unpacks into a folder of that name
    include(CPack)
    return()
endif()

# The manual pages, gzipped as Debian keeps them, one for each program that is built.
set(man_dir ${PROJECT_BINARY_DIR}/man)
set(man_pages)
foreach(program tamberlow tamberlow-cli tamberlow-board tamberlow-station)
    if(NOT TARGET ${program})
        continue()
    endif()
    configure_file(${res}/man/${program}.1.in ${man_dir}/${program}.1 @ONLY)
    add_custom_command(OUTPUT ${man_dir}/${program}.1.gz
        COMMAND gzip -9nkf ${program}.1
        DEPENDS ${man_dir}/${program}.1
        WORKING_DIRECTORY ${man_dir}
        COMMENT "Compressing the manual page ${program}.1")
    list(APPEND man_pages ${man_dir}/${program}.1.gz)
endforeach()
add_custom_target(tamberlow_man_pages ALL DEPENDS ${man_pages})
add_dependencies(tamberlow_installed tamberlow_man_pages)
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The udev rule that lets the user at the desktop open FTDI adapters (see the rule). Under
# /usr it lands in /usr/lib/udev/rules.d, where udev reads the rules that packages ship.
set(TAMBERLOW_INSTALL_UDEVRULESDIR lib/udev/rules.d
    CACHE PATH "udev rules, relative to the prefix")
install(FILES ${res}/udev/60-tamberlow.rules DESTINATION ${TAMBERLOW_INSTALL_UDEVRULESDIR})

# The Debian package.
set(TAMBERLOW_PACKAGE_MAINTAINER "Tamberlow maintainers <tamberlow@okkaro.example>"
    CACHE STRING "The Debian package's maintainer: name <address>")
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/tamberlow)  # Debian's place, named for the package
configure_file(${res}/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
    COMMAND gzip -9nkf changelog
    DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/debian
    COMMENT "Compressing the package's change log")
add_custom_target(tamberlow_package_changelog ALL
    DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
add_dependencies(tamberlow_installed tamberlow_package_changelog)
install(FILES ${res}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${TAMBERLOW_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tamberlow_<version>_<architecture>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
Tamberlow writes firmware into ATmega128 boards that carry a resident serial
bootloader. The computer reaches the board through an FTDI USB-serial adapter
at 115200 bit/s; Tamberlow restarts the board into its bootloader with the RTS
and DTR lines and sends the flash update file in length-prefixed blocks, each
answered by one reply byte, with resends and a progress display.

This package holds the dialog for the technician at the bench (tamberlow), the
same download from the command line for production lines and scripts
(tamberlow-cli), a virtual board on a pseudo-terminal to try both without
hardware (tamberlow-board), a sample image, and a udev rule that lets the user
at the desktop use FTDI adapters without joining the dialout group.")
# Dependencies come from the programs' shared libraries (dpkg-shlibdeps). What no library
# names is recommended: a Korean font for the dialog's texts, and Qt's own texts in Korean.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcrypto and libpq are loaded when first needed (src/os/Libcrypto.h, Libpq.h), so no
# program links them and dpkg-shlibdeps cannot see them: they are named here, and CPack adds
# what dpkg-shlibdeps finds after them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS libssl3)
if(TARGET tamberlow_libpq)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libpq5")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-nanum | fonts-noto-cjk, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${res}/debian/postinst ${res}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
