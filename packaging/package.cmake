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

# Who answers for the package: the builder who distributes it sets it (and the licence
# below); the placeholder is an address that reaches no one.
set(AHU_PACKAGE_MAINTAINER "ahu-gateway maintainers <maintainers@ahu-gateway.invalid>"
    CACHE STRING "The package's Maintainer (name <address>)")
set(AHU_PACKAGE_COPYRIGHT "2026-2027 the ahu-gateway authors" CACHE STRING
    "The package's copyright: years and holder")
set(AHU_PACKAGE_SOURCE "https://ahu-gateway.invalid/source" CACHE STRING
    "Where the package's source is to be had")
set(AHU_PACKAGE_LICENSE "other" CACHE STRING "The licence's short name (copyright-format 1.0)")
set(AHU_PACKAGE_LICENSE_FILE ${CMAKE_CURRENT_LIST_DIR}/license-placeholder.txt
    CACHE FILEPATH "The licence's text")

# The copyright file (machine-readable), the changelog and the manual page, made at
# configure time; a native package's changelog and a manual page are installed compressed
# (gzip -9n: no name or time in the header, so the bytes do not depend on the build).
set(AHU_VERSION ${PROJECT_VERSION})
file(READ ${AHU_PACKAGE_LICENSE_FILE} license_text)
string(STRIP "${license_text}" license_text)
string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " AHU_PACKAGE_LICENSE_TEXT " ${license_text}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright
               @ONLY)
foreach(page changelog ahu-gateway.8)
  set(source ${CMAKE_CURRENT_LIST_DIR}/${page})
  if(EXISTS ${source}.in)
    set(source ${source}.in)
  endif()
  configure_file(${source} ${CMAKE_BINARY_DIR}/packaging/${page} @ONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/${page}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()

install(TARGETS ahu-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The configuration of a site, not the demo's (the config.toml at the top of the tree).
# It holds the product key: readable by root and the gateway's group (postinst sets the
# group) only.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/config.production.toml DESTINATION ${AHU_CONFIG_DIR}
        RENAME config.toml PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ahu-gateway)
install(FILES ${CMAKE_BINARY_DIR}/packaging/ahu-gateway.service
        DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README's pages, so that its links hold where it is installed.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/ahu-gateway.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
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
set(CPACK_PACKAGE_CONTACT ${AHU_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION
    "A long-lived Linux process between cellular (4G) data terminals of
air-handling units and the Nimbra cloud platform. Terminals dial in over TCP,
send a registration packet and then carry the unit's Modbus RTU line; the
gateway registers and authenticates with the platform over HTTP, keeps an MQTT
session with its broker, polls every unit's status every 10 seconds, publishes
it, and turns the platform's commands into register writes.

It holds tens of thousands of terminals in one process, and comes with a
systemd unit (sandboxed, Type=notify with a watchdog), a status endpoint with
Prometheus metrics, and an optional on-disk store of uplink messages for broker
outages.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")  # postinst makes the gateway's user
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
                   ${AHU_CONFIG_DIR} ${CMAKE_INSTALL_PREFIX}/lib/systemd/system ${AHU_DOC_DIR}
                   ${CMAKE_INSTALL_FULL_MANDIR})
  set_tests_properties(package PROPERTIES LABELS package)
endif()
