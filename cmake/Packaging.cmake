# Installation and the Debian package. A technician installs every lab computer with
#   apt install ./orvessa-student_<version>_<arch>.deb
# which brings the programs, the desktop entry and its icon, the student service, and the session
# agent's user unit and autostart entry. The package makes the system user `orvessa`, enables the
# input guard's socket and the service, and enables the agent's unit for every user (postinst).
# A `cmake --install` elsewhere enables nothing and writes nothing outside its prefix.
include(GNUInstallDirs)

set(ORVESSA_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging")

install(TARGETS orvessa-student orvessa-studentd orvessa-teacher RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${ORVESSA_PACKAGING_DIR}/org.orvessa.Student.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
# An example of the technician's table of application names. It goes beside the program, not to
# /etc: an installation writes nothing outside its prefix and enables nothing, so the table holds
# only once a technician copies it to /etc/orvessa/application-ids.conf.
install(FILES "${ORVESSA_PACKAGING_DIR}/application-ids.conf.example"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/orvessa")
# The same icon drawn at fixed sizes (scripts/render-icons.sh), for what cannot draw an SVG: a
# desktop's menu or a Qt program without Qt's SVG plugin finds the icon in the theme all the same.
foreach(size 16 24 32 48 64 128 256)
  install(FILES "${ORVESSA_PACKAGING_DIR}/icons/org.orvessa.Student-${size}.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps"
          RENAME org.orvessa.Student.png)
endforeach()

# A release carries the public key of the signer of its releases; the updater takes an update
# only from the same signer. Development builds carry none and so refuse every update.
set(ORVESSA_RELEASE_SIGNER_KEY "" CACHE FILEPATH
    "File with the release signer's public key (base64 of the raw Ed25519 key)")
if(ORVESSA_RELEASE_SIGNER_KEY)
  install(FILES "${ORVESSA_RELEASE_SIGNER_KEY}" DESTINATION "${CMAKE_INSTALL_DATADIR}/orvessa"
          RENAME release-signer.pub)
endif()

# The unit and the desktop entry name the program by its full path (its bin/ need not be on
# anyone's PATH), which is known only when installing: the package installs under /usr, a
# `cmake --install --prefix` elsewhere. So both are written then, from the prefix actually used
# (CPack sets it to the package's).
set(unit_template "${ORVESSA_PACKAGING_DIR}/org.orvessa.Student.service.in")
set(unit_staged "${PROJECT_BINARY_DIR}/packaging/org.orvessa.Student.service")
set(entry_template "${ORVESSA_PACKAGING_DIR}/org.orvessa.Student.desktop.in")
set(entry_staged "${PROJECT_BINARY_DIR}/packaging/org.orvessa.Student.desktop")
install(CODE "
  set(ORVESSA_STUDENT_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvessa-student\")
  configure_file(\"${unit_template}\" \"${unit_staged}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE
       FILES \"${unit_staged}\")
  configure_file(\"${entry_template}\" \"${entry_staged}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\"
       TYPE FILE FILES \"${entry_staged}\")
")

# The autostart entry that starts the agent's unit in desktops that never reach
# graphical-session.target (the template says why it starts the unit, not the program). The
# package's goes to /etc/xdg/autostart, where every session looks (a conffile: a technician's
# change to it stays); any other prefix keeps it under PREFIX/etc/xdg/autostart, where no desktop
# looks unless told, so an installation elsewhere starts nobody's agent.
set(autostart_template "${ORVESSA_PACKAGING_DIR}/org.orvessa.Student.autostart.desktop.in")
set(autostart_staged "${PROJECT_BINARY_DIR}/packaging/autostart/org.orvessa.Student.desktop")
install(CODE "
  set(ORVESSA_STUDENT_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvessa-student\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\" OR CMAKE_INSTALL_PREFIX STREQUAL \"/\")
    set(autostart_folder /etc/xdg/autostart)
  else()
    set(autostart_folder \"\${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart\")
  endif()
  configure_file(\"${autostart_template}\" \"${autostart_staged}\" @ONLY)
  file(INSTALL DESTINATION \"\${autostart_folder}\" TYPE FILE FILES \"${autostart_staged}\")
")

# The input guard: a root helper no user runs by hand, so beside the programs in libexec, with
# its socket and service units for the system manager. Like the user unit, the service names
# the program by its path under the prefix used, so it is written when installing.
install(TARGETS orvessa-input-guard RUNTIME DESTINATION "${CMAKE_INSTALL_LIBEXECDIR}/orvessa")
install(FILES "${ORVESSA_PACKAGING_DIR}/orvessa-input-guard.socket" DESTINATION lib/systemd/system)
set(guard_unit_template "${ORVESSA_PACKAGING_DIR}/orvessa-input-guard.service.in")
set(guard_unit_staged "${PROJECT_BINARY_DIR}/packaging/orvessa-input-guard.service")
install(CODE "
  set(ORVESSA_INPUT_GUARD_PROGRAM
      \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/orvessa/orvessa-input-guard\")
  configure_file(\"${guard_unit_template}\" \"${guard_unit_staged}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       FILES \"${guard_unit_staged}\")
")

# The student service, the node that runs as `orvessa`: like the guard's, its unit names the
# program by its path under the prefix used.
set(service_unit_template "${ORVESSA_PACKAGING_DIR}/orvessa-studentd.service.in")
set(service_unit_staged "${PROJECT_BINARY_DIR}/packaging/orvessa-studentd.service")
install(CODE "
  set(ORVESSA_STUDENTD_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvessa-studentd\")
  configure_file(\"${service_unit_template}\" \"${service_unit_staged}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       FILES \"${service_unit_staged}\")
")

# The root one-shot that installs a package update the service downloaded and verified: a
# program no user runs, in libexec beside the guard, and its unit, which names it by its path
# under the prefix used. The service starts the unit (the polkit rule below allows it that).
install(TARGETS orvessa-update-install RUNTIME DESTINATION "${CMAKE_INSTALL_LIBEXECDIR}/orvessa")
set(update_unit_template "${ORVESSA_PACKAGING_DIR}/orvessa-update-install.service.in")
set(update_unit_staged "${PROJECT_BINARY_DIR}/packaging/orvessa-update-install.service")
install(CODE "
  set(ORVESSA_UPDATE_INSTALL_PROGRAM
      \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/orvessa/orvessa-update-install\")
  configure_file(\"${update_unit_template}\" \"${update_unit_staged}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       FILES \"${update_unit_staged}\")
")

# The lock service's system user `orvessa` and its folders (/run/orvessa for the sockets,
# /var/lib/orvessa for its state), declared for systemd-sysusers and systemd-tmpfiles, which make
# them at every boot; the package's postinst also makes them at once.
install(FILES "${ORVESSA_PACKAGING_DIR}/orvessa.sysusers.conf" DESTINATION lib/sysusers.d
        RENAME orvessa.conf)
install(FILES "${ORVESSA_PACKAGING_DIR}/orvessa.tmpfiles.conf" DESTINATION lib/tmpfiles.d
        RENAME orvessa.conf)
# The service powers the computer off or restarts it through logind, and starts the update
# installer's unit through systemd; both ask polkit: this rule allows those to the `orvessa` user
# alone.
install(FILES "${ORVESSA_PACKAGING_DIR}/orvessa.polkit.rules" DESTINATION share/polkit-1/rules.d
        RENAME 50-orvessa.rules)

# Qt's libraries are found by dpkg-shlibdeps, but not what Qt loads at run time: without a
# platform plugin a windowed program aborts at start, without the SVG plugins the theme's SVG icons
# are blank, and without CJK fonts its Traditional Chinese shows as boxes. Both are declared only when the student links Qt.
function(orvessa_links_qt target result)
  set(pending ${target})
  set(seen)
  set(found FALSE)
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    if(current MATCHES "Qt6::")
      set(found TRUE)
      break()
    endif()
    if(TARGET ${current})
      get_target_property(imported ${current} IMPORTED)
      if(NOT imported)
        get_target_property(direct ${current} LINK_LIBRARIES)
        get_target_property(usage ${current} INTERFACE_LINK_LIBRARIES)
        foreach(dependency IN LISTS direct usage)
          # Static libraries hand on their links as $<LINK_ONLY:name>.
          string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dependency "${dependency}")
          if(dependency AND NOT dependency MATCHES "-NOTFOUND$")
            list(APPEND pending ${dependency})
          endif()
        endforeach()
      endif()
    endif()
  endwhile()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvessa-student)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Orvessa developers <orvessa@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Orvessa classroom: student agent and command-line teacher")
# Each line of the description becomes one line of the package's long description.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "The student side of an Orvessa classroom: shows the teacher's screen broadcast, plays"
  "the teacher's sound and obeys the teacher's commands (lock, shut down, launch an"
  "application), authenticated with a classroom PIN; it advertises itself with DNS-SD."
  "Also contains orvessa-teacher, a command-line teacher for trying a student.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The updater's libraries (dpkg-shlibdeps finds them too); pkexec is how a user's update of the
# package reaches an administrator, so it is recommended, not required.
set(depends libcurl4 libarchive13)
# The postinst makes the `orvessa` user with systemd-sysusers (systemd provides it), or with
# adduser where a computer has no systemd-sysusers.
list(APPEND depends "systemd-sysusers | adduser")
# The student serves without avahi-daemon (one log line says advertising is off), but a teacher
# finds it only through the daemon, so apt installs it unless told not to.
set(recommends avahi-daemon pkexec)
# Without polkit's daemon the rule above does nothing and logind refuses the service's power
# orders; the chain's later ways are then tried and logged.
list(APPEND recommends polkitd)
orvessa_links_qt(orvessa-student student_links_qt)
if(student_links_qt)
  list(APPEND depends qt6-qpa-plugins)
  # Qt draws SVG icons (the theme's, the desktop's tray icons) only with its SVG plugins, which
  # Debian ships in libqt6svg6; the student's own icon is built in and needs none.
  list(APPEND depends libqt6svg6)
  # setxkbmap turns the X server's own keys (terminal switch, zap) off while locked; without it
  # the lock still holds and the diagnostic log says so.
  list(APPEND recommends fonts-noto-cjk x11-xkb-utils)
endif()
list(JOIN depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# The maintainer scripts: postinst makes the user and the folders, enables and starts the
# guard's socket and the student service and enables the agent's user unit for every user, prerm
# stops them on removal, postrm masks them on removal and forgets them on purge. conffiles names
# the package's files under /etc (the autostart entry), which dpkg keeps as the technician left
# them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${ORVESSA_PACKAGING_DIR}/debian/conffiles"
    "${ORVESSA_PACKAGING_DIR}/debian/postinst"
    "${ORVESSA_PACKAGING_DIR}/debian/prerm"
    "${ORVESSA_PACKAGING_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
list(JOIN recommends ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)

include(CPack)
