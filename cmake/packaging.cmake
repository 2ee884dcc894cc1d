# The Debian package, built with `cpack -G DEB` in the build folder: everything
# `cmake --install` puts under /usr, with its library dependencies found by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME norvex)
set(CPACK_PACKAGE_VENDOR Talmora)
set(CPACK_PACKAGE_CONTACT "Talmora <support@talmora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find and restore deleted files on FAT, exFAT and NTFS drives")
set(CPACK_PACKAGE_DESCRIPTION
    "Norvex lists the deleted files of FAT12, FAT16, FAT32 and NTFS volumes (USB sticks, memory\n\
cards, disk partitions and disk images) with their names, former folders, sizes, dates and a\n\
rating of how intact their content is, and copies the chosen files into a folder. It never\n\
writes to the volume it recovers from. A desktop window (norvex) and a command-line tool\n\
(norvex-cli) share one engine; a normal user reaches the machine's drives through udisks2.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://www.talmora.example/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# udisks2 lets a normal user open the machine's drives (it asks polkit); without it norvex
# still reads images and, as root, devices.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udisks2")
# The window draws its SVG icons through Qt's SVG plugins, which no linked library names.
if(TARGET norvex)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6")
endif()
set(CPACK_STRIP_FILES ON)
include(CPack)
