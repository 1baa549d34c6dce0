# Part of the install step: writes the desktop entry from its template with
# the installed program's full path in Exec, so that the desktop's
# application menu starts it wherever the prefix lies. Set before this runs:
# TAVI_DESKTOP_TEMPLATE, TAVI_INSTALL_BINDIR, TAVI_INSTALL_DATADIR.
foreach(kind BINDIR DATADIR)
  if(IS_ABSOLUTE "${TAVI_INSTALL_${kind}}")
    set(folder_${kind} "${TAVI_INSTALL_${kind}}")
  else()
    set(folder_${kind} "${CMAKE_INSTALL_PREFIX}/${TAVI_INSTALL_${kind}}")
  endif()
endforeach()
set(program "${folder_BINDIR}/tavisource")
# Exec splits its value at blanks; a path holding one is quoted. The few
# characters that would need escaping inside quotes are refused instead.
if(program MATCHES "[\"`$\\\\]")
  message(FATAL_ERROR "The program's path ${program} holds a character a desktop entry cannot name; install to another prefix")
elseif(program MATCHES "[^A-Za-z0-9/._+,@=:-]")
  set(TAVI_DESKTOP_EXEC "\"${program}\"")
else()
  set(TAVI_DESKTOP_EXEC "${program}")
endif()
set(entry "$ENV{DESTDIR}${folder_DATADIR}/applications/tavisource.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${TAVI_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
