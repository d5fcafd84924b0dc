# Installing the gateway as a service, and its Debian package (CPack).
#
#   cmake --install build                  into /usr and /etc (the default prefix is /usr)
#   DESTDIR=/tmp/root cmake --install build   the same under a staging root
#   (cd build && cpack -G DEB)             build/ahu-gateway_<version>_<arch>.deb
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Where cmake --install puts the gateway" FORCE)
endif()
include(GNUInstallDirs)

set(AHU_BIN_DIR ${CMAKE_INSTALL_FULL_BINDIR})
set(AHU_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/ahu-gateway)
set(AHU_DOC_DIR ${CMAKE_INSTALL_FULL_DOCDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/ahu-gateway.service.in
               ${CMAKE_BINARY_DIR}/packaging/ahu-gateway.service @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/conffiles.in ${CMAKE_BINARY_DIR}/packaging/conffiles
               @ONLY)

install(TARGETS ahu-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/config.toml DESTINATION ${AHU_CONFIG_DIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/ahu-gateway.service
        DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README's pages, so that its links hold where it is installed.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The monitoring that ships: Prometheus alert rules with their tests, a Grafana dashboard.
install(FILES ${CMAKE_SOURCE_DIR}/ops/monitoring/ahu-gateway-rules.yml
              ${CMAKE_SOURCE_DIR}/ops/monitoring/ahu-gateway-rules-test.yml
              ${CMAKE_SOURCE_DIR}/ops/monitoring/ahu-gateway-dashboard.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ahu-gateway)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ahu-gateway)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Gateway between the terminals of air-handling units and the Nimbra platform")
set(CPACK_PACKAGE_CONTACT "ahu-gateway maintainers <ahu-gateway@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/conffiles ${CMAKE_CURRENT_LIST_DIR}/postinst
    ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The package's contents, checked in the normal build (the sanitizer build packages nothing).
if(AHU_TESTS AND NOT AHU_SANITIZE)
  add_test(NAME package
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/check-package.sh ${CMAKE_BINARY_DIR} ${AHU_BIN_DIR}
                   ${AHU_CONFIG_DIR} ${CMAKE_INSTALL_PREFIX}/lib/systemd/system ${AHU_DOC_DIR})
  set_tests_properties(package PROPERTIES LABELS package)
endif()
