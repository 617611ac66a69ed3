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

foreach(file_system IN LISTS powercut_file_systems)
  add_test(NAME powercut_${file_system}
           COMMAND "${TARVE_SYSTEM_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/powercut_test.py"
                   --tarve $<TARGET_FILE:tarve> --fs ${file_system})
  set_tests_properties(powercut_${file_system} PROPERTIES LABELS powercut)
endforeach()
foreach(check IN LISTS permissions_checks)
  add_test(NAME permissions_${check}
           COMMAND "${TARVE_SYSTEM_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/permissions_test.py"
                   --tarve $<TARGET_FILE:tarve> --check ${check})
  set_tests_properties(permissions_${check} PROPERTIES LABELS permissions)
endforeach()

list(TRANSFORM powercut_file_systems PREPEND powercut_ OUTPUT_VARIABLE powercut_tests)
list(TRANSFORM permissions_checks PREPEND permissions_ OUTPUT_VARIABLE permissions_tests)
set(replacement_tests ${powercut_tests} ${permissions_tests})
if(CMAKE_CROSSCOMPILING OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT TARVE_SYSTEM_PYTHON)
  # Registered but disabled, so that the summary lists them as not run.
  message(STATUS "Power-cut and permission tests not run: they need Linux, its tools and "
    "Python 3, and run the build host's tarve")
  set_tests_properties(${replacement_tests} PROPERTIES DISABLED TRUE)
else()
  set_tests_properties(${replacement_tests} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
