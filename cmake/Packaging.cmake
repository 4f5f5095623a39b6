# Debian packages: one per service (slotd, paneld, towerd), each with its
# binary, a default configuration under /etc (a conffile), a systemd unit, a
# sysusers.d entry for its system user and maintainer scripts, and one
# package with the three emulators. `make package` builds them from the
# release preset; the packaging tests build them from whichever tree they run
# in. Included from the top-level CMakeLists after every program exists.

set(PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(PACKAGED_SERVICES slotd paneld towerd)
set(PACKAGED_EMULATORS panelsim switchsim slotsim)

# `cmake --install` and cpack install only what is already built: `make
# package` builds the six programs it ships, and a preinstall step that
# depends on `all` would build every test and benchmark first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Versions grow with the history, so a newer build upgrades an older one.
set(PACKAGE_VERSION_BASE "3.0")
execute_process(COMMAND git rev-list --count HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE package_commit_count OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE package_git_status ERROR_QUIET)
if(NOT package_git_status EQUAL 0 OR package_commit_count STREQUAL "")
  set(package_commit_count 0)
endif()

# Debian's layout on bookworm: units in /lib/systemd/system, sysusers.d
# entries in /usr/lib/sysusers.d.
set(PACKAGE_UNIT_DIR /lib/systemd/system)
set(PACKAGE_SYSUSERS_DIR /usr/lib/sysusers.d)

execute_process(COMMAND git log -1 --format=%aD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE package_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(package_date STREQUAL "")
  string(TIMESTAMP package_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(PACKAGE_VERSION "${PACKAGE_VERSION_BASE}.${package_commit_count}")
# A site that builds its own packages names itself: -DPACKAGE_MAINTAINER=...
set(PACKAGE_MAINTAINER "Light-signalling maintainers <lightctl@example.org>" CACHE STRING
  "Maintainer field and changelog signature of the Debian packages")

# package_docs(<component> <package> <readme> <programs...>): the copyright
# notice, a changelog naming the version and the README under
# /usr/share/doc/<package>, and lintian's overrides for the programs.
function(package_docs component package readme)
  set(PACKAGE_NAME ${package})
  set(dir ${CMAKE_BINARY_DIR}/packaging/doc/${package})
  configure_file(${PACKAGING_DIR}/debian/changelog.in ${dir}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${dir}/changelog)
  install(FILES ${PACKAGING_DIR}/debian/copyright ${dir}/changelog.gz ${readme}
    DESTINATION share/doc/${package} COMPONENT ${component})
  # No manual pages: each program describes itself with -h, which a test
  # holds to its README.
  set(overrides "")
  foreach(program ${ARGN})
    string(APPEND overrides "${package}: no-manual-page [usr/bin/${program}]\n")
  endforeach()
  file(WRITE ${dir}/lintian-overrides "${overrides}")
  install(FILES ${dir}/lintian-overrides DESTINATION share/lintian/overrides RENAME ${package}
    COMPONENT ${component})
endfunction()

foreach(svc ${PACKAGED_SERVICES})
  if(NOT TARGET ${svc})
    continue()
  endif()
  package_docs(${svc} ${svc} ${CMAKE_SOURCE_DIR}/${svc}/README.md ${svc})
  install(TARGETS ${svc} RUNTIME DESTINATION bin COMPONENT ${svc})
  install(FILES ${PACKAGING_DIR}/${svc}/${svc}.json
    DESTINATION /etc/${svc} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT ${svc})
  install(FILES ${PACKAGING_DIR}/${svc}/${svc}.service DESTINATION ${PACKAGE_UNIT_DIR}
    COMPONENT ${svc})
  install(FILES ${PACKAGING_DIR}/${svc}/${svc}.sysusers DESTINATION ${PACKAGE_SYSUSERS_DIR}
    RENAME ${svc}.conf COMPONENT ${svc})
  # Maintainer scripts and the conffiles list, made from one template each.
  set(SERVICE ${svc})
  set(control_dir ${CMAKE_BINARY_DIR}/packaging/control/${svc})
  foreach(script postinst prerm postrm conffiles)
    configure_file(${PACKAGING_DIR}/debian/${script}.in ${control_dir}/${script} @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
  endforeach()
  string(TOUPPER ${svc} comp)
  set(CPACK_DEBIAN_${comp}_PACKAGE_NAME ${svc})
  set(CPACK_DEBIAN_${comp}_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_${comp}_PACKAGE_CONTROL_EXTRA
    "${control_dir}/conffiles;${control_dir}/postinst;${control_dir}/prerm;${control_dir}/postrm")
  set(CPACK_DEBIAN_${comp}_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The maintainer scripts make the user with systemd-sysusers and restart
  # or stop the unit with deb-systemd-invoke (init-system-helpers, which is
  # essential); the runtime libraries come from dpkg-shlibdeps.
  set(CPACK_DEBIAN_${comp}_PACKAGE_DEPENDS "systemd | systemd-sysusers")
  set(CPACK_DEBIAN_${comp}_PACKAGE_RECOMMENDS "redis-server")
  list(APPEND package_components ${svc})
endforeach()
set(CPACK_COMPONENT_SLOTD_DESCRIPTION [[drives pick-to-light units behind Modbus TCP controllers
slotd writes the states clients ask for to pick-to-light units, records them
in Redis, polls their buttons and offers an HTTP and WebSocket API,
Prometheus metrics and a web console.]])
set(CPACK_COMPONENT_PANELD_DESCRIPTION [[drives three-line LED text displays over Modbus TCP
paneld keeps a desired state per display in Redis, writes it to the
displays, watches them and offers an HTTP and WebSocket API, Prometheus
metrics and a web console.]])
set(CPACK_COMPONENT_TOWERD_DESCRIPTION [[drives light towers through HTTP relay boards
towerd keeps a desired state per light tower in Redis, switches the relay
board outputs, watches the boards and offers an HTTP and WebSocket API,
Prometheus metrics and a web console.]])

foreach(emu ${PACKAGED_EMULATORS})
  if(TARGET ${emu})
    install(TARGETS ${emu} RUNTIME DESTINATION bin COMPONENT emulators)
    install(FILES ${CMAKE_SOURCE_DIR}/${emu}/README.md DESTINATION share/doc/light-emulators
      RENAME ${emu}.md COMPONENT emulators)
    set(package_has_emulators ON)
  endif()
endforeach()
if(package_has_emulators)
  package_docs(emulators light-emulators ${PACKAGING_DIR}/debian/README.emulators
    ${PACKAGED_EMULATORS})
  set(CPACK_DEBIAN_EMULATORS_PACKAGE_NAME light-emulators)
  set(CPACK_DEBIAN_EMULATORS_PACKAGE_SECTION devel)
  set(CPACK_COMPONENT_EMULATORS_DESCRIPTION [[emulated devices for the light-signalling services
panelsim emulates a three-line display (Modbus TCP), switchsim a relay
board (HTTP) and slotsim a pick-to-light controller with its units (Modbus
TCP), each with a web page, for trying the services without hardware.]])
  list(APPEND package_components emulators)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lightctl)
set(CPACK_PACKAGE_VENDOR "Warehouse light-signalling control plane")
set(CPACK_PACKAGE_CONTACT "${PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${PACKAGE_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${package_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)

add_subdirectory(${PACKAGING_DIR} ${CMAKE_BINARY_DIR}/packaging)
