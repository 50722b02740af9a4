# Run at install time: installs FILE into DESTINATION under the prefix the
# install was given, with the paths it names of netchk's own (/usr/bin/,
# /usr/share/doc/netchk, as the packages install them) moved to that prefix,
# and gzipped (-n: no name or time, the same bytes every build) when GZIP is
# set. Set by the caller: FILE, DESTINATION, BINDIR, DOCDIR, WORK, GZIP.
file(READ "${FILE}" text)
string(REPLACE "/usr/bin/" "${CMAKE_INSTALL_PREFIX}/${BINDIR}/" text "${text}")
string(REPLACE "/usr/share/doc/netchk" "${CMAKE_INSTALL_PREFIX}/${DOCDIR}" text "${text}")
get_filename_component(name "${FILE}" NAME)
# A folder for each place installed to: installs to other places may run at once.
string(MD5 place "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(WORK "${WORK}/${place}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/${name}" "${text}")
if(GZIP)
  execute_process(COMMAND "${GZIP}" -9nc "${WORK}/${name}" OUTPUT_FILE "${WORK}/${name}.gz" COMMAND_ERROR_IS_FATAL ANY)
  set(name "${name}.gz")
endif()
file(INSTALL "${WORK}/${name}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${DESTINATION}")
