# Replacing an existing icon, checked where it matters: a power cut right after tarve
# returns, on XFS, ext4 and btrfs images on loop devices (powercut_test.py), and
# ordinary users, owners, links and attributes (permissions_test.py). Both need root
# and Linux; a check that cannot run where it is says why and exits 77.
set(powercut_file_systems xfs ext4 btrfs)
set(permissions_checks
  user_cases
  new_file_mode
  half_failed_write
  root_keeps_owner
  extended_attributes
  access_control_list
)

# Debian's Python comes first, as another one may come first on PATH.
find_program(TARVE_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TARVE_SYSTEM_PYTHON)
  find_program(TARVE_SYSTEM_PYTHON NAMES python3)
endif()

# Where they cannot run at all, they are registered all the same and say why.
set(cannot_run "")
if(CMAKE_CROSSCOMPILING)
  set(cannot_run "they run the build host's tools on tarve, which is built for "
    "${CMAKE_SYSTEM_NAME} on ${CMAKE_SYSTEM_PROCESSOR} here")
elseif(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(cannot_run "they need Linux (loop devices, mount namespaces, setuid)")
elseif(NOT TARVE_SYSTEM_PYTHON)
  set(cannot_run "no Python 3 was found when the build was configured "
    "(Debian: python3, then run cmake again)")
endif()

foreach(file_system IN LISTS powercut_file_systems)
  if(cannot_run)
    tarve_add_skipped_test(powercut_${file_system} powercut ${cannot_run})
    continue()
  endif()
  add_test(NAME powercut_${file_system}
           COMMAND "${TARVE_SYSTEM_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/powercut_test.py"
                   --tarve $<TARGET_FILE:tarve> --fs ${file_system})
  set_tests_properties(powercut_${file_system} PROPERTIES
    LABELS powercut SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()
foreach(check IN LISTS permissions_checks)
  if(cannot_run)
    tarve_add_skipped_test(permissions_${check} permissions ${cannot_run})
    continue()
  endif()
  add_test(NAME permissions_${check}
           COMMAND "${TARVE_SYSTEM_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/permissions_test.py"
                   --tarve $<TARGET_FILE:tarve> --check ${check})
  set_tests_properties(permissions_${check} PROPERTIES
    LABELS permissions SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()
