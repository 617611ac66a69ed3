# cmake -DMAN=/usr/bin/man -DPREFIX=... -P check_manual.cmake
# The manual page that check_install.cmake installed under PREFIX is formatted by man
# without a warning, into a page that has its EXIT STATUS and SEE ALSO sections.
set(manual "${PREFIX}/share/man/man1/tarve.1")
if(NOT EXISTS "${manual}")
  message(FATAL_ERROR "not installed: ${manual}")
endif()
execute_process(COMMAND "${MAN}" --warnings -l "${manual}"
                OUTPUT_VARIABLE page ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "" OR NOT page MATCHES "EXIT STATUS"
   OR NOT page MATCHES "SEE ALSO")
  message(FATAL_ERROR "man --warnings -l ${manual}: status ${status}\n${warnings}")
endif()
