# Debian packages (scripts/package.sh): mivel-node, the headless node with its service, and
# mivel, the window. Their dependencies come from the libraries the executables link.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mivel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the mivel authors")
set(CPACK_PACKAGE_CONTACT "the mivel authors")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL node)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_NODE_PACKAGE_NAME mivel-node)
set(CPACK_COMPONENT_NODE_DESCRIPTION
    "peer-to-peer file-sharing node, without a window\n"
    "One node of a mesh of equal nodes: it routes keyword searches, downloads the files they\n"
    "find in MD5-checked blocks from every node that holds them, and shares the files of its\n"
    "upload folder. Driven from a console, its control socket or a web page; runs as the\n"
    "systemd service mivel-node.")
set(CPACK_DEBIAN_NODE_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/dist/debian/postinst ${CMAKE_SOURCE_DIR}/dist/debian/prerm
    ${CMAKE_SOURCE_DIR}/dist/debian/postrm)

if(TARGET mivel)
  list(APPEND CPACK_COMPONENTS_ALL window)
  set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME mivel)
  set(CPACK_DEBIAN_WINDOW_PACKAGE_SECTION net)
  # Names from other nodes are Japanese more often than not.
  set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "fonts-ipafont-gothic | fonts-noto-cjk")
  set(CPACK_COMPONENT_WINDOW_DESCRIPTION
      "peer-to-peer file-sharing node, with its window\n"
      "The node of mivel-node with a Qt window: searches, running transfers, links and known\n"
      "nodes, the download list, the cache and the settings.")
endif()

include(CPack)
